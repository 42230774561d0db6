#pragma once
// What the panel and the review window can ask of the application model.
// The product forwards every call to the AppModel; the widget tests record
// them, so that a button is shown to call the right action whatever the
// model then does.

#include <functional>
#include <string>
#include <vector>

#include "app/AppModel.h"

namespace kf::ui {

class Actions {
public:
    virtual ~Actions() = default;
    virtual void start() = 0;
    virtual void retry() = 0;
    virtual void setMode(UpdateMode mode) = 0;
    virtual void startGrantPolling() = 0;
    virtual void lgtm() = 0;
    virtual void publish() = 0;
    virtual void buildNew() = 0;
    virtual void dismissFailure() = 0;
    virtual void saveProfileEdits() = 0;
    virtual void copyInjectionBlock() = 0;
    virtual void deleteProfile() = 0;
    virtual void retryDeletions() = 0;
    virtual void reportFailure() = 0;
    virtual void uploadLogs() = 0;
    virtual ReportPreview previewReport(const std::string& trigger) = 0;
    virtual void editProfile(const std::string& text) = 0;
    virtual void editPendingProfile(const std::string& text) = 0;
    virtual void chooseDatabase(const std::string& path) = 0;
    virtual void stopWork() = 0;
    // The review window's say over single claims.
    virtual void strikeClaim(const std::string& claimText) = 0;
    virtual void restoreClaim(std::size_t index) = 0;
    virtual void forgetStruckClaims() = 0;
    virtual void foldEdits() = 0;
    // The messages behind a claim, handed to `done` later on the main thread.
    virtual void readSources(const ClaimOrigin& origin, std::function<void(std::vector<SourceExcerpt>)> done) = 0;
    // Where the model runs and which model (the offer, Settings → Model).
    virtual void chooseModelServer(const ModelServer& server) { (void)server; }
    virtual void chooseModel(const std::string& model, bool installed) {
        (void)model;
        (void)installed;
    }
    // What Settings → Model lists, handed to `done` later on the main thread.
    virtual void modelMenu(std::function<void(ModelMenu)> done) { (void)done; }
};

// The product's actions: the model's own. (The snapshot mode hands its
// sample models the messages behind their claims through readSources.)
class ModelActions : public Actions {
public:
    explicit ModelActions(AppModel& model) : model_(model) {}
    void start() override { model_.start(); }
    void retry() override { model_.retry(); }
    void setMode(UpdateMode mode) override { model_.setMode(mode); }
    void startGrantPolling() override { model_.startGrantPolling(); }
    void lgtm() override { model_.lgtm(); }
    void publish() override { model_.publish(); }
    void buildNew() override { model_.buildNew(); }
    void dismissFailure() override { model_.dismissFailure(); }
    void saveProfileEdits() override { model_.saveProfileEdits(); }
    void copyInjectionBlock() override { model_.copyInjectionBlock(); }
    void deleteProfile() override { model_.deleteProfile(); }
    void retryDeletions() override { model_.retryDeletions(); }
    void reportFailure() override { model_.reportFailure(); }
    void uploadLogs() override { model_.uploadLogs(); }
    ReportPreview previewReport(const std::string& trigger) override { return model_.previewReport(trigger); }
    void editProfile(const std::string& text) override { model_.editProfile(text); }
    void editPendingProfile(const std::string& text) override { model_.editPendingProfile(text); }
    void chooseDatabase(const std::string& path) override { model_.chooseDatabase(path); }
    void stopWork() override { model_.stopWork(); }
    void strikeClaim(const std::string& claimText) override { model_.strikeClaim(claimText); }
    void restoreClaim(std::size_t index) override { model_.restoreClaim(index); }
    void forgetStruckClaims() override { model_.forgetStruckClaims(); }
    void foldEdits() override { model_.foldEdits(); }
    void readSources(const ClaimOrigin& origin, std::function<void(std::vector<SourceExcerpt>)> done) override {
        model_.readSources(origin, std::move(done));
    }
    void chooseModelServer(const ModelServer& server) override { model_.chooseModelServer(server); }
    void chooseModel(const std::string& model, bool installed) override { model_.chooseModel(model, installed); }
    void modelMenu(std::function<void(ModelMenu)> done) override { model_.modelMenu(std::move(done)); }

private:
    AppModel& model_;
};

}  // namespace kf::ui
