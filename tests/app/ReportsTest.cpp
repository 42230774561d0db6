// Diagnostics reports against the fake web service: the payload, the log
// tail, the report's states and alerts, and the compressed model-call log.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "AppFixture.h"
#include "FakeService.h"
#include "support/Files.h"
#include "testsupport/MessagesFixture.h"
#include "testsupport/Gunzip.h"

namespace kf::test {
namespace {

using Kind = Stage::Kind;
using nlohmann::json;

// Points the app's settings at the fake service's base URL. Every request a model built by this
// fixture sends is then recorded by `service` and answered from its scripted replies.
class Reports : public AppFixture {
protected:
    // The body runs after `service` is constructed, so baseURL() is ready here, before any test
    // calls create().
    Reports() { settings.serviceURL = service.baseURL(); }

    // Scripts one build that returns a system error, creates the model and settles so that build
    // has run. EXPECT_TRUE does not stop the test, so the caller gets the model even if it did not
    // reach failed.
    std::shared_ptr<AppModel> failedModel() {
        // The message carries the runtime's "harness error: " label. ThePayloadHasItsTenFields
        // checks that the payload's error and stage drop that label.
        builds.push_back(returning(Error{Error::Kind::system, 0, "Distillation failed: harness error: boom"}));
        auto model = create();
        platform.settle();
        EXPECT_TRUE(model->state().stage.is(Kind::failed));
        return model;
    }

    // Scripts both steps of an accepted report: the first POST answers ok with `id`, and the
    // trajectory upload under that id answers 200 with an empty body.
    void acceptReports(const std::string& id) {
        service.reply("POST", "/api/reports", {200, json{{"ok", true}, {"id", id}}.dump(), "application/json", 0});
        service.reply("POST", "/api/reports/" + id + "/trajectory", {200, "", "text/plain", 0});
    }

    // Returns the body of the first request to /api/reports, parsed as JSON. With no such request
    // it records a non-fatal failure and returns an empty json.
    json sentReport() const {
        for (const auto& r : service.requests())
            if (r.path == "/api/reports") return json::parse(r.body);
        ADD_FAILURE() << "no report was sent";
        return {};
    }

    FakeService service;
};

// A profile, a published link and a build date of now make the model rest in live with no rebuild
// due, so the preview reads a quiet state.
TEST_F(Reports, ThePayloadHasItsTenFields) {
    writeFile(supportFile("profile.md"), "# Me\n");
    platform.prefs.setString("publishedURL", "https://example.test/p/1");
    platform.prefs.setDate("lastBuilt", platform.clock);
    settings.model = "gemma3:4b";
    settings.synthesisModel = "gemma3:12b";
    auto model = create();
    platform.drain();
    ReportPreview preview = model->previewReport("manual");
    const std::map<std::string, std::string>& p = preview.payload;
    std::vector<std::string> keys;
    // std::map iterates in key order, so the comparison proves the keys are exactly these ten,
    // sorted, with none extra.
    for (const auto& [key, value] : p) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "build", "error", "log", "mode", "model", "os", "stage",
                                              "synthesisModel", "trigger"}));
    EXPECT_EQ(p.at("trigger"), "manual");
    // The stage text joins the stage with the mode in parentheses.
    EXPECT_EQ(p.at("stage"), "live (auto)");
    EXPECT_EQ(p.at("error"), "none");
    // No harness.log was written in this test, so the log field holds this placeholder rather than
    // an empty string.
    EXPECT_EQ(p.at("log"), "(no harness.log)");
    EXPECT_EQ(p.at("appVersion"), KF_PROJECT_VERSION);
    EXPECT_EQ(p.at("build"), "-");
    EXPECT_FALSE(p.at("os").empty());
    EXPECT_EQ(p.at("os").find('"'), std::string::npos);
    EXPECT_EQ(p.at("model"), "gemma3:4b");
    EXPECT_EQ(p.at("synthesisModel"), "gemma3:12b");
    EXPECT_EQ(p.at("mode"), "auto");
    // payloadBytes equals the length of the payload dumped as a compact JSON object.
    EXPECT_EQ(preview.payloadBytes, json(p).dump().size());
    // No model call was recorded in this test, so the model-call log has no bytes.
    EXPECT_EQ(preview.modelLogBytes, 0u);
    EXPECT_TRUE(service.requests().empty());   // a preview sends nothing

    // Failed: "error" carries the message itself.
    store().remove();
    // store().remove() above dropped the profile, so this model starts the scripted failing build.
    auto failed = failedModel();
    auto payload = failed->previewReport("failure").payload;
    // The panel's words, without the runtime's labels.
    EXPECT_EQ(payload.at("error"), "Distillation failed: boom");
    // The failed stage reads "failed: " followed by the same cleaned message.
    EXPECT_EQ(payload.at("stage"), "failed: Distillation failed: boom");
}

TEST_F(Reports, TheLogIsTheTailOfTheCurrentAndPreviousHarnessLogs) {
    writeFile(supportFile("profile.md"), "# Me\n");
    auto model = create();
    auto logOf = [&] { return model->previewReport("manual").payload.at("log"); };
    const std::string current = "run header\nline \xC3\xA9\n";
    writeFile(supportFile("harness.log"), current);
    // A short current log with a multi-byte character is passed through whole.
    EXPECT_EQ(logOf(), current);

    // The previous run's last 40,000 characters follow a marker.
    std::string previous = "OLD" + std::string(40000, 'p');
    // The previous log is 40,003 characters, so its tail drops "OLD" and keeps the 40,000 'p's.
    writeFile(supportFile("harness.prev.log"), previous);
    EXPECT_EQ(logOf(), current + "\n=== PREVIOUS RUN ===\n" + std::string(40000, 'p'));

    // The cut to 150,000 characters takes the oldest text of the current log.
    std::string longCurrent = "HEAD" + std::string(150000, 'c');
    // Here 150,004 current characters, plus the 22-character marker and the 40,000-character tail,
    // make 190,026. Cutting to 150,000 removes 40,026 from the front, which takes "HEAD" with it.
    writeFile(supportFile("harness.log"), longCurrent);
    std::string log = logOf();
    EXPECT_EQ(log.size(), 150000u);
    const std::string marker = "\n=== PREVIOUS RUN ===\n";
    // The marker and the previous tail survive whole at the end, so the cut comes only out of the
    // current log's start.
    EXPECT_EQ(log.substr(log.size() - 40000 - marker.size()), marker + std::string(40000, 'p'));
    EXPECT_EQ(log.find("HEAD"), std::string::npos);

    // Characters, not bytes, and a missing current log stands in as such.
    std::filesystem::remove(supportFile("harness.prev.log"));
    std::string accents;
    // "X" plus 150,001 two-byte characters is 150,002 characters. Keeping the last 150,000 drops
    // "X" and one character, the first two bytes of `accents`.
    for (int i = 0; i < 150001; ++i) accents += "\xC3\xA9";
    writeFile(supportFile("harness.log"), "X" + accents);
    EXPECT_EQ(logOf(), accents.substr(2));
    std::filesystem::remove(supportFile("harness.log"));
    writeFile(supportFile("harness.prev.log"), "old run\n");
    // With harness.log gone, the placeholder takes its place before the marker and the previous
    // run.
    EXPECT_EQ(logOf(), "(no harness.log)\n=== PREVIOUS RUN ===\nold run\n");
}

TEST_F(Reports, AFailureReportIsSentWithTheCompressedModelLog) {
    acceptReports("rep-123456");
    // One call is recorded before rotate() and one after. The upload is checked for both prompts,
    // so the rotated part must be included.
    log->record("gemma3:4b", "prompt one", std::string("reply one"), std::nullopt, 12);
    log->rotate();
    log->record("gemma3:4b", "prompt two \xF0\x9F\x9A\x80", std::nullopt, std::string("timed out"), 900);
    auto model = failedModel();   // rotates nothing: the build is scripted
    model->reportFailure();
    // The state is sending as soon as reportFailure() returns, before any queued work runs.
    // settle() then completes both requests.
    EXPECT_EQ(model->state().reportState, ReportState::of(ReportState::Kind::sending));
    platform.settle();
    EXPECT_EQ(model->state().reportState, ReportState::sent("rep-123456"));
    EXPECT_EQ(model->state().stage.kind, Kind::failed);   // a report changes nothing else

    EXPECT_EQ(sentReport()["trigger"], "failure");
    const auto requests = service.requests();
    // The report comes first and the upload second, so the upload is at index 1.
    ASSERT_EQ(requests.size(), 2u);
    const auto& upload = requests[1];
    EXPECT_EQ(upload.path, "/api/reports/rep-123456/trajectory");
    EXPECT_EQ(upload.header("Content-Type"), "application/gzip");
    ASSERT_GE(upload.body.size(), 2u);
    // The body starts with the gzip signature before it is decompressed.
    EXPECT_EQ(upload.body.substr(0, 2), "\x1f\x8b");
    auto decompressed = gunzip(upload.body);
    ASSERT_TRUE(decompressed);
    // Compared with combinedForUpload(), so the upload must be the whole combined log, byte for
    // byte.
    EXPECT_EQ(*decompressed, log->combinedForUpload());
    EXPECT_NE(decompressed->find("prompt one"), std::string::npos);
    EXPECT_NE(decompressed->find("prompt two"), std::string::npos);
    // Nothing written to the temporary folder.
    EXPECT_FALSE(Files::exists(settings.tempDir) && !listFolder(settings.tempDir).empty());
}

TEST_F(Reports, ReportingOnlyFromAFailureAndOneAtATime) {
    acceptReports("r1");
    writeFile(supportFile("profile.md"), "# Me\n");
    platform.prefs.setString("publishedURL", "https://example.test/p/1");
    platform.prefs.setDate("lastBuilt", platform.clock);
    auto live = create();
    platform.drain();
    // The model is live, not failed, so this call leaves reportState idle and sends nothing.
    live->reportFailure();
    platform.settle();
    EXPECT_EQ(live->state().reportState, ReportState::of(ReportState::Kind::idle));
    EXPECT_TRUE(service.requests().empty());

    store().remove();
    auto model = failedModel();
    model->reportFailure();
    // Nothing runs between the two calls, so the second arrives while the first is sending and is
    // dropped; only one report is counted.
    model->reportFailure();
    platform.settle();
    EXPECT_EQ(service.count("POST", "/api/reports"), 1u);
    EXPECT_EQ(model->state().reportState, ReportState::sent("r1"));
    // After `sent` (or `failed`) a new one is accepted; retry resets it.
    model->reportFailure();
    // From sent, another report is accepted, so the count reaches two.
    platform.settle();
    EXPECT_EQ(service.count("POST", "/api/reports"), 2u);
    // retry() without a profile starts a build, so a result is scripted for it. The reset to idle
    // is visible before settling.
    builds.push_back(returning(Error{Error::Kind::system, 0, "again"}));
    model->retry();
    EXPECT_EQ(model->state().reportState, ReportState::of(ReportState::Kind::idle));
    platform.settle();
}

TEST_F(Reports, ARefusedReportFailsAndSendsNoTrajectory) {
    // A recorded call makes the model-call log non-empty, so a missing trajectory request is due
    // to the refusal alone.
    log->record("m", "p", std::string("r"), std::nullopt, 1);
    // Four answers that each count as refused: ok false, ok as the string "true" rather than a
    // boolean, no id, and status 500 despite an ok body.
    const FakeService::Reply refusals[] = {
        {200, json{{"ok", false}, {"id", "r9"}}.dump(), "application/json", 0},
        {200, json{{"ok", "true"}, {"id", "r9"}}.dump(), "application/json", 0},
        {200, json{{"ok", true}}.dump(), "application/json", 0},
        {500, json{{"ok", true}, {"id", "r9"}}.dump(), "application/json", 0},
    };
    auto model = failedModel();
    // Each pass reports again from the failed report state of the pass before. The streamed body
    // names the case that did not fail.
    for (const auto& refusal : refusals) {
        service.reply("POST", "/api/reports", refusal);
        model->reportFailure();
        platform.settle();
        EXPECT_EQ(model->state().reportState, ReportState::of(ReportState::Kind::failed)) << refusal.body;
    }
    // No request in any pass went to a trajectory path.
    for (const auto& r : service.requests()) EXPECT_EQ(r.path, "/api/reports");
}

TEST_F(Reports, UploadLogsSaysHowItWent) {
    writeFile(supportFile("profile.md"), "# Me\n");
    auto model = create();
    // Each case holds the id the service returns (none means a 503), the alert title and the start
    // of its text. "abcdef123456" is shown by its last six characters "123456", while "abc",
    // shorter than six, is shown whole.
    struct Case {
        std::optional<std::string> id;
        std::string title, text;
    } cases[] = {
        {"abcdef123456", "Logs uploaded",
         "Reference 123456. Sent: diagnostics plus the local model's full prompts and outputs from this run \u2014 "
         "those prompts include excerpts of your messages. Logs only ever leave your computer when you choose "
         "this."},
        {"abc", "Logs uploaded", "Reference abc. Sent: diagnostics"},
        {std::nullopt, "Upload failed", "Couldn't reach the server. Try again in a bit."},
    };
    for (const auto& c : cases) {
        platform.alerts.clear();
        // The failure case gets a 503 with an empty body from the report endpoint.
        if (c.id) acceptReports(*c.id);
        else service.reply("POST", "/api/reports", {503, "", "text/plain", 0});
        // uploadLogs() works from a model that is not failed and sends a manual report.
        model->uploadLogs();
        platform.settle();
        ASSERT_EQ(platform.alerts.size(), 1u);
        EXPECT_EQ(platform.alerts[0].first, c.title);
        // rfind(text, 0) == 0 checks that the alert starts with the expected text, so the short
        // cases need not spell out the rest.
        EXPECT_EQ(platform.alerts[0].second.rfind(c.text, 0), 0u) << platform.alerts[0].second;
        EXPECT_EQ(sentReport()["trigger"], "manual");
    }
    // Uploading logs leaves the report state alone, and no model-call log means no upload.
    EXPECT_EQ(model->state().reportState, ReportState::of(ReportState::Kind::idle));
    for (const auto& r : service.requests()) EXPECT_EQ(r.path, "/api/reports");
}

TEST_F(Reports, AReferenceWithSlashesAndDotsStaysOnePathSegment) {
    // The service returns an id made of dots and slashes.
    service.reply("POST", "/api/reports", {200, json{{"ok", true}, {"id", "../x/.."}}.dump(), "application/json", 0});
    log->record("m", "p", std::string("r"), std::nullopt, 1);
    auto model = failedModel();
    model->reportFailure();
    platform.settle();
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The target keeps the encoded form: the slashes become %2F and the dots stay, so "../x/.."
    // cannot climb out of /api/reports/ as separate segments.
    EXPECT_EQ(requests[1].target, "/api/reports/..%2Fx%2F../trajectory");
}

}  // namespace
}  // namespace kf::test
