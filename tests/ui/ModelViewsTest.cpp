// Where the model runs in the panel: the offer of the system's Ollama
// service, and Settings → Model, with the action each item calls.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QMenu>

#include "UiTestSupport.h"
#include "ui/MenuContent.h"
#include "ui/ModelMenuView.h"

namespace kf::test {
namespace {

// Flattens a menu into one comparable list, with each separator written as "-" so the layout's
// section breaks show up in equality checks.
QStringList texts(QMenu& menu) {
    QStringList out;
    for (QAction* a : menu.actions()) out << (a->isSeparator() ? "-" : a->text());
    return out;
}

QAction* item(QMenu& menu, const QString& text) {
    for (QAction* a : menu.actions())
        if (a->text() == text) return a;
    ADD_FAILURE() << "no menu item " << text.toStdString();
    return nullptr;
}

ModelMenu sample() {
    ModelMenu m;
    m.server = ModelServer{ModelServer::Kind::systemService, {}};
    m.serviceThere = true;
    m.models = ModelCatalog::entries({{"gemma3:4b", 3338801804LL}, {"llama3.2:3b", 2019393189LL}}, "gemma3:1b",
                                     "gemma3:4b");
    return m;
}

}  // namespace

TEST(ModelViews, TheOfferSaysWhatItMeansAndEachButtonChooses) {
    ViewFixture fx;
    AppState s;
    s.stage = Stage::of(Stage::Kind::building);
    s.serverOffer = ServerOffer{"Use the Ollama service on this computer: gemma3:4b is already there",
                                "Your prompts then go to that service."};
    auto model = fx.model(s);
    ui::MenuContent panel(fx.context(*model));
    const QString shown = shownTexts(&panel).join("\n");
    EXPECT_TRUE(shown.contains("gemma3:4b is already there")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("Your prompts then go to that service.")) << shown.toStdString();
    // The offer's two buttons are found by object name, so renaming them in the view breaks this
    // lookup.
    auto* service = panel.findChild<QAbstractButton*>("useService");
    auto* own = panel.findChild<QAbstractButton*>("useOwnServer");
    ASSERT_TRUE(service && own);
    service->click();
    own->click();
    // Calls are recorded in click order, and the own-server button reports "private" rather than
    // its object name.
    EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"chooseModelServer:service", "chooseModelServer:private"}));

    // Without a serverOffer in the state, no widget named "serverOffer" may exist at all, not
    // merely be hidden.
    AppState none;
    none.stage = Stage::of(Stage::Kind::building);
    auto plain = fx.model(none);
    ui::MenuContent without(fx.context(*plain));
    EXPECT_FALSE(without.findChild<QWidget*>("serverOffer"));
}

TEST(ModelViews, SettingsModelListsServersAndModelsAndChooses) {
    ViewFixture fx;
    QMenu menu;
    ui::ModelMenuView::fill(&menu, sample(), fx.actions);
    // Sizes are shown in decimal gigabytes to one place: 3338801804 bytes becomes 3.3 GB and
    // 2019393189 becomes 2.0 GB.
    EXPECT_EQ(texts(menu), QStringList({"Where the model runs", "Keelfold\u2019s own model server",
                                        "The Ollama service on this computer", "-", "Model",
                                        "gemma3:4b \u00b7 3.3 GB", "llama3.2:3b \u00b7 2.0 GB",
                                        "gemma3:1b \u00b7 recommended \u00b7 to download"}));
    EXPECT_TRUE(item(menu, "The Ollama service on this computer")->isChecked());
    EXPECT_TRUE(item(menu, "gemma3:4b \u00b7 3.3 GB")->isChecked());
    // Section headings are disabled actions, so they cannot trigger anything.
    EXPECT_FALSE(item(menu, "Model")->isEnabled());
    item(menu, "llama3.2:3b \u00b7 2.0 GB")->trigger();
    item(menu, "gemma3:1b \u00b7 recommended \u00b7 to download")->trigger();
    item(menu, "Keelfold\u2019s own model server")->trigger();
    // Choosing a model that is not yet installed passes a "(to download)" suffix, so the action
    // side can tell it from an installed one.
    EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"chooseModel:llama3.2:3b", "chooseModel:gemma3:1b (to download)",
                                                          "chooseModelServer:private"}));
}

TEST(ModelViews, WhatIsNamedElsewhereCannotBeChosenHere) {
    ViewFixture fx;
    // Each case changes the baseline, then expects a disabled explanatory note and, when disabled
    // is non-empty, one item that can no longer be chosen.
    struct Case {
        const char* name;
        std::function<void(ModelMenu&)> change;
        QString note, disabled;
    } cases[] = {
        {"--model-server", [](ModelMenu& m) { m.serverNamed = true; }, "Named by --model-server or KF_MODEL_SERVER",
         "Keelfold\u2019s own model server"},
        {"KF_MODEL", [](ModelMenu& m) { m.modelNamed = true; }, "Named by KF_MODEL", "llama3.2:3b \u00b7 2.0 GB"},
        {"OpenAI-compatible", [](ModelMenu& m) {
             m.server = ModelServer{ModelServer::Kind::openai, "http://127.0.0.1:8080"};
             m.serviceThere = false;
             m.canDownload = false;
             // A model with no known size and an empty third argument, so no download entry is
             // offered.
             m.models = ModelCatalog::entries({{"qwen.gguf", std::nullopt}}, "", "qwen.gguf");
         }, "Other models must be loaded in that server", ""},
        {"the server is down", [](ModelMenu& m) {
             m.models.clear();
             m.problem = "refused";
         }, "The model server didn\u2019t answer", ""},
    };
    for (const auto& c : cases) {
        ModelMenu m = sample();
        c.change(m);
        QMenu menu;
        ui::ModelMenuView::fill(&menu, m, fx.actions);
        QAction* note = item(menu, c.note);
        ASSERT_TRUE(note) << c.name;
        EXPECT_FALSE(note->isEnabled()) << c.name;
        if (!c.disabled.isEmpty()) {
            EXPECT_FALSE(item(menu, c.disabled)->isEnabled()) << c.name;
        }
    }
    // An OpenAI-compatible server is shown as its own checked item, with its address in the text.
    ModelMenu openai = sample();
    openai.server = ModelServer{ModelServer::Kind::openai, "http://127.0.0.1:8080"};
    QMenu menu;
    ui::ModelMenuView::fill(&menu, openai, fx.actions);
    EXPECT_TRUE(item(menu, "OpenAI-compatible server at http://127.0.0.1:8080")->isChecked());
}

TEST(ModelViews, TheMenuAsksEachTimeItOpens) {
    ViewFixture fx;
    QMenu menu;
    ui::ModelMenuView::attach(&menu, fx.actions);
    // The placeholder keeps the menu non-empty before any answer arrives.
    EXPECT_EQ(texts(menu), QStringList({"Looking for models\u2026"})) << "never empty, or it would not open";
    // Opening only queues a request; the menu keeps its placeholder until that request is
    // answered.
    emit menu.aboutToShow();
    ASSERT_EQ(fx.actions.pendingMenus.size(), 1u);
    EXPECT_EQ(texts(menu), QStringList({"Looking for models\u2026"}));
    // Answering the queued request with the baseline rebuilds the menu into its eight entries.
    fx.actions.pendingMenus.front()(sample());
    EXPECT_EQ(texts(menu).size(), 8);
    // Each opening asks again rather than reusing the last answer.
    emit menu.aboutToShow();
    EXPECT_EQ(fx.actions.pendingMenus.size(), 2u);
}

}  // namespace kf::test
