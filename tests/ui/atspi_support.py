"""What the walks through the real application share: reading it through
AT-SPI (pyatspi) as a screen reader does, keys and clicks sent with xdotool,
pictures of the screen, and starting and quitting the application. Runs
inside a11y_session.sh (a private X server, window manager, tray and
session bus)."""

import os
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

SHOTS = os.environ.get("KF_SCREENSHOT_DIR")
DIALOG_TITLE_PANEL = "Keelfold"
REVIEW_TITLE = "Keelfold \u2014 Profile"

heard = []  # names of notifications as they were shown


def _on_event(event):
    try:
        if event.source and event.source.getRole() == pyatspi.ROLE_NOTIFICATION and event.source.name:
            heard.append(event.source.name)
    except Exception:
        pass


pyatspi.Registry.registerEventListener(_on_event, "object:state-changed:showing", "object:property-change:accessible-name")


def pump(seconds):
    end = time.time() + seconds
    ctx = GLib.MainContext.default()
    while time.time() < end:
        while ctx.iteration(False):
            pass
        time.sleep(0.02)


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        a = desktop.getChildAtIndex(i)
        if a is not None and a.name == "Keelfold":
            return a
    return None


def fail(message):
    print("FAILED:", message)
    app = application()
    if app is not None:
        print("the application's windows:",
              [(app.getChildAtIndex(i).getRoleName(), app.getChildAtIndex(i).name) for i in range(app.childCount)])
    shot("failure")
    sys.exit(1)


def wait_for(what, check, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        pump(0.1)
        try:
            value = check()
        except Exception:
            value = None
        if value:
            return value
    fail("timed out waiting for " + what)


def key(*keys):
    for k in keys:
        subprocess.run(["xdotool", "key", "--clearmodifiers", k], check=True)
        pump(0.25)


def type_text(text):
    # From standard input: a text may begin with "-".
    subprocess.run(["xdotool", "type", "--delay", "15", "--file", "-"], input=text.encode(), check=True)
    pump(0.25)


def walk(node, depth=0):
    if node is None or depth > 40:
        return
    yield node
    for i in range(node.childCount):
        yield from walk(node.getChildAtIndex(i), depth + 1)


def showing(node):
    return node.getState().contains(pyatspi.STATE_SHOWING)


def windows():
    app = application()
    if app is None:
        return []
    return [app.getChildAtIndex(i) for i in range(app.childCount)]


def window(role, name):
    for w in windows():
        if w is not None and w.getRole() == role and w.name == name and showing(w):
            return w
    return None


def panel():
    """The panel, as a dialog named Keelfold that holds the settings button."""
    for w in windows():
        if w is not None and w.getRole() == pyatspi.ROLE_DIALOG and w.name == DIALOG_TITLE_PANEL and showing(w) \
                and find(w, "push button", "Settings", exact=True):
            return w
    return None


def review():
    return window(pyatspi.ROLE_FRAME, REVIEW_TITLE)


def dialog_with(button):
    """A message box or file chooser that shows a button named `button`."""
    for w in windows():
        if w is not None and w.getRole() in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT, pyatspi.ROLE_FILE_CHOOSER) \
                and showing(w) and find(w, "push button", button, exact=True):
            return w
    return None


def texts(root):
    return [(n.getRoleName(), n.name) for n in walk(root) if showing(n)]


def find(root, role, part, exact=False):
    if root is None:
        return None
    for n in walk(root):
        if n.getRoleName() == role and showing(n) and ((n.name or "") == part if exact else part in (n.name or "")):
            return n
    return None


def holds(root, role, part):
    return find(root, role, part) is not None


def all_text(root):
    return "\n".join(n.name or "" for n in walk(root) if showing(n))


def focused():
    app = application()
    for n in walk(app):
        if n.getState().contains(pyatspi.STATE_FOCUSED) and n.getRole() not in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_FRAME):
            return n.name
    return None


def tab_to(name, limit=12):
    for _ in range(limit):
        if focused() == name:
            return
        key("Tab")
    if focused() != name:
        fail("Tab never reached %r (at %r)" % (name, focused()))


def click(node):
    """A click of the mouse in the middle of what `node` shows."""
    x, y, w, h = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1"], check=True)
    pump(0.3)


def click_on(root, role, part, what=None):
    node = wait_for(what or "%s %r" % (role, part), lambda: find(root() if callable(root) else root, role, part))
    click(node)


def shot(name):
    if SHOTS:
        os.makedirs(SHOTS, exist_ok=True)
        subprocess.run(["import", "-window", "root", os.path.join(SHOTS, name + ".png")], check=False)


def dump(root):
    return "\n".join("  %s %r" % t for t in texts(root))


QT_LEAKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "qt_leaks.supp")


def environment(home, extra=None):
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_DATA_HOME=home + "/.local/share",
               XDG_CACHE_HOME=home + "/.cache")
    # In a sanitizer build, leaks Qt's GUI library keeps to itself do not fail the walk.
    env.setdefault("LSAN_OPTIONS", "suppressions=" + QT_LEAKS)
    env.update(extra or {})
    return env


def start(app, home, log_dir, extra_env=None):
    """Starts the application for `home`; returns it and a way to open its panel."""
    env = environment(home, extra_env)
    log = open(os.path.join(log_dir, "app-%s.log" % os.path.basename(home)), "a")
    proc = subprocess.Popen([app], env=env, stdout=log, stderr=subprocess.STDOUT)
    wait_for("the application on the accessibility bus", application)

    # A keyboard user starts it again from the desktop: the panel comes forward.
    def open_panel():
        subprocess.run([app], env=env, timeout=20, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return wait_for("the panel as a dialog named Keelfold", panel, 5)
    return proc, open_panel


def quit_with_ctrl_q(proc):
    key("ctrl+q")
    try:
        status = proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        fail("Ctrl+Q did not quit")
    if status != 0:
        fail("quitting ended with status %d" % status)
