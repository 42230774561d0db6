#!/usr/bin/env python3
"""The real application as a person with a keyboard and a screen reader meets
it: keys are sent one by one with xdotool (no clicks), and what the person
would hear is read through AT-SPI (pyatspi). Run by a11y_session.sh inside a
private X server and session bus.

    atspi_walk.py KEELFOLD WORKDIR

First start: no database, so the panel shows the onboarding steps; a file
that is not a Messages database appears, the build fails and the failure is
announced with its reason. Second start: a stored profile; "see more" is
reached with Tab and opens the review window, which copies and closes with
keys alone; "Review profile..." in the settings menu opens it again, and
Ctrl+Q quits from it. KF_SCREENSHOT_DIR keeps pictures of the focus ring."""

import os
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

APP, WORK = sys.argv[1], sys.argv[2]
SHOTS = os.environ.get("KF_SCREENSHOT_DIR")
PROFILE = ("# Your Profile\n\n## Life right now\nYou live in Portland and design products at a small studio.\n\n"
           "## What you're into\nTriathlon training, specialty coffee and an old steel road bike.\n")

heard = []  # names of notifications as they were shown


def on_event(event):
    try:
        if event.source and event.source.getRole() == pyatspi.ROLE_NOTIFICATION and event.source.name:
            heard.append(event.source.name)
    except Exception:
        pass


pyatspi.Registry.registerEventListener(on_event, "object:state-changed:showing", "object:property-change:accessible-name")


def pump(seconds):
    end = time.time() + seconds
    ctx = GLib.MainContext.default()
    while time.time() < end:
        while ctx.iteration(False):
            pass
        time.sleep(0.02)


def fail(message):
    print("FAILED:", message)
    app = application()
    if app is not None:
        print("the application's windows:",
              [(app.getChildAtIndex(i).getRoleName(), app.getChildAtIndex(i).name) for i in range(app.childCount)])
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


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        a = desktop.getChildAtIndex(i)
        if a is not None and a.name == "Keelfold":
            return a
    return None


def walk(node, depth=0):
    if node is None or depth > 40:
        return
    yield node
    for i in range(node.childCount):
        yield from walk(node.getChildAtIndex(i), depth + 1)


def showing(node):
    return node.getState().contains(pyatspi.STATE_SHOWING)


def window(role, name):
    app = application()
    if app is None:
        return None
    for i in range(app.childCount):
        w = app.getChildAtIndex(i)
        if w is not None and w.getRole() == role and w.name == name and showing(w):
            return w
    return None


def panel():
    return window(pyatspi.ROLE_DIALOG, "Keelfold")


def texts(root):
    return [(n.getRoleName(), n.name) for n in walk(root) if showing(n)]


def holds(root, role, part):
    return any(n.getRoleName() == role and part in (n.name or "") for n in walk(root) if showing(n))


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


def shot(name):
    if SHOTS:
        os.makedirs(SHOTS, exist_ok=True)
        subprocess.run(["import", "-window", "root", os.path.join(SHOTS, name + ".png")], check=False)


def start(home, theme=None):
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_DATA_HOME=home + "/.local/share",
               XDG_CACHE_HOME=home + "/.cache")
    if theme:
        env["KF_THEME"] = theme
    log = open(os.path.join(WORK, "app-%s.log" % os.path.basename(home)), "w")
    proc = subprocess.Popen([APP], env=env, stdout=log, stderr=subprocess.STDOUT)
    wait_for("the application on the accessibility bus", application)
    # A keyboard user starts it again from the desktop: the panel comes forward.
    def open_panel():
        subprocess.run([APP], env=env, timeout=20, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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


def dump(root):
    return "\n".join("  %s %r" % t for t in texts(root))


# --- First start: onboarding, then a failure told with its reason.
home = os.path.join(WORK, "first")
os.makedirs(home + "/Library/Messages")
proc, open_panel = start(home)
p = open_panel()
for role, part in [("label", "Copy chat.db from ~/Library/Messages"), ("label", "Click Choose database"),
                   ("label", "Come straight back"), ("label", "Waiting for a readable database at ~/Library/Messages/chat.db"),
                   ("push button", "Choose database"), ("push button", "Show the expected folder"),
                   ("push button", "Settings")]:
    if not holds(p, role, part):
        fail("the onboarding panel has no %s %r:\n%s" % (role, part, dump(p)))
if focused() != "Choose database\u2026":
    fail("focus is on %r, not the main action" % focused())
shot("01-onboarding")
open(home + "/Library/Messages/chat.db", "w").close()   # readable, but no Messages database
wait_for("the failure in the panel", lambda: holds(panel(), "label", "not a Messages database"), 15)
wait_for("the failure announced", lambda: any(h.startswith("Something went wrong.") and "not a Messages database" in h for h in heard))
if focused() != "Try again":
    fail("after the failure focus is on %r" % focused())
key("Escape")
wait_for("the panel to close on Escape", lambda: panel() is None, 5)
open_panel()
quit_with_ctrl_q(proc)
print("onboarding and failure: read, announced, closed with Escape, quit with Ctrl+Q")

# --- Second start: a stored profile, read and copied with keys alone.
for theme in [None] + (["dark", "high-contrast"] if SHOTS else []):
    home = os.path.join(WORK, "profile-" + (theme or "light"))
    os.makedirs(home + "/Library/Messages")
    open(home + "/Library/Messages/chat.db", "w").close()
    os.makedirs(home + "/.local/share/Keelfold", mode=0o700)
    with open(home + "/.local/share/Keelfold/profile.md", "w") as f:
        f.write(PROFILE)
    proc, open_panel = start(home, theme)
    p = open_panel()
    if not holds(p, "label", "You live in Portland") or not holds(p, "link", "see more"):
        fail("the ready panel does not read out the profile:\n" + dump(p))
    bars = [n for n in walk(p) if n.getRole() == pyatspi.ROLE_PROGRESS_BAR and showing(n)]
    if not bars or bars[0].queryValue().currentValue != 100:
        fail("the profile's progress bar has no value of 100")
    if focused() != "LGTM \U0001F680":
        fail("focus is on %r, not LGTM" % focused())
    shot("02-focus-lgtm-" + (theme or "light"))
    tab_to("see more")
    shot("03-focus-see-more-" + (theme or "light"))
    key("Return")
    review = wait_for("the review window", lambda: window(pyatspi.ROLE_FRAME, "Keelfold \u2014 Profile"))
    wait_for("focus in the profile text", lambda: focused() == "Profile text")
    key("Tab")
    if focused() != "Copy":
        fail("Tab from the editor went to %r" % focused())
    shot("04-review-focus-copy-" + (theme or "light"))
    key("Return")
    clip = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True).stdout
    if "Please remember the following about me" not in clip or "Triathlon training" not in clip:
        fail("Copy put %r on the clipboard" % clip[:80])
    wait_for("the copy announced", lambda: "Copied" in heard)
    with open(home + "/.local/share/Keelfold/profile.md") as f:
        if "\t" in f.read():
            fail("a tab character reached the profile")
    key("Escape")
    wait_for("the review window to close on Escape",
             lambda: window(pyatspi.ROLE_FRAME, "Keelfold \u2014 Profile") is None, 5)
    # Again through the settings menu, then quit from the review window.
    open_panel()
    tab_to("Settings")
    key("Return", "Down", "Return")
    wait_for("the review window from the settings menu", lambda: window(pyatspi.ROLE_FRAME, "Keelfold \u2014 Profile"))
    quit_with_ctrl_q(proc)
    print("profile (%s theme): read, see more by Tab, copied, closed with Escape, reopened from the menu, quit"
          % (theme or "light"))
