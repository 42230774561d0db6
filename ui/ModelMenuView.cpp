/*
 * Builds the model submenu: one checkable group for where the model runs, one for which model, and
 * disabled notes explaining limits. `attach` leaves a placeholder, then on every opening clears
 * the menu and asks `actions` for its content; `fill` redraws it when the answer arrives. Picking
 * an item calls back into `actions`, which must outlive the menu since lambdas hold it by
 * reference.
 */
#include "ui/ModelMenuView.h"

#include <QActionGroup>
#include <QMenu>
#include <QPointer>

#include "ui/Actions.h"
#include "ui/Layouts.h"

namespace kf::ui::ModelMenuView {

namespace {

using Layouts::q;

// A line that says something and does nothing.
void note(QMenu* menu, const QString& text) { menu->addAction(text)->setEnabled(false); }

// The group (exclusive by Qt's default) keeps one item checked; `enabled` false shows the choice
// but blocks changing it.
QAction* choice(QMenu* menu, QActionGroup* group, const QString& text, bool checked, bool enabled) {
    QAction* a = menu->addAction(text);
    a->setCheckable(true);
    a->setChecked(checked);
    a->setEnabled(enabled);
    group->addAction(a);
    return a;
}

}  // namespace

// E.g. a recommended entry with a size, not installed, with installation known, reads "name · size
// · recommended · to download"; without `installedKnown` the last part is left off.
std::string itemText(const ModelCatalog::Entry& entry, bool installedKnown) {
    std::string text = entry.name;
    if (entry.sizeBytes) text += " \u00b7 " + ModelCatalog::sizeText(*entry.sizeBytes);
    if (entry.recommended) text += " \u00b7 recommended";
    if (!entry.installed && installedKnown) text += " \u00b7 to download";
    return text;
}

// Clearing first keeps repeated fills from stacking items.
void fill(QMenu* menu, const ModelMenu& content, Actions& actions) {
    menu->clear();
    using Kind = ModelServer::Kind;
    const Kind kind = content.server.kind;

    note(menu, "Where the model runs");
    auto* servers = new QActionGroup(menu);
    // A server named by flag or environment locks both groups' server choices.
    const bool serverFree = !content.serverNamed;
    QObject::connect(choice(menu, servers, "Keelfold\u2019s own model server", kind == Kind::privateServer, serverFree),
                     &QAction::triggered, menu, [&actions] { actions.chooseModelServer(ModelServer{}); });
    if (content.serviceThere || kind == Kind::systemService)
        QObject::connect(choice(menu, servers, "The Ollama service on this computer", kind == Kind::systemService,
                                serverFree),
                         &QAction::triggered, menu,
                         [&actions] { actions.chooseModelServer(ModelServer{Kind::systemService, {}}); });
    // A custom server shows only as the checked item, with no handler.
    if (kind == Kind::ollama || kind == Kind::openai)
        choice(menu, servers, q((kind == Kind::ollama ? "Ollama at " : "OpenAI-compatible server at ") + content.server.url),
               true, serverFree);
    if (content.serverNamed) note(menu, "Named by --model-server or KF_MODEL_SERVER");

    menu->addSeparator();
    note(menu, "Model");
    auto* models = new QActionGroup(menu);
    for (const auto& entry : content.models) {
        QAction* a = choice(menu, models, q(itemText(entry, content.installedKnown)), entry.chosen, !content.modelNamed);
        QObject::connect(a, &QAction::triggered, menu,
                         [&actions, name = entry.name, installed = entry.installed] {
                             actions.chooseModel(name, installed);
                         });
    }
    if (content.problem) note(menu, "The model server didn\u2019t answer");
    if (!content.installedKnown) note(menu, "A model Keelfold lacks downloads when chosen");
    if (content.modelNamed) note(menu, "Named by KF_MODEL");
    if (!content.canDownload) note(menu, "Other models must be loaded in that server");
}

void attach(QMenu* menu, Actions& actions) {
    // Never empty, or it would not open.
    note(menu, "Looking for models\u2026");
    QObject::connect(menu, &QMenu::aboutToShow, menu, [menu, &actions] {
        menu->clear();
        note(menu, "Looking for models\u2026");
        // The answer may come after the menu is destroyed; the guard then skips the fill.
        QPointer<QMenu> alive(menu);
        actions.modelMenu([alive, &actions](ModelMenu content) {
            if (alive) fill(alive, content, actions);
        });
    });
}

}  // namespace kf::ui::ModelMenuView
