/*
 * Helpers for widget tests. ViewFixture builds application models over a temporary home, either
 * display-only around a given state or running with a caller's build function. The accessible tree
 * under a widget is collected depth first. AccessibilityEvents routes Qt's accessibility update
 * handler into its own event list through a file-level pointer, so only one recorder should be
 * alive at a time. pressKey and activate send input and then spin the event loop for a short
 * while, so the effects land before the test reads them. shownTexts and button read back what a
 * person would see.
 */
#include "UiTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <QAccessibleInterface>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <fstream>

#include "ui/Controls.h"

namespace kf::test {

// The settings point into the temporary home. The trajectory is made before the client because the
// client is given a reference to it, and members are destroyed in the reverse order.
ViewFixture::ViewFixture() {
    settings_.home = home.path();
    settings_.supportDir = home.file("support");
    settings_.databasePath = home.file("Library/Messages/chat.db");
    trajectory_ = std::make_unique<Trajectory>(settings_.supportDir);
    OllamaClient::Config config;
    config.supportDir = settings_.supportDir;
    client_ = std::make_unique<OllamaClient>(config, *trajectory_);
}

std::shared_ptr<AppModel> ViewFixture::model(AppState state) {
    // The empty last field is the build function, so this model never builds; it only shows the
    // given state.
    return AppModel::displayOnly({platform, settings_, *client_, *trajectory_, FileSystem::real(), {}}, std::move(state));
}

std::shared_ptr<AppModel> ViewFixture::running(BuildFunction build) {
    // ofstream does not create folders, so Library/Messages must exist first. The file gets the
    // SQLite header text so the database counts as readable.
    std::filesystem::create_directories(std::filesystem::path(settings_.databasePath).parent_path());
    std::ofstream(settings_.databasePath) << "SQLite format 3";
    return AppModel::create({platform, settings_, *client_, *trajectory_, FileSystem::real(), std::move(build)});
}

namespace {

void collect(QAccessibleInterface* iface, std::vector<Accessible>& out, int depth) {
    // Recursion stops at depth 40, and an invisible object is skipped together with all its
    // children.
    if (!iface || !iface->isValid() || depth > 40) return;
    const QAccessible::State state = iface->state();
    if (state.invisible) return;
    out.push_back({iface->role(), iface->text(QAccessible::Name), iface->text(QAccessible::Value),
                   iface->text(QAccessible::Description), bool(state.focused)});
    for (int i = 0; i < iface->childCount(); ++i) collect(iface->child(i), out, depth + 1);
}

// installUpdateHandler takes a plain function with no context, so the active recorder's list is
// reached through this pointer.
std::vector<AccessibilityEvents::Event>* recording = nullptr;

void record(QAccessibleEvent* event) {
    // Events arriving while no recorder is alive are dropped.
    if (!recording) return;
    QAccessibleInterface* iface = event->accessibleInterface();
    recording->push_back({event->type(), iface ? iface->role() : QAccessible::NoRole,
                          iface ? iface->text(QAccessible::Name) : QString()});
}

void settle(int ms) {
    QElapsedTimer t;
    t.start();
    // Events are processed at least once even when ms is zero, in slices of up to 10 ms until the
    // time has passed.
    do QApplication::processEvents(QEventLoop::AllEvents, 10);
    while (t.elapsed() < ms);
}

}  // namespace

std::vector<Accessible> accessibleTree(QWidget* root) {
    std::vector<Accessible> out;
    collect(QAccessible::queryAccessibleInterface(root), out, 0);
    return out;
}

AccessibilityEvents::AccessibilityEvents() {
    // Only an active bridge lets events through (on X with the AT-SPI bus).
    EXPECT_TRUE(QAccessible::isActive()) << "no accessibility bridge: run under a11y_session.sh";
    recording = &events;
    QAccessible::installUpdateHandler(record);
}

AccessibilityEvents::~AccessibilityEvents() {
    // The handler is removed before the pointer is cleared, so record never sees a list that is
    // about to disappear.
    QAccessible::installUpdateHandler(nullptr);
    recording = nullptr;
}

QStringList AccessibilityEvents::announced() const {
    QStringList out;
    for (const Event& e : events)
        if (e.type == QAccessible::ObjectShow && e.role == QAccessible::Notification) out << e.name;
    return out;
}

void pressKey(int key, Qt::KeyboardModifiers modifiers) {
    // An open popup takes the keys before the focused widget, which in turn comes before the
    // active window.
    QWidget* target = QApplication::activePopupWidget();
    if (!target) target = QApplication::focusWidget();
    if (!target) target = QApplication::activeWindow();
    ASSERT_NE(target, nullptr) << "no widget has the keyboard";
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers);
    QApplication::sendEvent(target, &press);
    QApplication::sendEvent(target, &release);
    settle(20);
}

void activate(QWidget* window) {
    window->show();
    window->raise();
    window->activateWindow();
    // The window manager answers in its own time.
    QElapsedTimer t;
    t.start();
    while (QApplication::activeWindow() != window && t.elapsed() < 3000) settle(10);
    EXPECT_EQ(QApplication::activeWindow(), window) << "the window did not become active";
    settle(20);
}

QStringList shownTexts(const QWidget* root) {
    QStringList out;
    for (const QWidget* w : root->findChildren<QWidget*>()) {
        // Visibility is judged relative to root, so texts count even when root itself is not
        // shown.
        if (!w->isVisibleTo(root)) continue;
        if (auto* l = qobject_cast<const QLabel*>(w))
            out << l->text();
        else if (auto* t = dynamic_cast<const ui::TextBlock*>(w))
            out << t->plainText().remove(QChar(0x2060));
        else if (auto* b = dynamic_cast<const ui::Button*>(w))
            out << (b->busy() ? QString("busy:") : QString()) + b->text();
        else if (auto* a = qobject_cast<const QAbstractButton*>(w))
            out << a->text();
        else if (auto* f = dynamic_cast<const ui::FactView*>(w))
            out << f->text();
        else if (!w->accessibleName().isEmpty() && w->objectName() == "publishedLink")
            out << w->accessibleName();
    }
    return out;
}

QAbstractButton* button(const QWidget* root, const QString& text) {
    QAbstractButton* found = nullptr;
    for (QAbstractButton* b : root->findChildren<QAbstractButton*>())
        if (b->isVisibleTo(root) && b->text() == text) found = b;
    EXPECT_NE(found, nullptr) << "no button " << text.toStdString();
    return found;
}

}  // namespace kf::test
