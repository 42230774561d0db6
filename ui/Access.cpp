#include "ui/Access.h"

#include <QAbstractButton>
#include <QAccessibleObject>
#include <QApplication>
#include <QAbstractScrollArea>
#include <QAccessibleWidget>
#include <QLayout>
#include <QMenu>
#include <QSet>
#include <QWidget>

#include "ui/Controls.h"

namespace kf::ui::Access {

namespace {

constexpr const char* kRoleProperty = "kfAccessibleRole";
constexpr const char* kPrimaryProperty = "kfPrimary";
constexpr const char* kAnnouncerName = "kfAnnouncer";
constexpr const char* kExpandedProperty = "kfExpanded";
constexpr const char* kMenuButtonProperty = "kfMenuButton";

// A widget that draws itself, presented with the role it was given; its
// name is its own text unless one was set.
class Drawn : public QAccessibleWidget {
public:
    Drawn(QWidget* w, QAccessible::Role role) : QAccessibleWidget(w, role) {}

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        // A picture without a name is decoration: screen readers pass over it.
        if (role() == QAccessible::Graphic && text(QAccessible::Name).isEmpty()) s.invisible = true;
        return s;
    }

    QString text(QAccessible::Text t) const override {
        QString s = QAccessibleWidget::text(t);
        if (t == QAccessible::Name && s.isEmpty()) {
            // Without the word joiners that keep paths whole on screen.
            if (auto* block = dynamic_cast<const TextBlock*>(widget()))
                s = block->plainText().remove(QChar(0x2060));
            else if (auto* fact = dynamic_cast<const FactView*>(widget()))
                s = fact->text();
        }
        return s;
    }
};

// The capsule bar: a value from 0 to 100 and its text ("28% · ~2 min").
class Bar : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit Bar(ProgressBar* bar) : QAccessibleWidget(bar, QAccessible::ProgressBar) {}
    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return bar()->valueText();
        QString s = QAccessibleWidget::text(t);
        if (t == QAccessible::Name && s.isEmpty()) s = "Progress";
        return s;
    }
    QVariant currentValue() const override { return bar()->percent(); }
    void setCurrentValue(const QVariant&) override {}
    QVariant maximumValue() const override { return 100; }
    QVariant minimumValue() const override { return 0; }
    QVariant minimumStepSize() const override { return 1; }

private:
    const ProgressBar* bar() const { return static_cast<const ProgressBar*>(object()); }
};

// A link inside a text block: pressed from the keyboard or a screen reader.
class Link : public QAccessibleWidget {
public:
    explicit Link(QWidget* w) : QAccessibleWidget(w, QAccessible::Link) {}
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        if (name == pressAction()) static_cast<LinkArea*>(widget())->activate();
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.linked = true;
        return s;
    }
};

// A push button drawn by Qt, named by its text unless given a name.
class Button : public QAccessibleWidget {
public:
    explicit Button(QAbstractButton* button) : QAccessibleWidget(button, QAccessible::Button) {}
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        if (actionNames().contains(name)) static_cast<QAbstractButton*>(widget())->click();
    }
    QString text(QAccessible::Text t) const override {
        QString s = QAccessibleWidget::text(t);
        if (t == QAccessible::Name && s.isEmpty()) s = static_cast<const QAbstractButton*>(widget())->text();
        return s;
    }
};

// A button that shows or hides a part of its view: expandable, and expanded
// while the part shows.
class Expander : public Button {
public:
    using Button::Button;
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.expandable = true;
        s.expanded = widget()->property(kExpandedProperty).toBool();
        return s;
    }
};

// The application with its open menus among its windows: Qt's own list
// leaves popups out, so an open menu was nowhere in the tree (while a menu
// names the application as its parent).
class Application : public QAccessibleApplication {
public:
    int childCount() const override { return QAccessibleApplication::childCount() + int(openMenus().size()); }
    QAccessibleInterface* child(int index) const override {
        const int windows = QAccessibleApplication::childCount();
        if (index < windows) return QAccessibleApplication::child(index);
        const QList<QMenu*> menus = openMenus();
        return index - windows < menus.size() ? QAccessible::queryAccessibleInterface(menus[index - windows]) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!child) return -1;
        if (auto* menu = qobject_cast<QMenu*>(child->object())) {
            const qsizetype at = openMenus().indexOf(menu);
            return at < 0 ? -1 : QAccessibleApplication::childCount() + int(at);
        }
        return QAccessibleApplication::indexOfChild(child);
    }

private:
    static QList<QMenu*> openMenus() {
        QList<QMenu*> out;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* menu = qobject_cast<QMenu*>(w); menu && menu->isVisible()) out << menu;
        return out;
    }
};

// A button that opens a menu: it says so, and whether the menu is open.
class MenuButton : public Button {
public:
    using Button::Button;
    QStringList actionNames() const override { return {pressAction(), showMenuAction()}; }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.hasPopup = true;
        s.expandable = true;
        s.expanded = menu() && menu()->isVisible();
        return s;
    }

private:
    QMenu* menu() const { return widget()->findChild<QMenu*>(QString(), Qt::FindDirectChildrenOnly); }
};

QAccessibleInterface* factory(const QString&, QObject* object) {
    if (object && object == QCoreApplication::instance()) return new Application;
    auto* w = qobject_cast<QWidget*>(object);
    if (!w) return nullptr;
    if (w->property(kMenuButtonProperty).toBool())
        if (auto* button = qobject_cast<QAbstractButton*>(w)) return new MenuButton(button);
    if (w->property(kExpandedProperty).isValid())
        if (auto* button = qobject_cast<QAbstractButton*>(w)) return new Expander(button);
    // Only for the class itself: the chain of base class names asks again.
    if (auto* bar = dynamic_cast<ProgressBar*>(w)) return new Bar(bar);
    if (dynamic_cast<LinkArea*>(w)) return new Link(w);
    const QVariant role = w->property(kRoleProperty);
    if (role.isValid()) return new Drawn(w, static_cast<QAccessible::Role>(role.toInt()));
    if (dynamic_cast<TextBlock*>(w) || dynamic_cast<FactView*>(w)) return new Drawn(w, QAccessible::StaticText);
    return nullptr;
}

}  // namespace

void install() {
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        // The application's interface may have been made before: made anew.
        if (QAccessibleInterface* app = QAccessible::queryAccessibleInterface(QCoreApplication::instance());
            app && !dynamic_cast<Application*>(app))
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(app));
        return true;
    }();
    (void)installed;
}

namespace {
// An interface made before the widget was marked (setting a name makes
// one) is of the plain kind: it goes, and the next one asked for is made by
// the factory above.
template <class Kind>
void remake(QWidget* widget) {
    if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(widget); made && !dynamic_cast<Kind*>(made))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}
}  // namespace

void describe(QWidget* widget, QAccessible::Role role, const QString& name, const QString& description) {
    widget->setProperty(kRoleProperty, static_cast<int>(role));
    if (!name.isEmpty()) widget->setAccessibleName(name);
    if (!description.isEmpty()) widget->setAccessibleDescription(description);
}

void markPrimary(QWidget* widget) { widget->setProperty(kPrimaryProperty, true); }

void markExpander(QAbstractButton* button, bool expanded) {
    const QVariant was = button->property(kExpandedProperty);
    button->setProperty(kExpandedProperty, expanded);
    if (!was.isValid()) {
        remake<Expander>(button);
        return;
    }
    if (was.toBool() == expanded) return;
    QAccessible::State changed;
    changed.expanded = true;
    QAccessibleStateChangeEvent event(button, changed);
    QAccessible::updateAccessibility(&event);
}

void attachMenu(QAbstractButton* button, QMenu* menu, const QString& name) {
    // The button's own, so that the button finds it.
    menu->setParent(button, menu->windowFlags());
    menu->setAccessibleName(name);
    button->setProperty(kMenuButtonProperty, true);
    remake<MenuButton>(button);
    // The button says whether its menu is open.
    auto told = [button] {
        QAccessible::State changed;
        changed.expanded = true;
        QAccessibleStateChangeEvent event(button, changed);
        QAccessible::updateAccessibility(&event);
    };
    QObject::connect(menu, &QMenu::aboutToShow, button, told);
    QObject::connect(menu, &QMenu::aboutToHide, button, told);
}

void namedScrollArea(QAbstractScrollArea* area, const QString& name) {
    // Not a stop of its own for Tab: the controls inside it are.
    area->setFocusPolicy(Qt::NoFocus);
    area->setAccessibleName(name);
    area->viewport()->setAccessibleName(name);
}

QWidget* primaryIn(QWidget* root) {
    for (QWidget* w : root->findChildren<QWidget*>())
        if (w->property(kPrimaryProperty).toBool() && w->isVisibleTo(root) && w->isEnabled()) return w;
    return nullptr;
}

namespace {
void tabStops(QWidget* w, QList<QWidget*>& out);

void visit(QWidget* child, QList<QWidget*>& out, QSet<QWidget*>& seen) {
    if (seen.contains(child)) return;
    seen.insert(child);
    if (child->isWindow() || child->isHidden()) return;
    if (child->focusPolicy() & Qt::TabFocus) out << child;
    tabStops(child, out);
}

void visitLayout(QLayout* layout, QList<QWidget*>& out, QSet<QWidget*>& seen) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QWidget* w = item->widget())
            visit(w, out, seen);
        else if (QLayout* inner = item->layout())
            visitLayout(inner, out, seen);
    }
}

// The widgets in the order their layouts place them (top to bottom, left
// to right), then any that no layout places.
void tabStops(QWidget* w, QList<QWidget*>& out) {
    QSet<QWidget*> seen;
    if (QLayout* layout = w->layout()) visitLayout(layout, out, seen);
    for (QObject* o : w->children())
        if (auto* child = qobject_cast<QWidget*>(o)) visit(child, out, seen);
}
}  // namespace

void orderTabs(QWidget* root) {
    QList<QWidget*> stops;
    tabStops(root, stops);
    for (int i = 1; i < stops.size(); ++i) QWidget::setTabOrder(stops[i - 1], stops[i]);
}

QString focusKey(const QWidget* widget) {
    if (!widget) return {};
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(const_cast<QWidget*>(widget));
    const QString name = iface ? iface->text(QAccessible::Name) : QString();
    return QString(widget->metaObject()->className()) + '\x1f' + widget->objectName() + '\x1f' + name;
}

QWidget* findByFocusKey(QWidget* root, const QString& key) {
    if (key.isEmpty()) return nullptr;
    for (QWidget* w : root->findChildren<QWidget*>())
        if (w->focusPolicy() != Qt::NoFocus && w->isVisibleTo(root) && w->isEnabled() && focusKey(w) == key) return w;
    return nullptr;
}

void announce(QWidget* view, const QString& text) {
    QWidget* a = announcer(view);
    if (!a) {
        a = new QWidget(view);
        a->setObjectName(kAnnouncerName);
        a->setAttribute(Qt::WA_TransparentForMouseEvents);
        a->setFocusPolicy(Qt::NoFocus);
        a->setGeometry(0, 0, 1, 1);
        describe(a, QAccessible::Notification);
    }
    // Shown anew with its new name: screen readers present a notification
    // as it appears.
    a->hide();
    a->setAccessibleName(text);
    a->show();
}

QWidget* announcer(const QWidget* view) {
    return view->findChild<QWidget*>(kAnnouncerName, Qt::FindDirectChildrenOnly);
}

}  // namespace kf::ui::Access
