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
Ctrl+Q quits from it; the open menu is in the tree with its items.
KF_SCREENSHOT_DIR keeps pictures of the focus ring."""

import os
import subprocess
import sys

from atspi_support import (dump, fail, focused, heard, holds, key, panel, showing, shot, start, tab_to, walk, wait_for,
                           window, quit_with_ctrl_q)
import pyatspi

APP, WORK = sys.argv[1], sys.argv[2]
SHOTS = os.environ.get("KF_SCREENSHOT_DIR")
PROFILE = ("# Your Profile\n\n## Life right now\nYou live in Portland and design products at a small studio.\n\n"
           "## What you're into\nTriathlon training, specialty coffee and an old steel road bike.\n")


# --- First start: onboarding, then a failure told with its reason.
home = os.path.join(WORK, "first")
os.makedirs(home + "/Library/Messages")
proc, open_panel = start(APP, home, WORK)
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
# Trying the same file again cannot help: choosing another is the main action.
if focused() != "Choose database\u2026":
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
    proc, open_panel = start(APP, home, WORK, {"KF_THEME": theme} if theme else None)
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
    if focused() != "Where this sentence comes from":
        fail("Tab from the editor went to %r, not the sources beside it" % focused())
    key("Tab")
    if focused() != "Copy":
        fail("Tab from the sources went to %r" % focused())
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
    key("Return")
    # The open menu is in the tree, with its items, for a screen reader to read.
    menu = wait_for("the settings menu in the tree", lambda: window(pyatspi.ROLE_POPUP_MENU, "Settings"), 5)
    if not holds(menu, "menu item", "Review profile") or not holds(menu, "menu item", "Quit"):
        fail("the open settings menu lacks its items:\n" + dump(menu))
    key("Down", "Return")
    wait_for("the review window from the settings menu", lambda: window(pyatspi.ROLE_FRAME, "Keelfold \u2014 Profile"))
    quit_with_ctrl_q(proc)
    print("profile (%s theme): read, see more by Tab, copied, closed with Escape, reopened from the menu, quit"
          % (theme or "light"))
