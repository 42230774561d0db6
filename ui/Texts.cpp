/*
 * Turns application state into the words, captions and questions the views show. Each function
 * takes everything it needs as arguments and keeps no state, so views can call them on every
 * refresh. announcement compares two successive states and picks at most one sentence to speak.
 * folderToReveal and databaseChoice adjust file paths for the database picker, and folderToReveal
 * is the only function here that checks the file system.
 */
#include "ui/Texts.h"

#include <cctype>
#include <cmath>

#include "support/Files.h"
#include "support/Strings.h"
#include "support/Unicode.h"

namespace kf::ui::Texts {

int percent(double progress) {
    // Truncated, never rounded: 0.999 reads 99%. The nudge keeps a value
    // such as 0.29, which is a hair below it in binary, at 29.
    return static_cast<int>(std::trunc(progress * 100 + 1e-9));
}

std::string progressText(double progress, const std::optional<std::string>& eta) {
    // Example: progress 0.5 with eta "2 min" gives "50% · 2 min"; without an eta it gives just
    // "50%".
    std::string text = std::to_string(percent(progress)) + "%";
    if (eta) text += " \u00b7 " + *eta;
    return text;
}

std::string relativeUpdated(const std::optional<double>& lastPublished, double now) {
    if (!lastPublished) return {};
    // Elapsed minutes, truncated toward zero. A negative difference also lands below 1 and reads
    // "just now". Example: 7,300 seconds is 121 minutes, giving "updated 2h ago"; 90,000 seconds
    // is 1,500 minutes, giving "updated 1d ago".
    const long long m = static_cast<long long>(std::trunc((now - *lastPublished) / 60));
    if (m < 1) return "updated just now";
    if (m < 60) return "updated " + std::to_string(m) + "m ago";
    if (m < 1440) return "updated " + std::to_string(m / 60) + "h ago";
    return "updated " + std::to_string(m / 1440) + "d ago";
}

std::string pendingCaption(std::int64_t count) {
    // A count of zero or below drops the count part. 1 gives "1 new insight" and 3 gives "3 new
    // insights".
    if (count < 1) return "Updated profile";
    return "Updated profile \u00b7 " + std::to_string(count) + " new insight" + (count == 1 ? "" : "s");
}

std::string liveCaption(UpdateMode mode) {
    return mode == UpdateMode::automatic ? "Live \u00b7 auto-updating" : "Live \u00b7 you approve updates";
}

std::string liveStatus(UpdateMode mode, const std::optional<double>& lastPublished, double now) {
    // Only automatic mode shows a time, and that time is empty when nothing was published yet.
    return mode == UpdateMode::automatic ? relativeUpdated(lastPublished, now) : "up to date";
}

std::string displayedLink(const std::optional<std::string>& url) {
    std::string text = url.value_or("");
    const std::string scheme = "https://";
    for (auto at = text.find(scheme); at != std::string::npos; at = text.find(scheme, at)) text.erase(at, scheme.size());
    return text;
}

std::string retryLabel(const Stage& stage) {
    // The upload wording needs both a failed stage and an upload or tooLarge failure. A failure
    // value on any other stage is ignored.
    const bool upload = stage.failure == Stage::Failure::upload || stage.failure == Stage::Failure::tooLarge;
    return stage.is(Stage::Kind::failed) && upload ? "Try the upload again" : "Try again";
}

std::string publishLine(bool hasLink) {
    return hasLink ? "Replaces the previous version at your link" : "Publishes it at a public link";
}

std::string reportSent(const std::string& id) {
    if (id.empty()) return "Report sent";
    // The reference shows only the last six graphemes of the id.
    return "Report sent \u00b7 reference " + Unicode::lastGraphemes(id, 6);
}

std::vector<std::string> newSentences(const std::string& oldText, const std::string& newText) {
    return AppModel::listedSentences(oldText, newText);
}

std::string pendingHighlights(const std::string& profile, const std::string& pending) {
    const std::vector<std::string> fresh = newSentences(profile, pending);
    // When the pending text adds no listed sentence, the whole pending text stands in for the
    // highlights rather than nothing.
    return fresh.empty() ? pending : Strings::join(fresh, " ");
}

std::string changeLine(const AppState::UpdateChange& change) {
    auto count = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " sentence" : " sentences"); };
    const std::size_t added = change.added.size(), leftOut = change.leftOut.size();
    // Only the first count carries the word "sentence". Example: 1 added and 3 left out gives "1
    // sentence added, 3 left out". With neither, the result is empty.
    if (added && leftOut) return count(added) + " added, " + std::to_string(leftOut) + " left out";
    if (added) return count(added) + " added";
    if (leftOut) return count(leftOut) + " left out";
    return {};
}

std::string struckLine(std::size_t count) {
    // A count of 1 reads "the claim"; any other count, 0 included, reads "the N claims".
    return "Keelfold still leaves out the " + (count == 1 ? std::string("claim") : std::to_string(count) + " claims") +
           " you removed.";
}

std::optional<std::string> announcement(const AppState& before, const AppState& after) {
    using K = Stage::Kind;
    const K was = before.stage.kind, is = after.stage.kind;
    // A failure is announced when it begins and again whenever its message changes while still
    // failed.
    if (is == K::failed && (was != K::failed || before.stage.message != after.stage.message))
        return "Something went wrong. " + after.stage.message;
    if (is != was) {
        // Every case here returns except failed, and failed was handled above. So the checks below
        // run only when the stage kind is unchanged.
        switch (is) {
            case K::building: return std::string("Building your profile");
            case K::ready: return std::string("Your profile is ready to review and publish");
            // The "Published." part appears when the move to live happened while publishing was
            // under way.
            case K::live: return std::string(before.publishing ? "Published. Your profile is live" : "Your profile is live");
            case K::updatePending: return "An updated profile is waiting for your approval: " + pendingCaption(after.newInsightCount);
            case K::accessLost: return std::string("Keelfold lost access to Messages");
            case K::needsGrant: return std::string("Keelfold needs a Messages database to read");
            case K::deleted: return std::string("Your profile is deleted from this computer");
            case K::failed: break;
        }
    }
    // Publishing that ends while already live is announced on its own.
    if (is == K::live && before.publishing && !after.publishing) return std::string("Published");
    if (before.deletionsOwed && !after.deletionsOwed && after.publicPageRemoved)
        return std::string("Your public page is removed");
    // Report announcements come only on a change of kind, with idle silent. Any stage announcement
    // in the same update wins over them.
    if (after.reportState.kind != before.reportState.kind) {
        switch (after.reportState.kind) {
            case ReportState::Kind::sent: return reportSent(after.reportState.id);
            case ReportState::Kind::failed: return std::string("Sending the report failed");
            case ReportState::Kind::sending: return std::string("Sending report");
            case ReportState::Kind::idle: break;
        }
    }
    return std::nullopt;
}

std::string byteSize(std::uint64_t bytes) {
    // Decimal units with one decimal place: 999 gives "999 bytes", 1500 gives "1.5 KB" and
    // 2,340,000 gives "2.3 MB".
    if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    if (bytes < 1000 * 1000) return Strings::format("%.1f KB", static_cast<double>(bytes) / 1e3);
    return Strings::format("%.1f MB", static_cast<double>(bytes) / 1e6);
}

Question consent(const ReportPreview& preview, const std::string& trigger) {
    Question q;
    q.acceptLabel = "Send";
    // Only the trigger "failure" gets the problem-report title; any other trigger asks about
    // uploading logs.
    q.title = trigger == "failure" ? "Send a report about this problem?" : "Upload logs to Keelfold?";
    q.text = "Keelfold will send its developers:\n"
             "\u2022 the application's state: stage, error, versions, models and update mode\n"
             "\u2022 the end of the harness log\n"
             "\u2022 the local model's full prompts and outputs from this run, which include "
             "excerpts of your messages (" + byteSize(preview.modelLogBytes) + " before compression)\n\n"
             "The report itself is " + byteSize(preview.payloadBytes) +
             ". Nothing is sent unless you choose Send.";
    // Details list every payload entry except the log as "key: value" lines, in the map's order.
    // The log, when present, comes last under its own heading.
    for (const auto& [key, value] : preview.payload) {
        if (key == "log") continue;
        q.details += key + ": " + value + "\n";
    }
    if (auto log = preview.payload.find("log"); log != preview.payload.end())
        q.details += "\nlog:\n" + log->second;
    return q;
}

Question deleteQuestion(bool published) {
    Question q;
    q.title = "Delete your profile?";
    q.text = published ? "The profile and everything Keelfold made from your messages are removed from this "
                         "computer, and its public link stops working. A new profile is built only when you ask."
                       : "The profile and everything Keelfold made from your messages are removed from this "
                         "computer. A new profile is built only when you ask.";
    q.acceptLabel = "Delete";
    q.destructive = true;
    return q;
}

std::string folderToReveal(const std::string& databasePath, const std::string& home) {
    // Walks up from the database's folder to the nearest one that exists, stopping at "/".
    // Example: "/Users/a/gone/chat.db" with "gone" missing gives "/Users/a". If nothing usable
    // remains, the home folder is returned.
    std::string dir = Files::dirName(databasePath);
    while (!dir.empty() && dir != "/" && !Files::exists(dir)) dir = Files::dirName(dir);
    if (dir.empty() || dir == "." || !Files::exists(dir)) return home;
    return dir;
}

std::string databaseChoice(const std::string& picked) {
    const std::string manifest = "Manifest.db";
    // A file named exactly Manifest.db stands for its folder: "/b/Manifest.db" gives "/b".
    // "/b/OldManifest.db" and a bare "Manifest.db" stay as picked, because a '/' must come right
    // before the name.
    if (picked.size() > manifest.size() && picked.compare(picked.size() - manifest.size(), manifest.size(), manifest) == 0 &&
        picked[picked.size() - manifest.size() - 1] == '/')
        return Files::dirName(picked);
    return picked;
}

std::string tildePath(const std::string& path, const std::string& home) {
    // Only a whole leading component matches. With home "/Users/a", "/Users/a/x" becomes "~/x",
    // but "/Users/ab/x" and "/Users/a" itself stay. An empty or "/" home never abbreviates.
    if (!home.empty() && home != "/" && path.rfind(home + "/", 0) == 0) return "~" + path.substr(home.size());
    return path;
}

}  // namespace kf::ui::Texts
