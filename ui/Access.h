#pragma once
// What screen readers and keyboard users get from every view, in one place:
// the accessible role and name of a widget that draws itself, the one
// control a view hands focus to when it appears, and the announcement of a
// change of state. New views use these helpers and nothing else.

#include <QAccessible>
#include <QString>

class QAbstractButton;
class QAbstractScrollArea;
class QMenu;
class QWidget;

namespace kf::ui::Access {

// Registers the accessible interfaces of our own controls (text blocks,
// progress bar, insight, links, announcer). Idempotent; the views call it.
void install();

// Gives a widget that draws itself a role and a name, and optionally a
// description, as screen readers will present it. Without a name the
// widget's own text is used where it has one.
void describe(QWidget* widget, QAccessible::Role role, const QString& name = {}, const QString& description = {});

// Marks the control that takes focus when its view appears (a view's main
// action, or the first thing to read when it has none).
void markPrimary(QWidget* widget);
// A button that shows and hides a part of its view ("Removed claims"):
// screen readers hear it as expandable, and whether the part shows.
void markExpander(QAbstractButton* button, bool expanded);
// A button that opens `menu`: the menu becomes the button's, named `name`;
// the button says it opens a menu and whether the menu is open. (An open
// menu is among the application's windows in the tree.)
void attachMenu(QAbstractButton* button, QMenu* menu, const QString& name);
// A scroll area that only holds controls: named, and no Tab stop of its own.
void namedScrollArea(QAbstractScrollArea* area, const QString& name);

// The first marked control inside `root` that can take focus now.
QWidget* primaryIn(QWidget* root);

// Makes Tab go through the controls inside `root` in the order its layouts
// place them (its reading order: header, then the body from the top),
// whatever order they were created or added in.
void orderTabs(QWidget* root);

// A stable key for the control that has focus, so that the same control can
// get it back after a view was drawn anew: its name and text.
QString focusKey(const QWidget* widget);
// The control inside `root` whose key is `key`, if any is there and enabled.
QWidget* findByFocusKey(QWidget* root, const QString& key);

// Says `text` to screen readers once, politely, from `view` (its window):
// a notification object of the view takes the text as its name and shows
// itself again.
void announce(QWidget* view, const QString& text);
// The announcer of `view`, if it announced anything (for tests).
QWidget* announcer(const QWidget* view);

}  // namespace kf::ui::Access
