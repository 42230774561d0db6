// Diagnostics reports: sent only when the user asks, from the failed view
// ("Report it") or the header menu ("Upload Logs").

#include <sys/utsname.h>

#include <nlohmann/json.hpp>

#include "app/ModelPrivate.h"
#include "service/Gzip.h"
#include "support/Files.h"
#include "support/Strings.h"
#include "support/Unicode.h"

#ifndef KF_VERSION
#define KF_VERSION ""
#endif
#ifndef KF_BUILD_NUMBER
#define KF_BUILD_NUMBER ""
#endif

namespace kf {

namespace {

constexpr const char* kHarnessLog = "harness.log";
constexpr const char* kPreviousHarnessLog = "harness.prev.log";
constexpr const char* kNoHarnessLog = "(no harness.log)";
constexpr const char* kPreviousRunMarker = "\n=== PREVIOUS RUN ===\n";
constexpr std::size_t kReportLogCharacters = 150000;
constexpr std::size_t kPreviousLogCharacters = 40000;
// Below 50 million bytes after compression, or no trajectory at all.
constexpr std::size_t kLargestTrajectoryBytes = 49999999;

// The last `n` characters of a log that may run to megabytes: only a tail a
// few times longer than `n` bytes is segmented, unless its characters are
// unusually long.
std::string lastCharacters(std::string_view s, std::size_t n) {
    for (std::size_t window = n * 4; window < s.size(); window *= 2) {
        std::string_view tail = s.substr(s.size() - window);
        while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) tail.remove_prefix(1);
        // The window may start inside a character; with more than `n` in it,
        // that piece is not among the last `n`.
        // One segmentation: a result shorter than the window means it held more than `n`.
        if (std::string last = Unicode::lastGraphemes(tail, n); last.size() < tail.size()) return last;
    }
    return Unicode::lastGraphemes(s, n);
}

std::string orDefault(const char* value, const char* fallback) {
    return value[0] != '\0' ? std::string(value) : std::string(fallback);
}

// PRETTY_NAME of os-release(5), its shell quoting removed.
std::optional<std::string> prettyName(const std::string& text) {
    for (const std::string& line : Strings::splitLines(text)) {
        if (!Strings::startsWith(line, "PRETTY_NAME=")) continue;
        std::string value = Strings::trim(line.substr(12));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            const bool escapes = value.front() == '"';
            std::string inner = value.substr(1, value.size() - 2), out;
            for (std::size_t i = 0; i < inner.size(); ++i) {
                if (escapes && inner[i] == '\\' && i + 1 < inner.size()) ++i;
                out += inner[i];
            }
            value = std::move(out);
        }
        if (!value.empty()) return value;
    }
    return std::nullopt;
}

std::string operatingSystem() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"})
        if (auto text = Files::read(path))
            if (auto name = prettyName(*text)) return *name;
    struct utsname u {};
    if (::uname(&u) == 0) return std::string(u.sysname) + " " + u.release;
    return "Linux";
}

// Posts the report, then the model-call log; the trajectory never makes the
// report fail. Runs in the background.
Result<std::string> sendReport(const ServiceClient& service, Trajectory& log,
                               const std::map<std::string, std::string>& payload, std::stop_token stop) {
    auto id = service.postReport(payload, stop);
    if (!id) return id;
    log.flush();
    std::string data = log.combinedForUpload();
    if (data.empty()) return id;
    auto compressed = Gzip::compress(data, kLargestTrajectoryBytes);
    data = std::string();
    if (compressed) service.uploadTrajectory(*id, std::move(*compressed), stop);
    return id;
}

}  // namespace

std::string AppModel::Private::reportLog() const {
    FileSystem& files = m.deps_.files;
    const std::string& dir = m.deps_.settings.supportDir;
    // A stray invalid byte must not cost the whole log.
    auto current = files.readAll(Files::join(dir, kHarnessLog));
    std::string log = current ? Unicode::repairUtf8(*current) : kNoHarnessLog;
    if (auto previous = files.readAll(Files::join(dir, kPreviousHarnessLog))) {
        log += kPreviousRunMarker;
        log += lastCharacters(Unicode::repairUtf8(*previous), kPreviousLogCharacters);
    }
    return lastCharacters(log, kReportLogCharacters);
}

std::map<std::string, std::string> AppModel::Private::reportPayload(const std::string& trigger) const {
    const AppState& s = m.state_;
    const Settings& settings = m.deps_.settings;
    const std::string stage = m.stageDescription();
    return {
        {"trigger", trigger},
        {"stage", stage},
        // Nothing failed, nothing to say: not the stage again, which reads as an error.
        {"error", s.stage.is(Stage::Kind::failed) ? s.stage.message : "none"},
        {"log", reportLog()},
        {"appVersion", orDefault(KF_VERSION, "dev")},
        {"build", orDefault(KF_BUILD_NUMBER, "-")},
        {"os", operatingSystem()},
        {"model", settings.model},
        {"synthesisModel", settings.synthesisModel},
        {"mode", rawValue(s.mode)},
    };
}

ReportPreview AppModel::previewReport(const std::string& trigger) const {
    ReportPreview preview;
    preview.payload = p_->reportPayload(trigger);
    preview.payloadBytes =
        nlohmann::json(preview.payload).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
    // The files' sizes, without reading up to two 64 MB logs on the main thread.
    for (const char* name : {Trajectory::kPreviousFile, Trajectory::kCurrentFile})
        preview.modelLogBytes += Files::size(Files::join(deps_.settings.supportDir, name)).value_or(0);
    return preview;
}

void AppModel::reportFailure() {
    if (p_->displayOnly || !state_.stage.is(Stage::Kind::failed)) return;
    if (state_.reportState.is(ReportState::Kind::sending)) return;
    state_.reportState = ReportState::of(ReportState::Kind::sending);
    changed();
    Platform& platform = p_->platform();
    std::weak_ptr<AppModel> weak = weak_from_this();
    platform.background([&platform, weak, service = p_->service, &log = deps_.log,
                         payload = p_->reportPayload("failure"), stop = p_->network.get_token()] {
        Result<std::string> id = sendReport(service, log, payload, stop);
        postToModel(platform, weak, [id = std::move(id)](AppModel& model) {
            model.state_.reportState = id ? ReportState::sent(id.value()) : ReportState::of(ReportState::Kind::failed);
            model.changed();
            model.p_->serviceAnswered(id ? nullptr : &id.error());
        });
    });
}

void AppModel::uploadLogs() {
    if (p_->displayOnly) return;
    Platform& platform = p_->platform();
    platform.background([&platform, service = p_->service, &log = deps_.log,
                         payload = p_->reportPayload("manual"), stop = p_->network.get_token()] {
        Result<std::string> id = sendReport(service, log, payload, stop);
        // The alert needs nothing of the model: it shows even if the model is gone.
        platform.post([id = std::move(id), &platform] {
            if (!id) {
                platform.alert("Upload failed", "Couldn't reach the server. Try again in a bit.");
                return;
            }
            platform.alert("Logs uploaded",
                           "Reference " + Unicode::lastGraphemes(id.value(), 6) +
                               ". Sent: diagnostics plus the local model's full prompts and outputs from this "
                               "run \u2014 those prompts include excerpts of your messages. Logs only ever leave "
                               "your computer when you choose this.");
        });
    });
}

}  // namespace kf
