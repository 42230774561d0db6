// The profile's life cycle as the panel reports it: builds whose model
// stopped answering, what is public and what is not, trying again, approval
// over hand edits, deletion that the service owes, and the link's key without
// a keyring. Against the fake web service over real HTTP on 127.0.0.1.

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "AppFixture.h"
#include "FakeService.h"
#include "model/AnswerCache.h"
#include "model/DistillError.h"
#include "support/Digest.h"
#include "support/Files.h"

namespace kf::test {
namespace {

using Kind = Stage::Kind;
using nlohmann::json;

constexpr double kHour = 3600;
constexpr const char* kProfile = "# Me\nI climb on weekends with Rosa. I work as a nurse in Leeds.\n";
constexpr const char* kRebuilt = "# Me\nI climb on weekends with Rosa. I started learning the cello this spring.\n";
constexpr const char* kEdited = "# Me\nI climb on weekends with Rosa. I work as a nurse in Leeds and York.\n";

FakeService::Reply jsonReply(int status, const json& body) { return {status, body.dump(), "application/json", 0}; }

json created(const std::string& id) {
    return {{"url", "https://example.test/p/" + id}, {"id", id}, {"token", "tok-" + id}};
}

class LifeCycle : public AppFixture {
protected:
    LifeCycle() {
        settings.serviceURL = service.baseURL();
        // The first publish's question is answered in its own test.
        platform.prefs.setDate("publishConsent", platform.clock);
    }

    // A published profile (id p1) built `age` seconds ago, whose service
    // copy is `publishedText`.
    void storePublished(const std::string& text, const std::string& publishedText = kProfile,
                        UpdateMode mode = UpdateMode::automatic, double age = 0) {
        writeFile(supportFile("profile.md"), text);
        platform.prefs.setString("publishedURL", "https://example.test/p/p1");
        platform.prefs.setString("profileID", "p1");
        platform.prefs.setString("updateMode", rawValue(mode));
        platform.prefs.setDate("lastBuilt", platform.clock - age);
        platform.keyring.secrets["writeToken"] = "tok-p1";
        writeFile(supportFile("published.json"),
                  json{{"digest", Digest::hex(publishedText)}, {"time", platform.clock - 7 * kHour}}.dump());
    }

    // A model that has run its first tick.
    std::shared_ptr<AppModel> started() {
        auto model = create();
        platform.settle();
        return model;
    }

    FakeService service;
};

Error modelStopped() { return DistillError::makeModelStopped(11, 16); }

TEST_F(LifeCycle, AVisibleBuildWhoseModelStoppedFailsAndKeepsWhatThereWas) {
    storePublished(kProfile, kProfile, UpdateMode::manual);
    writeFile(supportFile("pending.md"), kRebuilt);
    auto model = started();
    ASSERT_EQ(model->state().stage, stage(Kind::updatePending));

    builds.push_back(returning(modelStopped()));
    model->start();
    platform.settle();
    const AppState& s = model->state();
    EXPECT_EQ(s.stage, Stage::failed("The local model stopped answering during the build (11 of 16 conversations "
                                     "unread). Your previous profile is kept."));
    EXPECT_EQ(s.profile, kProfile);
    EXPECT_EQ(s.pendingProfile, kRebuilt);
    EXPECT_EQ(readFile(supportFile("profile.md")), kProfile);
    EXPECT_EQ(readFile(supportFile("pending.md")), kRebuilt);
    EXPECT_EQ(platform.prefs.date("lastBuilt"), platform.clock);

    // Trying again after a failed build builds again; a success replaces both.
    builds.push_back(returning(std::string(kEdited)));
    model->retry();
    platform.settle();
    EXPECT_EQ(buildsRun, 2);
    EXPECT_EQ(s.stage, stage(Kind::ready));
    EXPECT_EQ(s.profile, kEdited);
    EXPECT_FALSE(s.pendingProfile);
    EXPECT_FALSE(fileExists("pending.md"));
}

TEST_F(LifeCycle, AFailedBuildCanBeLeftForTheProfileWithoutBuilding) {
    storePublished(kProfile);
    auto model = started();
    builds.push_back(returning(modelStopped()));
    model->start();
    platform.settle();
    ASSERT_TRUE(model->state().stage.is(Kind::failed));
    model->dismissFailure();
    EXPECT_EQ(model->state().stage, stage(Kind::live));
    EXPECT_EQ(buildsRun, 1);
}

TEST_F(LifeCycle, AFirstBuildWhoseModelStoppedLeavesNoProfile) {
    builds.push_back(returning(modelStopped()));
    auto model = started();
    EXPECT_TRUE(model->state().stage.is(Kind::failed));
    EXPECT_EQ(model->state().profile, "");
    EXPECT_FALSE(fileExists("profile.md"));
}

TEST_F(LifeCycle, ABackgroundBuildWhoseModelStoppedChangesNothingAndIsTriedAtTheNextTick) {
    storePublished(kProfile, kProfile, UpdateMode::automatic, 7 * kHour);
    builds.push_back(returning(modelStopped()));
    auto model = started();
    EXPECT_EQ(buildsRun, 1);
    EXPECT_EQ(model->state().stage, stage(Kind::live));
    EXPECT_EQ(model->state().profile, kProfile);
    EXPECT_TRUE(service.requests().empty());

    builds.push_back(returning(std::string(kProfile)));
    platform.advance(1800);
    platform.settle();
    EXPECT_EQ(buildsRun, 2);
}

TEST_F(LifeCycle, AProfileWrittenFromNotesSaysSo) {
    builds.push_back(returning(Distillation{kProfile, {}, true}));
    auto model = started();
    EXPECT_EQ(model->state().stage, stage(Kind::ready));
    EXPECT_TRUE(model->state().composedFromNotes);

    builds.push_back(returning(std::string(kRebuilt)));
    model->start();
    platform.settle();
    EXPECT_FALSE(model->state().composedFromNotes);
}

TEST_F(LifeCycle, ThePanelKnowsWhetherTheServiceHoldsTheTextOnScreen) {
    service.reply("PUT", "/api/profiles/p1", {200, "{}", "application/json", 0});
    storePublished(kProfile, kProfile, UpdateMode::manual);
    auto model = started();
    EXPECT_EQ(model->state().stage, stage(Kind::live));
    EXPECT_TRUE(model->state().publicTextCurrent);

    // A hand edit in manual mode stays here, and the panel says so, also
    // after a restart.
    model->editProfile(kEdited);
    model->saveProfileEdits();
    platform.settle();
    EXPECT_FALSE(model->state().publicTextCurrent);
    EXPECT_TRUE(service.requests().empty());
    model.reset();
    model = started();
    EXPECT_EQ(model->state().stage, stage(Kind::live));
    EXPECT_FALSE(model->state().publicTextCurrent);

    model->publish();
    platform.settle();
    EXPECT_TRUE(model->state().publicTextCurrent);
    EXPECT_EQ(json::parse(readFile(supportFile("published.json")))["digest"], Digest::hex(kEdited));
}

TEST_F(LifeCycle, ARestartThatFindsAnUnpublishedRebuildSaysItIsNotPublished) {
    storePublished(kRebuilt, kProfile);
    auto model = started();
    EXPECT_EQ(model->state().stage, stage(Kind::live));
    EXPECT_FALSE(model->state().publicTextCurrent);
}

TEST_F(LifeCycle, TryingAgainAfterAFailedUploadSendsExactlyOnePut) {
    service.reply("PUT", "/api/profiles/p1", {502, "bad gateway", "text/plain", 0});
    storePublished(kEdited, kProfile);
    auto model = started();
    model->publish();
    platform.settle();
    EXPECT_EQ(model->state().stage,
              Stage::failed("The service had a problem (502); your profile is safe on this computer.",
                            Stage::Failure::upload));
    EXPECT_FALSE(model->state().publicTextCurrent);

    service.reply("PUT", "/api/profiles/p1", {200, "{}", "application/json", 0});
    model->retry();
    platform.settle();
    EXPECT_EQ(service.count("PUT", "/api/profiles/p1"), 2u);
    EXPECT_EQ(service.requests().size(), 2u);
    EXPECT_EQ(buildsRun, 0);
    EXPECT_EQ(model->state().stage, stage(Kind::live));
    EXPECT_TRUE(model->state().publicTextCurrent);
}

TEST_F(LifeCycle, ServiceRefusalsSayWhatTheServiceAnswered) {
    struct Case {
        int status;
        std::string body;
        std::string message;
    } cases[] = {
        {413, "", "Your profile is larger than the service accepts (1 KB)."},
        {429, "", "The service is busy; Keelfold will try again."},
        {503, "", "The service had a problem (503); your profile is safe on this computer."},
        {403, "", "The service no longer accepts this link's key."},
        {422, R"({"error":"a table has more than 64 columns"})",
         "The service can't show this profile: a table has more than 64 columns."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        platform.prefs.values.clear();
        platform.prefs.setDate("publishConsent", platform.clock);
        writeFile(supportFile("profile.md"), kProfile);
        service.reply("POST", "/api/profiles", {c.status, c.body, "application/json", 0});
        auto model = started();
        model->publish();
        platform.settle();
        EXPECT_EQ(model->state().stage, Stage::failed(c.message, Stage::Failure::upload));
    }
}

TEST_F(LifeCycle, ABusyServiceIsAskedAgainOnItsOwn) {
    service.reply("POST", "/api/profiles", {429, "", "text/plain", 0});
    writeFile(supportFile("profile.md"), kProfile);
    auto model = started();
    model->publish();
    platform.settle();
    ASSERT_TRUE(model->state().stage.is(Kind::failed));

    service.reply("POST", "/api/profiles", jsonReply(200, created("p7")));
    platform.advance(60);
    platform.settle();
    EXPECT_EQ(service.count("POST", "/api/profiles"), 2u);
    EXPECT_EQ(model->state().stage, stage(Kind::live));
    EXPECT_TRUE(platform.opened.empty());   // not a click of the user's
}

TEST_F(LifeCycle, TheFirstPublishAsksOnceThatTheLinkIsPublic) {
    platform.prefs.remove("publishConsent");
    service.reply("POST", "/api/profiles", jsonReply(200, created("p9")));
    service.reply("PUT", "/api/profiles/p9", {200, "{}", "application/json", 0});
    writeFile(supportFile("profile.md"), kProfile);
    auto model = started();

    model->lgtm();
    ASSERT_EQ(platform.questions.size(), 1u);
    EXPECT_EQ(platform.questions[0].text.rfind("Anyone with the link can read this profile", 0), 0u);
    platform.answer(false);
    platform.settle();
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(model->state().stage, stage(Kind::ready));

    model->lgtm();
    platform.answer(true);
    platform.settle();
    EXPECT_EQ(service.count("POST", "/api/profiles"), 1u);
    EXPECT_EQ(model->state().stage, stage(Kind::live));

    model->editProfile(kEdited);
    model->lgtm();
    platform.settle();
    EXPECT_EQ(platform.questions.size(), 2u);
    EXPECT_EQ(service.count("PUT", "/api/profiles/p9"), 1u);
}

TEST_F(LifeCycle, ApprovingAnUpdateOverHandEditsAsksFirst) {
    service.reply("PUT", "/api/profiles/p1", {200, "{}", "application/json", 0});
    storePublished(kProfile, kProfile, UpdateMode::manual);
    auto model = started();
    model->editProfile(kEdited);

    builds.push_back(returning(std::string(kRebuilt)));
    platform.advance(7 * kHour);
    platform.settle();
    ASSERT_EQ(model->state().stage, stage(Kind::updatePending));

    model->lgtm();
    ASSERT_EQ(platform.questions.size(), 1u);
    EXPECT_EQ(platform.questions[0].text,
              "You edited your profile since this update was built. Replace your edits?");
    EXPECT_FALSE(platform.questions[0].acceptIsDefault);
    platform.answer(false);
    platform.settle();
    EXPECT_EQ(model->state().profile, kEdited);
    EXPECT_EQ(readFile(supportFile("profile.md")), kEdited);
    EXPECT_EQ(model->state().stage, stage(Kind::updatePending));
    EXPECT_TRUE(service.requests().empty());

    model->lgtm();
    platform.answer(true);
    platform.settle();
    EXPECT_EQ(model->state().profile, kRebuilt);
    EXPECT_EQ(model->state().stage, stage(Kind::live));
    EXPECT_EQ(service.count("PUT", "/api/profiles/p1"), 1u);

    // An update over a profile nobody edited is approved without a question.
    builds.push_back(returning(std::string(kProfile)));
    messagesArrive();
    platform.advance(7 * kHour);
    platform.settle();
    ASSERT_EQ(model->state().stage, stage(Kind::updatePending));
    model->lgtm();
    platform.settle();
    EXPECT_EQ(platform.questions.size(), 2u);
    EXPECT_EQ(model->state().profile, kProfile);
}

TEST_F(LifeCycle, DeletionRemovesEveryLocalTraceAndBuildsNothingOnItsOwn) {
    service.reply("DELETE", "/api/profiles/p1", {200, "{}", "application/json", 0});
    storePublished(kProfile, kProfile, UpdateMode::manual);
    writeFile(supportFile("pending.md"), kRebuilt);
    for (const char* name : {"trajectory.jsonl", "trajectory.prev.jsonl", "harness.log", "harness.prev.log"})
        writeFile(supportFile(name), "excerpts of messages");
    // Answers of the model, and what the last build read.
    AnswerCache(settings.supportDir).store(AnswerCache::key("h", "m", "d", std::nullopt, "excerpt"), "a fact");
    ASSERT_TRUE(fileExists("answers"));
    writeFile(supportFile("source.json"), "{}");
    auto model = started();
    model->deleteProfile();
    platform.settle();

    for (const char* name : {"profile.md", "pending.md", "published.json", "trajectory.jsonl",
                             "trajectory.prev.jsonl", "harness.log", "harness.prev.log", "secret-deletionPending",
                             "answers", "source.json"})
        EXPECT_FALSE(fileExists(name)) << name;
    EXPECT_EQ(service.count("DELETE", "/api/profiles/p1"), 1u);
    EXPECT_EQ(service.requests()[0].header("Authorization"), "Bearer tok-p1");
    EXPECT_EQ(model->state().stage, stage(Kind::deleted));
    EXPECT_FALSE(model->state().deletionOwed);
    EXPECT_FALSE(platform.keyring.token());
    EXPECT_FALSE(platform.keyring.secrets.count("deletionPending"));

    // Not after a tick, nor after a restart: the user asks for a new one.
    platform.advance(8 * kHour);
    model.reset();
    model = started();
    EXPECT_EQ(model->state().stage, stage(Kind::deleted));
    EXPECT_EQ(buildsRun, 0);

    builds.push_back(returning(std::string(kRebuilt)));
    model->buildNew();
    platform.settle();
    EXPECT_EQ(model->state().stage, stage(Kind::ready));
    EXPECT_EQ(buildsRun, 1);
}

TEST_F(LifeCycle, ADeletionTheServiceMissedIsAskedAgainUntilItAnswers) {
    service.reply("DELETE", "/api/profiles/p1", {503, "down", "text/plain", 0});
    storePublished(kProfile);
    auto model = started();
    model->deleteProfile();
    platform.settle();
    EXPECT_TRUE(model->state().deletionOwed);
    EXPECT_EQ(json::parse(platform.keyring.secrets.at("deletionPending")), (json{{"id", "p1"}, {"token", "tok-p1"}}));

    platform.advance(1800);   // a tick asks again
    platform.settle();
    EXPECT_EQ(service.count("DELETE", "/api/profiles/p1"), 2u);
    EXPECT_TRUE(model->state().deletionOwed);

    // After a restart the service has taken the page down by then: 404 settles it.
    service.reply("DELETE", "/api/profiles/p1", {404, "{}", "application/json", 0});
    model.reset();
    model = started();
    EXPECT_EQ(service.count("DELETE", "/api/profiles/p1"), 3u);
    EXPECT_EQ(service.requests().back().header("Authorization"), "Bearer tok-p1");
    EXPECT_FALSE(model->state().deletionOwed);
    EXPECT_FALSE(platform.keyring.secrets.count("deletionPending"));
    platform.advance(1800);
    platform.settle();
    EXPECT_EQ(service.count("DELETE", "/api/profiles/p1"), 3u);
}

TEST_F(LifeCycle, WithoutAKeyringTheKeyIsKeptInAPrivateFileAndTheSameLinkIsUpdated) {
    platform.keyring.unavailable = true;
    service.reply("POST", "/api/profiles", jsonReply(200, created("p5")));
    service.reply("PUT", "/api/profiles/p5", {200, "{}", "application/json", 0});
    writeFile(supportFile("profile.md"), kProfile);
    platform.prefs.setDate("lastBuilt", platform.clock);
    auto model = started();
    model->publish();
    platform.settle();
    ASSERT_EQ(model->state().stage, stage(Kind::live));
    const std::string file = supportFile("secret-writeToken");
    EXPECT_EQ(readFile(file), "tok-p5");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(model->state().notice);
    EXPECT_NE(model->state().notice->find(file), std::string::npos);

    // The next start updates the same page, and says nothing more about the file.
    model.reset();
    model = started();
    EXPECT_FALSE(model->state().notice);
    model->editProfile(kEdited);
    model->publish();
    platform.settle();
    EXPECT_EQ(service.count("POST", "/api/profiles"), 1u);
    EXPECT_EQ(service.count("PUT", "/api/profiles/p5"), 1u);
    EXPECT_EQ(service.requests().back().header("Authorization"), "Bearer tok-p5");

    // A keyring that answers later takes the key, and the file goes.
    platform.keyring.unavailable = false;
    model.reset();
    model = started();
    EXPECT_EQ(platform.keyring.token(), "tok-p5");
    EXPECT_FALSE(Files::exists(file));
}

TEST_F(LifeCycle, ALinkWithoutItsKeyIsReplacedOnlyWhenTheUserSaysSo) {
    service.reply("POST", "/api/profiles", jsonReply(200, created("p2")));
    storePublished(kEdited, kProfile);
    platform.keyring.secrets.clear();
    auto model = started();

    model->publish();
    ASSERT_EQ(platform.questions.size(), 1u);
    platform.answer(false);
    platform.settle();
    EXPECT_TRUE(service.requests().empty());

    model->publish();
    platform.answer(true);
    platform.settle();
    EXPECT_EQ(service.count("POST", "/api/profiles"), 1u);
    EXPECT_EQ(model->state().publishedURL, "https://example.test/p/p2");
    EXPECT_EQ(platform.keyring.token(), "tok-p2");
}

TEST_F(LifeCycle, AKeyTheServiceRefusesIsReplacedOnlyWhenTheUserSaysSo) {
    service.reply("PUT", "/api/profiles/p1", {401, "", "text/plain", 0});
    service.reply("POST", "/api/profiles", jsonReply(200, created("p3")));
    storePublished(kEdited, kProfile);
    auto model = started();
    model->publish();
    platform.settle();
    ASSERT_EQ(platform.questions.size(), 1u);
    EXPECT_EQ(service.count("POST", "/api/profiles"), 0u);
    platform.answer(true);
    platform.settle();
    EXPECT_EQ(service.count("POST", "/api/profiles"), 1u);
    EXPECT_EQ(model->state().stage, stage(Kind::live));
    EXPECT_EQ(model->state().publishedURL, "https://example.test/p/p3");
}

TEST(ShownMessage, LeavesOutTheProgramsLabels) {
    struct Case {
        std::string description;
        std::string shown;
    } cases[] = {
        {"Distillation failed: harness error: Error: the local model returned no usable facts",
         "Distillation failed: the local model returned no usable facts"},
        {"Distillation failed: harness error: boom", "Distillation failed: boom"},
        {"Distillation failed: harness error: TypeError: x is not a function",
         "Distillation failed: TypeError: x is not a function"},
        {"Distillation failed: couldn't start the Ollama server", "Distillation failed: couldn't start the Ollama server"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AppModel::shownMessage(Error{Error::Kind::distill, 0, c.description}), c.shown);
}

}  // namespace
}  // namespace kf::test
