#include "UiTestSupport.h"

#include <gtest/gtest.h>

#include <QLabel>

#include "ui/Controls.h"

namespace kf::test {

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
    return AppModel::displayOnly({platform, settings_, *client_, *trajectory_, FileSystem::real(), {}}, std::move(state));
}

QStringList shownTexts(const QWidget* root) {
    QStringList out;
    for (const QWidget* w : root->findChildren<QWidget*>()) {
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
