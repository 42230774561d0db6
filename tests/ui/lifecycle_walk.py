#!/usr/bin/env python3
"""The profile's life cycle as a person goes through it in the real
application: the fake model (a copy of fake_ollama beside a copy of the
application, as a user's machine has the runtime), the real keelfold-server
on loopback, a generated Messages history, clicks and keys sent with
xdotool and what the panel says read through AT-SPI. Run by a11y_session.sh.

    lifecycle_walk.py KEELFOLD WORKDIR KEELFOLD_SERVER FAKE_OLLAMA KF_GEN_SAMPLE HARNESS_JS

In order, on one user's profile:
  1. the first build, whose first publish asks once and says the link is
     public; an edit by hand reads "Not yet published" until Publish;
  2. a rebuild of the published profile keeps the live page and its link in
     view while it builds and until the new text is published;
  2b. an automatic update whose new sentence speaks of someone else waits
     for a look: the live page stays, the panel says why and offers a look
     or approval (not the mode already on), nothing reaches the public page
     until it is approved;
  3. the review window shows the messages behind a sentence, says which
     sentences are the user's own and which have no known source, removes a
     sentence onto the list of removed claims and restores it;
  4. a build whose model stops answering is a failure that keeps the
     profile, with a way back to it; a build whose summary failed says it
     was written from the notes;
  5. deleting the profile while the service is down says the page is still
     to be removed; when the service is back, "Try now" removes it and the
     panel says so; the next start builds nothing until asked;
and, for a second user whose database is no Messages database, the failure
offers "Choose database...", and the panel comes back after the file chooser
to show the build. KF_SCREENSHOT_DIR keeps a picture of each step."""

import atexit
import json
import os
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import time
import urllib.error
import urllib.request

import pyatspi

from atspi_support import (all_text, click, click_on, dialog_with, fail, find, focused, holds, key, panel, pump,
                           quit_with_ctrl_q, review, shot, start, tab_to, type_text, wait_for, window)

APP, WORK, SERVER, OLLAMA, GEN, HARNESS = sys.argv[1:7]
HOME = os.path.join(WORK, "walker")
SUPPORT = os.path.join(HOME, ".local/share/Keelfold")
LIVE_AUTO = "Live \u00b7 auto-updating"

# --- the application installed beside the fake model -----------------------

INSTALL = os.path.join(WORK, "install")
os.makedirs(INSTALL)
for source, name in [(APP, "keelfold"), (OLLAMA, "ollama")]:
    try:
        os.link(source, os.path.join(INSTALL, name))
    except OSError:
        shutil.copy2(source, os.path.join(INSTALL, name))
KEELFOLD = os.path.join(INSTALL, "keelfold")

# The desktop's opener (and so the browser): a script that notes what it was
# asked to open, first on the application's PATH.
OPENED = os.path.join(WORK, "opened.txt")
OPENER = os.path.join(WORK, "bin")
os.makedirs(OPENER)
with open(os.path.join(OPENER, "xdg-open"), "w") as f:
    f.write("#!/bin/sh\necho \"$1\" >> %s\n" % OPENED)
os.chmod(os.path.join(OPENER, "xdg-open"), 0o755)


def stop_fake_models():
    """The model servers the application started from the install folder (it
    leaves them running for the next start, which would keep their script)."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % pid)
        except OSError:
            continue
        if exe.startswith(INSTALL + "/"):
            try:
                os.kill(int(pid), 9)
            except OSError:
                pass


# --- the keyring ---------------------------------------------------------------

# Unlocked from the start, as after a desktop login: the link's key is kept
# there without a password prompt (the one the bus would start asks first).
KEYRING = os.path.join(WORK, "keyring")
if shutil.which("gnome-keyring-daemon"):
    os.makedirs(KEYRING)
    subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=b"kf-walk",
                   env=dict(os.environ, HOME=KEYRING, XDG_DATA_HOME=KEYRING), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)


def started_here(pid, path):
    try:
        with open("/proc/%s/environ" % pid, "rb") as f:
            return ("HOME=" + path).encode() in f.read().split(b"\0")
    except OSError:
        return False


# --- the service ---------------------------------------------------------------

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


PORT = free_port()
SERVICE = "http://127.0.0.1:%d" % PORT
service = None


def start_service():
    global service
    log = open(os.path.join(WORK, "service.log"), "a")
    service = subprocess.Popen([SERVER, "--listen", "127.0.0.1:%d" % PORT, "--data", os.path.join(WORK, "service")],
                               stdout=log, stderr=log)

    def answers():
        try:
            socket.create_connection(("127.0.0.1", PORT), 0.2).close()
            return True
        except OSError:
            return False
    wait_for("the service to listen", answers)


def stop_service():
    service.terminate()
    service.wait(10)


def page(url):
    """The public page's status and text."""
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, ""


# --- the history and the model's replies ------------------------------------

subprocess.run([GEN, "--home", HOME, "--messages", "400", "--seed", "3", "--contacts", "6"], check=True,
               stdout=subprocess.DEVNULL)
DATABASE = os.path.join(HOME, "Library/Messages/chat.db")

FIRST = ("# Your Profile\n\n## Life context\n- You host barbecues at your place and tell friends to bring whoever.\n\n"
         "## Interests\n- Trail running and cooking lentil curry.\n")
REBUILT = FIRST.replace("## Interests\n", "## Interests\n- You are hooked on a podcast about the history of salt.\n")
# An automatic update whose new sentence speaks of someone else.
ABOUT_JONAH = "You and Jonah swim at the lake every Sunday."
HELD = REBUILT.replace("## Interests\n", "## Interests\n- %s\n" % ABOUT_JONAH)
# Facts of style: the harness keeps a fact only where the excerpt's words back
# it, and no one line has to show how the user writes.
FACTS = "FACT: style: You write short, warm messages.\nFACT: style: You answer in quick bursts.\n"
SUMMARY = "You are writing a short personal profile"
CHUNK = "FACT: <category>: <sentence>"
DIED = {"status": 500, "error": "llama runner process has terminated"}


def script(name, summary, chunk):
    path = os.path.join(WORK, name + ".json")
    with open(path, "w") as f:
        json.dump([dict(summary, match=SUMMARY), dict(chunk, match=CHUNK)], f)
    return path


# Each reading takes a moment, so that the building panel can be seen.
FIRST_SCRIPT = script("first", {"response": FIRST}, {"response": FACTS, "delayMs": 700})
REBUILT_SCRIPT = script("rebuilt", {"response": REBUILT}, {"response": FACTS, "delayMs": 1200})
HELD_SCRIPT = script("held", {"response": HELD}, {"response": FACTS})
STOPPED_SCRIPT = script("stopped", {"response": FIRST}, DIED)
NOTES_SCRIPT = script("notes", DIED, {"response": FACTS})


running = []   # the application, while it runs


def run(script_path, home=HOME, extra_env=None):
    stop_fake_models()
    env = {"KF_SERVICE_URL": SERVICE, "KF_HARNESS": HARNESS, "FAKE_OLLAMA_SCRIPT": script_path, "TZ": "UTC",
           "PATH": OPENER + ":" + os.environ.get("PATH", "/usr/bin:/bin")}
    env.update(extra_env or {})
    proc, open_panel = start(KEELFOLD, home, WORK, env)
    running.append(proc)
    return proc, open_panel


@atexit.register
def cleanup():
    # Whatever this walk started, also when it failed half way.
    for proc in running + ([service] if service else []):
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    stop_fake_models()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if started_here(pid, KEYRING):
            try:
                os.kill(int(pid), 15)
            except OSError:
                pass


def stop(proc, open_panel):
    # Ctrl+Q goes to a window of the application: the panel, if none is open.
    if not panel() and not review():
        open_panel()
    quit_with_ctrl_q(proc)
    running.remove(proc)
    stop_fake_models()


def shown(part, role="label"):
    return lambda: panel() if holds(panel(), role, part) else None


def menu_item(steps):
    """Chooses the settings menu's item `steps` down from the top."""
    tab_to("Settings")
    key("Return")
    key(*["Down"] * steps)
    key("Return")


def read(path):
    with open(path) as f:
        return f.read()


start_service()

# --- 1. The first build and the first publish ---------------------------------

proc, open_panel = run(FIRST_SCRIPT)
open_panel()
wait_for("the first profile, ready", shown("Publishes it at a public link"), 30)
p = panel()
if holds(p, "label", "Live"):
    fail("a profile never published shows a live caption:\n" + all_text(p))
shot("01-ready-first-publish")
click_on(panel, "push button", "LGTM")
question = wait_for("the question before the first publish", lambda: dialog_with("Publish"))
if "Anyone with the link can read this profile" not in all_text(question):
    fail("the first publish does not say the link is public:\n" + all_text(question))
shot("02-first-publish-asks")
click(find(question, "push button", "Publish", exact=True))
# The panel comes back by itself once the question is answered.
wait_for("the panel back, live", shown(LIVE_AUTO), 15)
wait_for("\"updated just now\"", shown("updated just now"))
shot("03-live")
link = find(panel(), "label", "/p/").name
url = link if link.startswith("http") else "https://" + link
wait_for("the browser asked to open the new link", lambda: os.path.exists(OPENED) and url in read(OPENED))
status, text = page(url)
if status != 200 or "barbecues" not in text:
    fail("the public page answers %d without the profile" % status)

# An edit by hand: the page is no longer what is on screen.
click_on(panel, "link", "see more")
wait_for("the review window", review)
wait_for("the cursor in the profile text", lambda: focused() == "Profile text")
key("ctrl+End")
type_text("- You keep a sourdough starter named Doug.")
key("Escape")
wait_for("the review window to close", lambda: review() is None)
open_panel()
wait_for("\"Not yet published\"", shown("Not yet published"))
p = panel()
for said in [LIVE_AUTO, "updated", "up to date"]:
    if holds(p, "label", said):
        fail("a profile the service does not hold says %r:\n%s" % (said, all_text(p)))
shot("04-not-yet-published")
click(find(panel(), "push button", "Publish", exact=True))
# Asked once only: no question this time.
wait_for("the edit published", shown("updated just now"), 15)
if holds(panel(), "label", "Not yet published") or dialog_with("Publish"):
    fail("publishing the edit asked again or left it unpublished")
shot("05-published-again")
if "sourdough" not in page(url)[1]:
    fail("the public page does not hold the edit")
stop(proc, open_panel)
print("first publish asked once and said so; an edit read \"Not yet published\" until Publish")

# --- 2. A rebuild of the published profile ------------------------------------

proc, open_panel = run(REBUILT_SCRIPT)
open_panel()
wait_for("the live panel", shown(LIVE_AUTO))
tab_to("Settings")
key("Return")
pump(0.5)
shot("06-settings-menu")   # "Choose database..." among its items
key("Down", "Down", "Return")   # "Regenerate profile"
wait_for("the build", lambda: panel() if find(panel(), "progress bar", "Building your profile") else None)
p = panel()
if not holds(p, "label", LIVE_AUTO) or not holds(p, "push button", "Open"):
    fail("the rebuild hides the live page:\n" + all_text(p))
shot("07-rebuilding-live")
wait_for("the rebuilt profile", shown("Live \u00b7 previous version"), 30)
p = panel()
if not holds(p, "label", "Replaces the previous version at your link") or not holds(p, "push button", "Open"):
    fail("the rebuilt profile does not say its page still shows the previous version:\n" + all_text(p))
shot("08-rebuilt-previous-version-live")
click_on(panel, "push button", "LGTM")
wait_for("the rebuilt profile published", shown("updated just now"), 15)
if "history of salt" not in page(url)[1]:
    fail("the public page does not hold the rebuilt profile")
stop(proc, open_panel)
print("a rebuild kept the live page and its link in view until its text was published")

# --- 2b. An automatic update held for a look -----------------------------------

# Six hours on, as far as Keelfold knows: the last build's time and what it
# read are forgotten, so the refresh at the next start rebuilds, and the
# model's answers are asked again (the model has changed its mind).
CONF = os.path.join(HOME, ".config/Keelfold/Keelfold.conf")
with open(CONF) as f:
    conf = [line for line in f if not line.startswith("lastBuilt=")]
with open(CONF, "w") as f:
    f.writelines(conf)
os.remove(os.path.join(SUPPORT, "source.json"))
shutil.rmtree(os.path.join(SUPPORT, "answers"))
proc, open_panel = run(HELD_SCRIPT)
open_panel()
wait_for("the update held for a look", shown("mentions someone else"), 30)
p = panel()
for role, part in [("label", LIVE_AUTO), ("push button", "Open"), ("push button", "LGTM"),
                   ("push button", "review the changes first"), ("label", "Until you approve, your page keeps")]:
    if not holds(p, role, part):
        fail("the held update has no %s %r:\n%s" % (role, part, all_text(p)))
# In auto mode the way on is a look or approval, not the mode already on.
if holds(p, "push button", "switch to auto-update"):
    fail("the held update offers to switch to the mode already on:\n" + all_text(p))
if "Jonah" in page(url)[1]:
    fail("the held sentence reached the public page before approval")
shot("08b-update-held")
click_on(panel, "push button", "review the changes first")
wait_for("the pending update in the review window", lambda: window(pyatspi.ROLE_FRAME, "Keelfold \u2014 Pending update"))
shot("08c-update-held-review")
key("Escape")
wait_for("the review window to close", lambda: window(pyatspi.ROLE_FRAME, "Keelfold \u2014 Pending update") is None)
if "Jonah" in page(url)[1]:
    fail("a look at the held update published it")
open_panel()
click_on(panel, "push button", "LGTM")
wait_for("the approved update published", shown("updated just now"), 15)
if "Jonah" not in page(url)[1]:
    fail("the approved update is not on the public page")
stop(proc, open_panel)
print("an automatic update about someone else waited for a look, offered only a look or approval, and went public when approved")

# --- 3. The review window: sources and the removed claims -----------------------


def chat_name(chat):
    """The address book's name for the chat's other side, as the application resolves it."""
    digits = chat[-10:]
    book = sqlite3.connect(os.path.join(HOME, "Library/Application Support/AddressBook/AddressBook-v22.abcddb"))
    for first, last, number in book.execute(
            "SELECT r.ZFIRSTNAME, r.ZLASTNAME, p.ZFULLNUMBER FROM ZABCDRECORD r "
            "JOIN ZABCDPHONENUMBER p ON p.ZOWNER = r.Z_PK"):
        if "".join(c for c in number if c.isdigit())[-10:] == digits:
            return " ".join(x for x in (first, last) if x)
    return chat


def messages_about(word):
    """A few messages of a one-to-one chat around the first that says `word`."""
    db = sqlite3.connect(DATABASE)
    rows = list(db.execute(
        "SELECT c.chat_identifier, m.date, m.is_from_me, m.text FROM chat c "
        "JOIN chat_message_join j ON j.chat_id = c.ROWID JOIN message m ON m.ROWID = j.message_id "
        "WHERE c.style = 45 AND m.text IS NOT NULL AND m.text NOT LIKE '%' || char(65532) || '%' "
        "ORDER BY c.ROWID, m.date"))
    for i, (chat, _, _, text) in enumerate(rows):
        if word in text.lower():
            picked = [r for r in rows[i:i + 6] if r[0] == chat][:3]
            return chat, picked
    fail("the generated history never says %r" % word)


def day(stored):
    seconds = stored / 1e9 if stored > 1e12 else stored
    return time.strftime("%Y-%m-%d", time.gmtime(978307200 + seconds))


def origin(claim, word):
    chat, picked = messages_about(word)
    source = {"chatKey": chat, "chatName": chat_name(chat), "from": day(picked[0][1]), "to": day(picked[-1][1]),
              "lines": [{"day": day(d), "fromMe": bool(me), "text": t} for _, d, me, t in picked]}
    return {"text": claim, "facts": [{"text": claim, "sources": [source]}]}, picked


BARBECUE = "You host barbecues at your place and tell friends to bring whoever."
PODCAST = "You are hooked on a podcast about the history of salt."
barbecue, barbecue_lines = origin(BARBECUE, "bbq")
podcast, _ = origin(PODCAST, "podcast")
with open(os.path.join(SUPPORT, "sources.json"), "w") as f:
    json.dump({"profile": [barbecue, podcast], "pending": []}, f)


def claim_shown():
    quote = find(review(), "label", "\u201c")
    return quote.name if quote else ""


def select(part):
    """Alt+Down through the text until the panel beside it quotes `part`."""
    click(wait_for("the profile text", lambda: find(review(), "text", "Profile text")))
    key("ctrl+Home")
    for _ in range(12):
        key("alt+Down")
        if part in claim_shown():
            return
    fail("Alt+Down never reached %r (at %r)" % (part, claim_shown()))


proc, open_panel = run(FIRST_SCRIPT)
open_panel()
tab_to("Settings")
key("Return", "Down", "Return")   # "Review profile..."
wait_for("the review window", review)
wait_for("the cursor in the profile text", lambda: focused() == "Profile text")
select("barbecues")
wait_for("the messages behind it", lambda: holds(review(), "label", "From your chat with " + barbecue["facts"][0]["sources"][0]["chatName"]))
for _, _, me, said in barbecue_lines:
    if not holds(review(), "label", said[:40]):
        fail("the message %r is not shown:\n%s" % (said, all_text(review())))
if any(me for _, _, me, _ in barbecue_lines) and not find(review(), "label", "You", exact=True):
    fail("the user's own lines are not marked")
shot("09-review-sources")
select("sourdough")
wait_for("\"Written by you\"", lambda: holds(review(), "label", "Written by you"))
select("Trail running")
wait_for("\"No source is known\"", lambda: holds(review(), "label", "No source is known for this sentence."))
shot("10-review-no-source")

# Removed from the panel beside the text with Delete, then restored.
select("history of salt")
key("Tab")
if focused() != "Where this sentence comes from":
    fail("Tab from the text went to %r" % focused())
key("Delete")
wait_for("the sentence out of the text", lambda: "history of salt" not in claim_shown() and
         PODCAST not in read(os.path.join(SUPPORT, "profile.md")))
click_on(review, "push button", "Removed claims (1)")
wait_for("the removed claim listed", lambda: holds(review(), "label", PODCAST))
shot("11-review-removed-claims")
if PODCAST not in read(os.path.join(SUPPORT, "claims.json")):
    fail("the struck claim is not kept")
click_on(review, "push button", "Restore")
wait_for("the claim back in the profile", lambda: PODCAST in read(os.path.join(SUPPORT, "profile.md")))
# One stays removed: the deleted panel below offers to forget it.
select("Trail running")
click_on(review, "push button", "Remove this")
wait_for("the second sentence out", lambda: "Trail running" not in read(os.path.join(SUPPORT, "profile.md")))
key("Escape")
wait_for("the review window to close", lambda: review() is None)
stop(proc, open_panel)
print("the review window showed the messages behind a sentence, removed one and restored it")

# --- 4. Builds whose model failed --------------------------------------------

before = read(os.path.join(SUPPORT, "profile.md"))
proc, open_panel = run(STOPPED_SCRIPT)
open_panel()
menu_item(2)   # "Regenerate profile"
wait_for("the failure", shown("The local model stopped answering"), 30)
p = panel()
# The count names what it counts: the excerpts the model was asked to read.
said = all_text(p)
if not re.search(r"\(\d+ of \d+ excerpts of your messages unread\)", said):
    fail("the failure does not count the excerpts it left unread:\n%s" % said)
for role, part in [("push button", "Back to your profile"), ("push button", "Choose database\u2026")]:
    if not holds(p, role, part):
        fail("the failure has no %s %r:\n%s" % (role, part, all_text(p)))
retries = [n for n in ("Try again", "Try the upload again") if find(p, "push button", n, exact=True)]
if retries != ["Try again"]:
    fail("the failure offers %r to try again" % retries)
shot("12-model-stopped")
if read(os.path.join(SUPPORT, "profile.md")) != before:
    fail("the failed build replaced the profile")
click_on(panel, "push button", "Back to your profile")
wait_for("the profile again", shown("see more", "link"))
shot("13-back-to-profile")
stop(proc, open_panel)

proc, open_panel = run(NOTES_SCRIPT)
open_panel()
menu_item(2)
wait_for("the profile written from the notes", shown("Written from the extracted notes"), 30)
shot("14-written-from-notes")
stop(proc, open_panel)
print("a build whose model stopped kept the profile; one whose summary failed said so")

# --- 5. Deletion while the service is down --------------------------------------

stop_service()
proc, open_panel = run(FIRST_SCRIPT)
open_panel()
menu_item(1)   # "Review profile..."
wait_for("the review window", review)
click_on(review, "push button", "Delete profile")
question = wait_for("the question before deleting", lambda: dialog_with("Delete"))
shot("15-delete-asks")
click(find(question, "push button", "Delete", exact=True))
wait_for("the panel back, deleted", shown("Profile deleted"), 15)
p = panel()
for part in ["Your public page will be removed when the service is reachable.", "still leaves out the claim you removed"]:
    if not holds(p, "label", part):
        fail("the deleted panel does not say %r:\n%s" % (part, all_text(p)))
if not find(p, "push button", "Build a new profile", exact=True):
    fail("the deleted panel offers no new build")
shot("16-deleted-page-owed")
for name in ["profile.md", "pending.md", "trajectory.jsonl", "trajectory.prev.jsonl", "sources.json"]:
    if os.path.exists(os.path.join(SUPPORT, name)):
        fail("%s is still there after the deletion" % name)

# The service comes back while Keelfold runs: "Try now" asks it at once, and
# the panel says when the page is gone.
start_service()
click_on(panel, "link", "Try now")
wait_for("the page's removal settled", shown("Your public page is removed from the service."), 15)
if holds(panel(), "label", "will be removed"):
    fail("the panel still says the page will be removed:\n" + all_text(panel()))
if page(url)[0] != 404:
    fail("the public page is still there")
shot("17-deleted-page-removed")
stop(proc, open_panel)

# After a restart nothing is built until asked, and nothing more is owed.
proc, open_panel = run(FIRST_SCRIPT)
open_panel()
wait_for("the deleted panel", shown("Profile deleted"), 15)
pump(2)
if not holds(panel(), "label", "Profile deleted"):
    fail("a build started on its own after the deletion")
if holds(panel(), "label", "will be removed"):
    fail("a settled deletion is owed again after a restart")
click_on(panel, "push button", "Build a new profile")
wait_for("the new build", lambda: panel() if find(panel(), "progress bar", "Building your profile") or
         holds(panel(), "label", "Publishes it at a public link") else None, 15)
wait_for("the new profile", shown("Publishes it at a public link"), 30)
stop(proc, open_panel)
print("a deletion while the service was down was owed, settled by Try now when it was back, and nothing was built until asked")

# --- A database that is not one, and the file chooser --------------------------

other = os.path.join(WORK, "second")
os.makedirs(os.path.join(other, "Library/Messages"))
open(os.path.join(other, "Library/Messages/chat.db"), "w").close()
# Qt's file dialog now and then leaves a small allocation of its own behind
# (inside libQt6Gui, with no frame of ours to tell it by), which a
# LeakSanitizer build would report at exit: this one run goes without leak
# checks; every other run of the walk keeps them.
proc, open_panel = run(REBUILT_SCRIPT, other, {"LSAN_OPTIONS": "detect_leaks=0"})
open_panel()
wait_for("the failure", shown("not a Messages database"), 30)
shot("18-not-a-messages-database")
click_on(panel, "push button", "Choose database\u2026")
chooser = wait_for("the file chooser", lambda: dialog_with("Open") or dialog_with("&Open"))
pump(0.5)
type_text(DATABASE)
key("Return")
# The chooser gone, the panel is back by itself and shows the build.
wait_for("the panel back, building", lambda: panel() if find(panel(), "progress bar", "Building your profile") else None, 15)
shot("19-after-the-file-chooser")
wait_for("the profile from the chosen database", shown("Publishes it at a public link"), 30)
stop(proc, open_panel)
print("a wrong database offered Choose database, and the panel came back after the file chooser to show the build")

stop_service()
print("1 passed, 0 failed")
