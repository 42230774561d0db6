// TEMPORARY (branch ui only): empty actions so the interface links before the
// application core's behaviour lands. Removed when the branches merge.
#include "app/AppModel.h"

namespace kf {
// Stores the chosen mode and calls changed() so anything watching the model sees it.
void AppModel::start() {}
void AppModel::retry() {}
void AppModel::setMode(UpdateMode mode) { state_.mode = mode; changed(); }
void AppModel::startGrantPolling() {}
void AppModel::clearPending() {}
void AppModel::startRefreshLoop() {}
void AppModel::maybeRebuild() {}
void AppModel::lgtm() {}
void AppModel::saveProfileEdits() {}
// Puts kInjectionPrefix directly followed by the current profile text on the pasteboard, with no
// separator added; the pending profile is not used.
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
// Turns a profile into one line of at most wordLimit words. Non-blank lines that do not start with
// '#' are joined with single spaces, and a leading "- " is dropped. A longer result is cut to its
// first wordLimit words plus an ellipsis and a space. For example, "# Me\n- likes tea\nruns daily"
// with a limit of 3 joins to four words and returns "likes tea runs… ".
std::string AppModel::snippet(const std::string& text, int wordLimit) {
    std::string joined;
    std::size_t start = 0;
    // The bound includes size() so the text after the last newline is read too; moving start past
    // the end stops the loop.
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        start = nl == std::string::npos ? text.size() + 1 : nl + 1;
        // Only a '#' in the first column marks a heading; lines of only spaces and tabs are
        // skipped like empty ones.
        if (line.empty() || line[0] == '#' || line.find_first_not_of(" \t") == std::string::npos) continue;
        if (line.rfind("- ", 0) == 0) line.erase(0, 2);
        if (!joined.empty()) joined += ' ';
        joined += line;
    }
    std::vector<std::string> words;
    // Words split on single spaces only: the sp > i test drops the empty pieces that runs of
    // spaces leave, while tabs stay inside words.
    for (std::size_t i = 0; i < joined.size();) {
        std::size_t sp = joined.find(' ', i);
        if (sp == std::string::npos) sp = joined.size();
        if (sp > i) words.push_back(joined.substr(i, sp - i));
        i = sp + 1;
    }
    // A text within the limit comes back exactly as joined, with no ellipsis.
    if (static_cast<int>(words.size()) <= wordLimit) return joined;
    std::string out;
    for (int i = 0; i < wordLimit; ++i) out += (i ? " " : "") + words[static_cast<std::size_t>(i)];
    return out + "\u2026 ";
}
std::int64_t AppModel::newSentenceCount(const std::string&, const std::string&) { return 0; }
std::string AppModel::eta(double) { return {}; }
}  // namespace kf
