// The model's part of the application: where it runs and which model, as
// the user chooses them in the panel's offer and in Settings → Model.

#include <utility>

#include "app/AppModel.h"
#include "app/ModelPrivate.h"

namespace kf {

void AppModel::chooseModelServer(const ModelServer& server) {
    if (p_->displayOnly || !deps_.selection) return;
    deps_.selection->chooseServer(server);
    state_.serverOffer.reset();
    changed();
    if (auto fresh = std::exchange(p_->heldBuild, std::nullopt)) p_->launchVisibleBuild(*fresh);
}

void AppModel::chooseModel(const std::string& model, bool installed) {
    if (p_->displayOnly || !deps_.selection) return;
    deps_.selection->chooseModel(model);
    deps_.settings = deps_.selection->apply(deps_.settings);
    changed();
    // The build downloads it, with the download's progress.
    if (!installed && !state_.stage.is(Stage::Kind::building)) start();
}

void AppModel::modelMenu(std::function<void(ModelMenu)> done) {
    if (p_->displayOnly || !deps_.selection) {
        ModelMenu menu;
        menu.models.push_back({deps_.settings.model, std::nullopt, true, false, true});
        done(std::move(menu));
        return;
    }
    Platform& platform = p_->platform();
    std::weak_ptr<AppModel> weak = weak_from_this();
    platform.background([&platform, weak, selection = deps_.selection, memory = platform.memoryBytes(),
                         stop = p_->network.get_token(), done = std::move(done)]() mutable {
        ModelMenu menu = selection->menu(memory, stop);
        postToModel(platform, weak, [menu = std::move(menu), done = std::move(done)](AppModel&) mutable {
            done(std::move(menu));
        });
    });
}

}  // namespace kf
