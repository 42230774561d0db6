// The profile's life cycle as the panel reports it: builds whose model
// stopped answering, what is public and what is not, trying again, approval
// over hand edits, deletion that the service owes, and the link's key without
// a keyring. Against the fake web service over real HTTP on 127.0.0.1.

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "AppFixture.h"
#include "FakeService.h"
#include "model/AnswerCache.h"
#include "model/DistillError.h"
#include "support/Digest.h"
#include "support/Files.h"
#include "testsupport/MessagesFixture.h"

namespace kf::test {
namespace {

using Kind = Stage::Kind;
using nlohmann::json;

// Time in these tests is counted in seconds, the unit that platform.advance and the lastBuilt
// offset take, so 7 * kHour is 25200 s.
constexpr double kHour = 3600;
// The three texts share their first sentence and differ only in the second one, so each test can
// tell from the state or the files which text won: a rebuild, a hand edit or the original.
constexpr const char* kProfile = "# Me\nI climb on weekends with Rosa. I work as a nurse in Leeds.\n";
constexpr const char* kRebuilt = "# Me\nI climb on weekends with Rosa. I started learning the cello this spring.\n";
constexpr const char* kEdited = "# Me\nI climb on weekends with Rosa. I work as a nurse in Leeds and York.\n";

// Wraps a JSON body as a FakeService reply with content type application/json; the last field is
// 0, as in every other reply in this file.
FakeService::Reply jsonReply(int status, const json& body) { return {status, body.dump(), "application/json", 0}; }

// Body of a successful create: the url, id and token all come from the one id, so "p7" gives token
// "tok-p7" and a URL ending in "/p/p7". Later assertions compare publishedURL and the keyring
// token against exactly these.
json created(const std::string& id) {
    return {{"url", "https://example.test/p/" + id}, {"id", id}, {"token", "tok-" + id}};
}

// Fixture with a fake service on loopback; each test builds its stored state first and then starts
// a model with started().
class LifeCycle : public AppFixture {
protected:
    // The service member is constructed before this body runs, so baseURL() is already valid here;
    // every request the model makes therefore goes to the fake.
    LifeCycle() {
        settings.serviceURL = service.baseURL();
        // The first publish's question is answered in its own test.
        platform.prefs.setDate("publishConsent", platform.clock);
    }

    // A published profile (id p1) built `age` seconds ago, whose service
    // copy is `publishedText`.
    void storePublished(const std::string& text, const std::string& publishedText = kProfile,
                        UpdateMode mode = UpdateMode::automatic, double age = 0) {
        // Writes a profile that looks published: profileID and publishedURL in prefs, the token in
        // the keyring, and published.json with the digest of publishedText. When text differs from
        // publishedText, the model finds a digest mismatch at start and is expected to report
        // publicTextCurrent false.
        writeFile(supportFile("profile.md"), text);
        platform.prefs.setString("publishedURL", "https://example.test/p/p1");
        platform.prefs.setString("profileID", "p1");
        platform.prefs.setString("updateMode", rawValue(mode));
        // With age 7 * kHour, lastBuilt lies seven hours back, which makes the first tick start a
        // background build, as the automatic-mode test shows.
        platform.prefs.setDate("lastBuilt", platform.clock - age);
        platform.keyring.secrets["writeToken"] = "tok-p1";
        // Only the digest is compared with the profile on disk; the time is set seven hours before
        // the clock.
        writeFile(supportFile("published.json"),
                  json{{"digest", Digest::hex(publishedText)}, {"time", platform.clock - 7 * kHour}}.dump());
    }

    // A model that has run its first tick.
    std::shared_ptr<AppModel> started() {
        // Any build queued in builds before this call is consumed by the first tick, because
        // settle runs that tick's work before assertions look at the state.
        auto model = create();
        platform.settle();
        return model;
    }

    // Declared as a member so the constructor can read its baseURL; each test registers its
    // replies per method and path before acting.
    FakeService service;
};

// The two counts show up in the failure text as "11 of 16 excerpts of your messages unread".
Error modelStopped() { return DistillError::makeModelStopped(11, 16); }

// Manual mode plus a pending.md on disk makes the model start in updatePending, and the failed
// build must leave both files and both state fields as they were.
TEST_F(LifeCycle, AVisibleBuildWhoseModelStoppedFailsAndKeepsWhatThereWas) {
    storePublished(kProfile, kProfile, UpdateMode::manual);
    writeFile(supportFile("pending.md"), kRebuilt);
    auto model = started();
    ASSERT_EQ(model->state().stage, stage(Kind::updatePending));

    builds.push_back(returning(modelStopped()));
    model->start();
    platform.settle();
    const AppState& s = model->state();
    EXPECT_EQ(s.stage, Stage::failed("The local model stopped answering during the build (11 of 16 excerpts of your "
                                     "messages unread). Your previous profile is kept."));
    EXPECT_EQ(s.profile, kProfile);
    EXPECT_EQ(s.pendingProfile, kRebuilt);
    EXPECT_EQ(readFile(supportFile("profile.md")), kProfile);
    EXPECT_EQ(readFile(supportFile("pending.md")), kRebuilt);
    // A failed build still stamps lastBuilt with the current clock.
    EXPECT_EQ(platform.prefs.date("lastBuilt"), platform.clock);

    // Trying again after a failed build builds again; a success replaces both.
    builds.push_back(returning(std::string(kEdited)));
    // retry runs a fresh build, so buildsRun reaches 2; its success replaces the profile and also
    // clears the held update and its file.
    model->retry();
    platform.settle();
    EXPECT_EQ(buildsRun, 2);
    EXPECT_EQ(s.stage, stage(Kind::ready));
    EXPECT_EQ(s.profile, kEdited);
    EXPECT_FALSE(s.pendingProfile);
    EXPECT_FALSE(fileExists("pending.md"));
}

// Leaving a failure through dismissFailure goes back to live without consuming another queued
// build, so buildsRun stays at 1.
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
    // Queued before started(), so the first tick uses it; with no earlier profile, the failure
    // leaves an empty profile and profile.md is never created.
    builds.push_back(returning(modelStopped()));
    auto model = started();
    EXPECT_TRUE(model->state().stage.is(Kind::failed));
    EXPECT_EQ(model->state().profile, "");
    EXPECT_FALSE(fileExists("profile.md"));
}

TEST_F(LifeCycle, ABackgroundBuildWhoseModelStoppedChangesNothingAndIsTriedAtTheNextTick) {
    // A profile built seven hours ago in automatic mode is rebuilt at the first tick. That build
    // fails, yet the stage stays live, the profile stays the same and nothing is sent to the
    // service.
    storePublished(kProfile, kProfile, UpdateMode::automatic, 7 * kHour);
    builds.push_back(returning(modelStopped()));
    auto model = started();
    EXPECT_EQ(buildsRun, 1);
    EXPECT_EQ(model->state().stage, stage(Kind::live));
    EXPECT_EQ(model->state().profile, kProfile);
    EXPECT_TRUE(service.requests().empty());

    builds.push_back(returning(std::string(kProfile)));
    // Half an hour later the next tick tries again and takes the second queued build.
    platform.advance(1800);
    platform.settle();
    EXPECT_EQ(buildsRun, 2);
}

TEST_F(LifeCycle, AProfileWrittenFromNotesSaysSo) {
    // The third field of Distillation set to true marks a profile written from notes; the next
    // build, a plain string, clears the flag again.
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
    // Registered up front, so the publish at the end succeeds; until then the test also checks
    // that the hand edit sends nothing.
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
    // The saved edit no longer matches the digest in published.json, and manual mode keeps it
    // local, so no request is made.
    EXPECT_FALSE(model->state().publicTextCurrent);
    EXPECT_TRUE(service.requests().empty());
    // Dropping and recreating the model shows that the flag is worked out again from the files on
    // disk, not carried in memory.
    model.reset();
    model = started();
    EXPECT_EQ(model->state().stage, stage(Kind::live));
    EXPECT_FALSE(model->state().publicTextCurrent);

    model->publish();
    platform.settle();
    EXPECT_TRUE(model->state().publicTextCurrent);
    // A successful publish rewrites published.json with the digest of the text that was sent,
    // which is what keeps the flag true after the next restart.
    EXPECT_EQ(json::parse(readFile(supportFile("published.json")))["digest"], Digest::hex(kEdited));
}

TEST_F(LifeCycle, ARestartThatFindsAnUnpublishedRebuildSaysItIsNotPublished) {
    // The profile on disk is the rebuilt text while published.json holds the digest of kProfile,
    // so the digests differ.
    storePublished(kRebuilt, kProfile);
    auto model = started();
    EXPECT_EQ(model->state().stage, stage(Kind::live));
    EXPECT_FALSE(model->state().publicTextCurrent);
}

TEST_F(LifeCycle, WithoutARecordOfWhatWasSentThePageIsNotClaimedCurrent) {
    storePublished(kProfile);
    // With no record of what was sent there is nothing to compare, and the page is reported as not
    // current rather than current.
    ASSERT_TRUE(Files::remove(supportFile("published.json")));
    auto model = started();
    EXPECT_EQ(model->state().stage, stage(Kind::live));
    EXPECT_FALSE(model->state().publicTextCurrent);
}

TEST_F(LifeCycle, TryingAgainAfterAFailedUploadSendsExactlyOnePut) {
    // A 502 on the update ends in a failure of kind upload that still says the profile is kept
    // locally.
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
    // The reply is switched to 200 first; retry then repeats only the upload. Exactly two requests
    // in all and zero builds show that it neither rebuilds nor sends anything else.
    model->retry();
    platform.settle();
    EXPECT_EQ(service.count("PUT", "/api/profiles/p1"), 2u);
    EXPECT_EQ(service.requests().size(), 2u);
    EXPECT_EQ(buildsRun, 0);
    EXPECT_EQ(model->state().stage, stage(Kind::live));
    EXPECT_TRUE(model->state().publicTextCurrent);
}

TEST_F(LifeCycle, ServiceRefusalsSayWhatTheServiceAnswered) {
    // Each case pairs a status and body with the exact message shown; failure defaults to upload,
    // and only the size case sets tooLarge.
    struct Case {
        int status;
        std::string body;
        std::string message;
        Stage::Failure failure = Stage::Failure::upload;
    } cases[] = {
        // The size is what was sent, not the service's limit; sending it again cannot help.
        {413, "", "Your profile (1 KB as sent) is more than the service accepts; shorten it, then publish again.",
         Stage::Failure::tooLarge},
        {429, "", "The service is busy; Keelfold will try again."},
        {503, "", "The service had a problem (503); your profile is safe on this computer."},
        {507, R"({"error":"the service is out of space; try again later"})",
         "The service is out of space; your profile is safe on this computer."},
        {403, "", "The service no longer accepts this link's key."},
        {422, R"({"error":"a table has more than 64 columns"})",
         "The service can't show this profile: a table has more than 64 columns."},
    };
    // Each case clears prefs and gives consent again, so no profileID is stored and publish makes
    // a first POST rather than a PUT. SCOPED_TRACE tags any failure with the status.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        platform.prefs.values.clear();
        platform.prefs.setDate("publishConsent", platform.clock);
        writeFile(supportFile("profile.md"), kProfile);
        service.reply("POST", "/api/profiles", {c.status, c.body, "application/json", 0});
        // A new model for each case, so the failure stage from one case cannot carry over into the
        // next.
        auto model = started();
        model->publish();
        platform.settle();
        EXPECT_EQ(model->state().stage, Stage::failed(c.message, c.failure));
    }
}

TEST_F(LifeCycle, ABusyServiceIsAskedAgainOnItsOwn) {
    // A 429 on the first publish is expected to be asked again by a timer, with no second call
    // from the test.
    service.reply("POST", "/api/profiles", {429, "", "text/plain", 0});
    writeFile(supportFile("profile.md"), kProfile);
    auto model = started();
    model->publish();
    platform.settle();
    ASSERT_TRUE(model->state().stage.is(Kind::failed));

    service.reply("POST", "/api/profiles", jsonReply(200, created("p7")));
    // Sixty seconds on, with a 200 and a created body registered, the second POST makes the
    // profile live.
    platform.advance(60);
    platform.settle();
    EXPECT_EQ(service.count("POST", "/api/profiles"), 2u);
    EXPECT_EQ(model->state().stage, stage(Kind::live));
    EXPECT_TRUE(platform.opened.empty());   // not a click of the user's
}

TEST_F(LifeCycle, TheFirstPublishAsksOnceThatTheLinkIsPublic) {
    // Consent is removed here so that this test sees the question the fixture otherwise answers in
    // advance.
    platform.prefs.remove("publishConsent");
    service.reply("POST", "/api/profiles", jsonReply(200, created("p9")));
    service.reply("PUT", "/api/profiles/p9", {200, "{}", "application/json", 0});
    writeFile(supportFile("profile.md"), kProfile);
    auto model = started();

    model->lgtm();
    ASSERT_EQ(platform.questions.size(), 1u);
    // rfind with position 0 only matches at the very start, so this checks that the question text
    // begins with the given sentence.
    EXPECT_EQ(platform.questions[0].text.rfind("Anyone with the link can read this profile", 0), 0u);
    // Declining sends nothing and leaves the profile at ready, waiting for approval.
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

TEST_F(LifeCycle, ApprovingAnUpdateKeepsTheHandEdits) {
    service.reply("PUT", "/api/profiles/p1", {200, "{}", "application/json", 0});
    // Manual mode, so a rebuild is held as updatePending instead of being published on its own.
    storePublished(kProfile, kProfile, UpdateMode::manual);
    auto model = started();
    model->editProfile(kEdited);

    builds.push_back(returning(std::string(kRebuilt)));
    // Seven hours make the profile due, and the tick runs the queued rebuild after the hand edit
    // already made in memory.
    platform.advance(7 * kHour);
    platform.settle();
    ASSERT_EQ(model->state().stage, stage(Kind::updatePending));

    // Nothing to ask: the rewritten sentence replaces the old one in the update too.
    model->lgtm();
    platform.settle();
    EXPECT_TRUE(platform.questions.empty());
    // The merged profile keeps the rebuilt second sentence and adds the hand-edited work sentence
    // on a line of its own after it.
    EXPECT_EQ(model->state().profile,
              "# Me\nI climb on weekends with Rosa. I started learning the cello this spring.\n"
              "I work as a nurse in Leeds and York.\n");
    EXPECT_EQ(model->state().stage, stage(Kind::live));
    // The PUT body carries exactly the merged text that the state shows.
    EXPECT_EQ(json::parse(service.requests().back().body)["profile"], model->state().profile);
}

TEST_F(LifeCycle, TheUsersEditsAreInEveryLaterProfileAndPublishedText) {
    service.reply("PUT", "/api/profiles/p1", {200, "{}", "application/json", 0});
    storePublished(kProfile);
    auto model = started();
    // One sentence deleted, one of the user's own added.
    const std::string edited = "# Me\nI climb on weekends with Rosa.\n- I restore old bikes.\n";
    // The edit drops the work sentence and adds a bullet; once foldEdits has run, the dropped
    // sentence is kept as one struck claim and the bullet as a pinned one.
    model->editProfile(edited);
    model->saveProfileEdits();
    model->foldEdits();   // the review window closes
    platform.settle();
    EXPECT_EQ(json::parse(service.requests().back().body)["profile"], edited);
    ASSERT_EQ(model->state().userClaims.struck.size(), 1u);
    EXPECT_TRUE(model->state().userClaims.isPinned("I restore old bikes."));

    // Reads the profile field from the body of the most recent request, which is the latest
    // upload.
    auto publishedText = [&] { return json::parse(service.requests().back().body)["profile"].get<std::string>(); };
    const std::string rebuilt =
        "# Me\nI climb on weekends with Rosa. Alex worked as a nurse in Leeds for years. "
        "I started learning the cello this spring.\n";
    // Auto mode: the rebuild is published at once, with the user's say.
    builds.push_back(returning(rebuilt));
    platform.advance(7 * kHour);
    platform.settle();
    // The rebuild brings back a sentence about nursing, which is left out because it matches the
    // struck claim, and the pinned bullet is added at the end.
    const std::string expected =
        "# Me\nI climb on weekends with Rosa. I started learning the cello this spring.\n- I restore old bikes.\n";
    EXPECT_EQ(model->state().profile, expected);
    EXPECT_EQ(publishedText(), expected);

    // Manual mode: the update held for approval has it too, and so does what is published.
    model->setMode(UpdateMode::manual);
    builds.push_back(returning(rebuilt + "You run marathons now.\n"));
    messagesArrive();
    platform.advance(7 * kHour);
    platform.settle();
    ASSERT_EQ(model->state().stage, stage(Kind::updatePending));
    EXPECT_EQ(model->state().pendingProfile, expected.substr(0, expected.size() - 23) + "You run marathons now.\n" +
                                                 "- I restore old bikes.\n");
    model->lgtm();
    platform.settle();
    EXPECT_EQ(publishedText(), model->state().profile);
    // The struck claim stays out of the approved and published text, and the pinned bullet stays
    // in.
    EXPECT_EQ(publishedText().find("nurse"), std::string::npos);
    EXPECT_NE(publishedText().find("- I restore old bikes."), std::string::npos);
}

TEST_F(LifeCycle, ARemovedClaimStaysOutUntilItIsRestored) {
    const std::string profile = "# Me\n\n## Interests\n\n- You climb on weekends with Rosa.\n- You cook curries.\n";
    storePublished(profile, profile);
    auto model = started();
    // Striking removes the bullet from the profile and writes it to disk at once, with no settle,
    // and remembers the heading it sat under.
    model->strikeClaim("You climb on weekends with Rosa.");
    EXPECT_EQ(model->state().profile, "# Me\n\n## Interests\n\n- You cook curries.\n");
    EXPECT_EQ(readFile(supportFile("profile.md")), model->state().profile);
    ASSERT_EQ(model->state().userClaims.struck.size(), 1u);
    EXPECT_EQ(model->state().userClaims.struck[0].section, "Interests");
    struct stat st {};
    ASSERT_EQ(::stat(supportFile("claims.json").c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits, so 0600 means only the owner can read and
    // write claims.json.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The rebuild adds a reworded sentence about the same climbing; the assertion by name checks
    // that the struck claim filters it out as well.
    builds.push_back(returning(profile + "- Alex climbed with Rosa most weekends.\n"));
    model->start();
    platform.settle();
    EXPECT_EQ(model->state().profile.find("Rosa"), std::string::npos);

    // Deleting the profile keeps the list; the user may forget it there.
    model->deleteProfile();
    EXPECT_EQ(model->state().userClaims.struck.size(), 1u);
    builds.push_back(returning(profile));
    // After deletion, a new build still applies the struck list, because deleting the profile did
    // not clear it.
    model->buildNew();
    platform.settle();
    EXPECT_EQ(model->state().profile.find("Rosa"), std::string::npos);

    // Restoring entry 0 empties the list and puts the bullet back; forgetStruckClaims then removes
    // the file as well.
    model->restoreClaim(0);
    EXPECT_TRUE(model->state().userClaims.struck.empty());
    EXPECT_NE(model->state().profile.find("- You climb on weekends with Rosa."), std::string::npos);
    model->forgetStruckClaims();
    EXPECT_FALSE(fileExists("claims.json"));
}

TEST_F(LifeCycle, TheMessagesBehindAClaimAreReadFromTheDatabase) {
    // Noon UTC on 2019-03-04 and 2019-05-01, as the database stores them (seconds from 2001).
    const long long march = 1551700800 - 978307200, may = 1556712000 - 978307200;
    ::unlink(settings.databasePath.c_str());
    // Three messages in one chat: the first sent by the user with handle_id 0, the other two
    // received through handle 1.
    writeMessagesDB(settings.databasePath,
                    "INSERT INTO chat (ROWID, chat_identifier) VALUES (1, '+15550001111');"
                    "INSERT INTO handle (ROWID, id) VALUES (1, '+15550001111');"
                    "INSERT INTO message (ROWID, text, date, is_from_me, handle_id) VALUES"
                    " (1, 'I joined the rowing club!', " + std::to_string(march) + ", 1, 0),"
                    " (2, 'congrats!!', " + std::to_string(march + 60) + ", 0, 1),"
                    " (3, 'see you at the match', " + std::to_string(may) + ", 0, 1);"
                    "INSERT INTO chat_message_join (chat_id, message_id) VALUES (1, 1), (1, 2), (1, 3);");
    storePublished(kProfile);
    auto model = started();

    // The source names a date window and one quoted line; with that line named, the excerpt holds
    // only that message.
    ClaimSource source{"+15550001111", "Rosa", "2019-03-02", "2019-06-30",
                       {{"2019-03-04", true, "I joined the rowing club!"}}};
    ClaimOrigin origin{"You row.", {"You row on Sundays."}, {source}};
    std::vector<SourceExcerpt> got;
    model->readSources(origin, [&](std::vector<SourceExcerpt> excerpts) { got = std::move(excerpts); });
    platform.settle();
    ASSERT_EQ(got.size(), 1u);
    // The title gives the chat's name, the span of months of the window and the count of messages
    // shown.
    EXPECT_EQ(got[0].title, "From your chat with Rosa, March\u2013June 2019 (1 message)");
    ASSERT_EQ(got[0].messages.size(), 1u);
    EXPECT_EQ(got[0].messages[0].text, "I joined the rowing club!");
    EXPECT_TRUE(got[0].messages[0].fromMe);
    EXPECT_EQ(got[0].messages[0].sender, "You");

    // Without the lines named, the excerpt's messages that speak of the claim.
    origin.sources[0].lines.clear();
    got.clear();
    model->readSources(origin, [&](std::vector<SourceExcerpt> excerpts) { got = std::move(excerpts); });
    platform.settle();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].messages.size(), 1u);
    EXPECT_EQ(got[0].messages[0].text, "I joined the rowing club!");

    // A claim without a source has nothing to read.
    bool called = false;
    // A claim with no sources gets its callback at once with an empty list; called is checked
    // before any settle.
    model->readSources(ClaimOrigin{"Written by hand.", {}, {}}, [&](std::vector<SourceExcerpt> e) {
        called = true;
        EXPECT_TRUE(e.empty());
    });
    EXPECT_TRUE(called);
}

TEST_F(LifeCycle, DeletionRemovesEveryLocalTraceAndBuildsNothingOnItsOwn) {
    service.reply("DELETE", "/api/profiles/p1", {200, "{}", "application/json", 0});
    storePublished(kProfile, kProfile, UpdateMode::manual);
    writeFile(supportFile("pending.md"), kRebuilt);
    // These files hold excerpts of messages, so deletion has to remove them as well as the
    // profile.
    for (const char* name : {"trajectory.jsonl", "trajectory.prev.jsonl", "harness.log", "harness.prev.log"})
        writeFile(supportFile(name), "excerpts of messages");
    // Where the claims came from names chats and quotes their lines.
    writeFile(supportFile("sources.json"),
              json{{"profile", json::array({{{"text", "I climb on weekends with Rosa."},
                                             {"facts", json::array({{{"text", "climbs with Rosa"},
                                                                     {"sources", json::array({{{"chatKey", "+1555"},
                                                                                               {"chatName", "Rosa"},
                                                                                               {"from", "2024-01-01"},
                                                                                               {"to", "2024-02-01"}}})}}})}}})},
                   {"pending", json::array()}}
                  .dump());
    // Answers of the model, and what the last build read.
    AnswerCache(settings.supportDir).store(AnswerCache::key("h", "m", "d", std::nullopt, "excerpt"), "a fact");
    ASSERT_TRUE(fileExists("answers"));
    // An answer is stored in the cache so that the answers entry exists before deletion; the
    // assertion makes sure it really does.
    writeFile(supportFile("source.json"), "{}");
    auto model = started();
    // One origin loaded from sources.json shows that the file was read before it is deleted.
    ASSERT_EQ(model->state().origins.size(), 1u);
    model->deleteProfile();
    platform.settle();

    // Base and pending files, the cache, source records and the fallback file for owed deletions
    // must all be gone.
    for (const char* name : {"profile.md", "pending.md", "published.json", "trajectory.jsonl", "trajectory.prev.jsonl",
                             "harness.log", "harness.prev.log", "secret-deletionPending", "sources.json",
                             "profile.base.md", "pending.base.md", "answers", "source.json"})
        EXPECT_FALSE(fileExists(name)) << name;
    EXPECT_EQ(service.count("DELETE", "/api/profiles/p1"), 1u);
    // The DELETE is sent with the stored write token as a bearer token; afterwards the token is
    // cleared from the keyring and nothing is left owed.
    EXPECT_EQ(service.requests()[0].header("Authorization"), "Bearer tok-p1");
    EXPECT_EQ(model->state().stage, stage(Kind::deleted));
    EXPECT_EQ(model->state().deletionsOwed, 0u);
    EXPECT_FALSE(platform.keyring.token());
    EXPECT_FALSE(platform.keyring.secrets.count("deletionPending"));

    // Not after a tick, nor after a restart: the user asks for a new one.
    platform.advance(8 * kHour);
    model.reset();
    model = started();
    EXPECT_EQ(model->state().stage, stage(Kind::deleted));
    EXPECT_EQ(buildsRun, 0);

    builds.push_back(returning(std::string(kRebuilt)));
    // Only buildNew runs a build again; it ends at ready, not live, because nothing is published
    // yet.
    model->buildNew();
    platform.settle();
    EXPECT_EQ(model->state().stage, stage(Kind::ready));
    EXPECT_EQ(buildsRun, 1);
}

TEST_F(LifeCycle, ADeletionTheServiceMissedIsAskedAgainUntilItAnswers) {
    // A 503 leaves the deletion owed; the id and token are kept in the keyring as a JSON array so
    // they survive a restart.
    service.reply("DELETE", "/api/profiles/p1", {503, "down", "text/plain", 0});
    storePublished(kProfile);
    auto model = started();
    model->deleteProfile();
    platform.settle();
    EXPECT_EQ(model->state().deletionsOwed, 1u);
    EXPECT_FALSE(model->state().deletionTrying);
    EXPECT_EQ(json::parse(platform.keyring.secrets.at("deletionPending")),
              json::array({{{"id", "p1"}, {"token", "tok-p1"}}}));

    // Asked again after 1, 2, 4, ... minutes, never more than 30 apart.
    const auto deletes = [&] { return service.count("DELETE", "/api/profiles/p1"); };
    // One DELETE was already sent by deleteProfile. Each wait is checked one second early with no
    // new request, then right on time with one more. The waits double from 60 s and stop at 1800
    // s, so sent ends at 8.
    std::size_t sent = 1;
    for (double wait : {60.0, 120.0, 240.0, 480.0, 960.0, 1800.0, 1800.0}) {
        platform.advance(wait - 1);
        platform.settle();
        EXPECT_EQ(deletes(), sent) << "before " << wait << " s";
        platform.advance(1);
        platform.settle();
        EXPECT_EQ(deletes(), ++sent) << "after " << wait << " s";
    }
    EXPECT_EQ(model->state().deletionsOwed, 1u);

    // After a restart the service has taken the page down by then: 404 settles it.
    service.reply("DELETE", "/api/profiles/p1", {404, "{}", "application/json", 0});
    model.reset();
    model = started();
    // The restart itself sends the owed DELETE, with no timer or settle needed.
    EXPECT_EQ(deletes(), ++sent);
    EXPECT_EQ(service.requests().back().header("Authorization"), "Bearer tok-p1");
    EXPECT_EQ(model->state().deletionsOwed, 0u);
    EXPECT_TRUE(model->state().publicPageRemoved);
    EXPECT_FALSE(platform.keyring.secrets.count("deletionPending"));
    // Four hours later there are no more requests, so the back-off timers ended once nothing was
    // owed.
    platform.advance(4 * kHour);
    platform.settle();
    EXPECT_EQ(deletes(), sent);
}

TEST_F(LifeCycle, TwoOwedDeletionsAreKeptApartAndSentWhenTheServiceAnswersAgain) {
    service.reply("DELETE", "/api/profiles/p1", {503, "down", "text/plain", 0});
    service.reply("DELETE", "/api/profiles/p2", {503, "down", "text/plain", 0});
    // Both DELETEs fail at first; only the POST for the second profile succeeds.
    service.reply("POST", "/api/profiles", jsonReply(200, created("p2")));
    storePublished(kProfile);
    auto model = started();
    model->deleteProfile();
    platform.settle();

    // A second profile is built, published and deleted while the first page is still owed.
    builds.push_back(returning(std::string(kRebuilt)));
    model->buildNew();
    platform.settle();
    ASSERT_EQ(model->state().stage, stage(Kind::ready));
    EXPECT_EQ(model->state().deletionsOwed, 1u);
    model->publish();
    // answer returns true only if a question was waiting, so this asserts that publishing after a
    // deletion asked again.
    ASSERT_TRUE(platform.answer(true));   // a new link is public: asked once more after a deletion
    platform.settle();
    ASSERT_EQ(model->state().stage, stage(Kind::live));
    // The service answered the publish, so the owed page was asked for at once.
    EXPECT_EQ(service.count("DELETE", "/api/profiles/p1"), 2u);
    model->deleteProfile();
    platform.settle();
    EXPECT_EQ(model->state().deletionsOwed, 2u);
    // Both records are kept as separate entries, each with its own token, in the order in which
    // they were deleted.
    EXPECT_EQ(json::parse(platform.keyring.secrets.at("deletionPending")),
              json::array({{{"id", "p1"}, {"token", "tok-p1"}}, {{"id", "p2"}, {"token", "tok-p2"}}}));

    // The service comes back between two tries: the release feed answering is enough.
    service.reply("DELETE", "/api/profiles/p2", {200, "{}", "application/json", 0});
    const std::size_t p1Before = service.count("DELETE", "/api/profiles/p1");
    // serviceAnswered sets deletionTrying at once, before any request finishes, and then sends
    // every owed deletion.
    model->serviceAnswered();
    EXPECT_TRUE(model->state().deletionTrying);
    platform.settle();
    // p1 still fails with 503, so its record stays; p2's 200 removes only p2's entry.
    EXPECT_EQ(service.count("DELETE", "/api/profiles/p1"), p1Before + 1);
    // The second page finishing takes only its own record off the list.
    EXPECT_EQ(model->state().deletionsOwed, 1u);
    EXPECT_FALSE(model->state().publicPageRemoved);
    EXPECT_EQ(json::parse(platform.keyring.secrets.at("deletionPending")),
              json::array({{{"id", "p1"}, {"token", "tok-p1"}}}));

    // "Try now" asks at once, whatever the back-off had reached.
    service.reply("DELETE", "/api/profiles/p1", {200, "{}", "application/json", 0});
    // retryDeletions sends p1 at once, whatever the back-off delay had reached.
    model->retryDeletions();
    platform.settle();
    EXPECT_EQ(service.count("DELETE", "/api/profiles/p1"), p1Before + 2);
    EXPECT_EQ(model->state().deletionsOwed, 0u);
    EXPECT_TRUE(model->state().publicPageRemoved);
    EXPECT_FALSE(platform.keyring.secrets.count("deletionPending"));
    // With nothing owed, no back-off timer of 1, 2 or 4 minutes may be left running.
    EXPECT_EQ(platform.liveTimers(std::chrono::minutes(1)) + platform.liveTimers(std::chrono::minutes(2)) +
                  platform.liveTimers(std::chrono::minutes(4)),
              0u);
}

TEST_F(LifeCycle, AnOwedDeletionKeptByAnOlderVersionIsStillSent) {
    // The older form is a single object rather than an array, together with a profileDeleted
    // integer pref; the first start still sends it and clears it.
    platform.keyring.secrets["deletionPending"] = json{{"id", "p9"}, {"token", "tok-p9"}}.dump();
    platform.prefs.setInteger("profileDeleted", 1);
    auto model = started();
    EXPECT_EQ(service.count("DELETE", "/api/profiles/p9"), 1u);
    EXPECT_EQ(service.requests().back().header("Authorization"), "Bearer tok-p9");
    EXPECT_EQ(model->state().deletionsOwed, 0u);
    EXPECT_FALSE(platform.keyring.secrets.count("deletionPending"));
}

TEST_F(LifeCycle, WithoutAKeyringTheKeyIsKeptInAPrivateFileAndTheSameLinkIsUpdated) {
    // With the keyring unavailable, the token has to live in a file.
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
    // The file holds only the raw token and is readable by its owner alone; the notice names its
    // path so the user can find it.
    EXPECT_EQ(readFile(file), "tok-p5");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(model->state().notice);
    EXPECT_NE(model->state().notice->find(file), std::string::npos);

    // The next start updates the same page, and says nothing more about the file.
    model.reset();
    model = started();
    // The notice appears once, when the file is first written; a restart reads the token back
    // quietly.
    EXPECT_FALSE(model->state().notice);
    model->editProfile(kEdited);
    model->publish();
    platform.settle();
    // Still one POST in all: the second publish updates p5 with a PUT carrying the token read from
    // the file.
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
    // The profile is published but its token is gone, so the old link cannot be updated.
    platform.keyring.secrets.clear();
    auto model = started();

    // Publishing asks before replacing the link; declining sends nothing at all.
    model->publish();
    ASSERT_EQ(platform.questions.size(), 1u);
    platform.answer(false);
    platform.settle();
    EXPECT_TRUE(service.requests().empty());

    model->publish();
    // Agreeing makes a new profile with a POST, and the new URL and token replace the old ones.
    platform.answer(true);
    platform.settle();
    EXPECT_EQ(service.count("POST", "/api/profiles"), 1u);
    EXPECT_EQ(model->state().publishedURL, "https://example.test/p/p2");
    EXPECT_EQ(platform.keyring.token(), "tok-p2");
}

TEST_F(LifeCycle, AKeyTheServiceRefusesIsReplacedOnlyWhenTheUserSaysSo) {
    // A 401 on the update means the stored key was refused.
    service.reply("PUT", "/api/profiles/p1", {401, "", "text/plain", 0});
    service.reply("POST", "/api/profiles", jsonReply(200, created("p3")));
    storePublished(kEdited, kProfile);
    auto model = started();
    model->publish();
    platform.settle();
    ASSERT_EQ(platform.questions.size(), 1u);
    // After the refusal the model asks the user rather than creating a new link on its own; only
    // after a yes is the POST sent.
    EXPECT_EQ(service.count("POST", "/api/profiles"), 0u);
    platform.answer(true);
    platform.settle();
    EXPECT_EQ(service.count("POST", "/api/profiles"), 1u);
    EXPECT_EQ(model->state().stage, stage(Kind::live));
    EXPECT_EQ(model->state().publishedURL, "https://example.test/p/p3");
}

// The shown message drops the "harness error: " label and a plain "Error: " that follows it. A
// typed error name such as "TypeError:" is kept, and text without the label is shown unchanged.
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
    // Every case is wrapped as an Error of kind distill with 0 as its middle field; only the
    // description differs.
    for (const auto& c : cases)
        EXPECT_EQ(AppModel::shownMessage(Error{Error::Kind::distill, 0, c.description}), c.shown);
}

}  // namespace
}  // namespace kf::test
