#pragma once
// What the panel and the review window can ask of the application model.
// The product forwards every call to the AppModel; the widget tests record
// them, so that a button is shown to call the right action whatever the
// model then does.

#include <string>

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
    virtual void reportFailure() = 0;
    virtual void uploadLogs() = 0;
    virtual ReportPreview previewReport(const std::string& trigger) = 0;
    virtual void editProfile(const std::string& text) = 0;
    virtual void editPendingProfile(const std::string& text) = 0;
    virtual void chooseDatabase(const std::string& path) = 0;
    virtual void stopWork() = 0;
};

// The product's actions: the model's own.
class ModelActions final : public Actions {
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
    void reportFailure() override { model_.reportFailure(); }
    void uploadLogs() override { model_.uploadLogs(); }
    ReportPreview previewReport(const std::string& trigger) override { return model_.previewReport(trigger); }
    void editProfile(const std::string& text) override { model_.editProfile(text); }
    void editPendingProfile(const std::string& text) override { model_.editPendingProfile(text); }
    void chooseDatabase(const std::string& path) override { model_.chooseDatabase(path); }
    void stopWork() override { model_.stopWork(); }

private:
    AppModel& model_;
};

}  // namespace kf::ui
