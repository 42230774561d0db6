#include "app/AppModel.h"

namespace kf {

std::string rawValue(UpdateMode mode) { return mode == UpdateMode::manual ? "manual" : "auto"; }

struct AppModel::Private {
    std::map<int, Observer> observers;
    int nextToken = 1;
    bool displayOnly = false;
};

AppModel::AppModel(Dependencies deps) : deps_(std::move(deps)), p_(std::make_unique<Private>()) {}

AppModel::~AppModel() = default;

std::shared_ptr<AppModel> AppModel::create(Dependencies deps) {
    std::shared_ptr<AppModel> model(new AppModel(std::move(deps)));
    return model;
}

std::shared_ptr<AppModel> AppModel::displayOnly(Dependencies deps, AppState state) {
    std::shared_ptr<AppModel> model(new AppModel(std::move(deps)));
    model->state_ = std::move(state);
    model->p_->displayOnly = true;
    return model;
}

int AppModel::observe(Observer observer) {
    int token = p_->nextToken++;
    p_->observers.emplace(token, std::move(observer));
    return token;
}

void AppModel::unobserve(int token) { p_->observers.erase(token); }

void AppModel::changed() {
    // A copy: an observer may unsubscribe while being told.
    auto observers = p_->observers;
    for (auto& [token, observer] : observers) observer();
}

}  // namespace kf
