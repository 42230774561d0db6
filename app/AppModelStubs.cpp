// TEMPORARY (branch ui only): empty actions so the interface links before the
// application core's behaviour lands. Removed when the branches merge.
#include "app/AppModel.h"

namespace kf {
void AppModel::start() {}
void AppModel::retry() {}
void AppModel::setMode(UpdateMode mode) { state_.mode = mode; changed(); }
void AppModel::startGrantPolling() {}
void AppModel::clearPending() {}
void AppModel::startRefreshLoop() {}
void AppModel::maybeRebuild() {}
void AppModel::lgtm() {}
void AppModel::saveProfileEdits() {}
void AppModel::copyInjectionBlock() { deps_.platform.copyToPasteboard(kInjectionPrefix + state_.profile); }
void AppModel::publish() {}
void AppModel::deleteProfile() {}
void AppModel::reportFailure() {}
void AppModel::uploadLogs() {}
ReportPreview AppModel::previewReport(const std::string&) const { return {}; }
void AppModel::editProfile(std::string text) { state_.profile = std::move(text); changed(); }
void AppModel::editPendingProfile(std::string text) { state_.pendingProfile = std::move(text); changed(); }
void AppModel::chooseDatabase(std::string path) { state_.databasePath = std::move(path); changed(); }
void AppModel::stopWork() {}
std::string AppModel::stageDescription() const { return {}; }
std::string AppModel::snippet(const std::string& text, int) { return text; }
std::int64_t AppModel::newSentenceCount(const std::string&, const std::string&) { return 0; }
std::string AppModel::eta(double) { return {}; }
}  // namespace kf
