// The real build function end to end: an iPhone backup folder read through
// its manifest, names from the phone's address book, statistics, and the
// distiller running a harness against a scripted model.

#include <atomic>
#include <mutex>

#include "AppFixture.h"
#include "messages/ChatDB.h"
#include "support/Files.h"
#include "testsupport/BackupFixture.h"
#include "testsupport/MessagesFixture.h"
#include "testsupport/ReadyModel.h"

namespace kf::test {
namespace {

// Answers every generation with one line; the model is always there.
class ScriptedModel final : public ReadyModel {
public:
    Result<std::string> generate(const std::string& prompt, const std::string&, std::optional<int>,
                                 std::stop_token) override {
        // Prompts are recorded under the mutex, so asked() gives a steady count even if
        // generations come from other threads.
        std::lock_guard lock(mutex);
        prompts.push_back(prompt);
        return std::string("a nurse who climbs");
    }
    Result<std::string> answerIdentity(const std::string&, std::stop_token) override {
        return std::string("scripted 1");
    }
    std::size_t asked() {
        std::lock_guard lock(mutex);
        return prompts.size();
    }
    std::mutex mutex;
    std::vector<std::string> prompts;
};

// One handle and one chat with two messages, the first from the other person and the second from
// the user. The later message sets the mark's lastRowId of 2 and lastDate of 721616400.
constexpr const char* kHistory = R"SQL(
INSERT INTO handle (ROWID, id) VALUES (1, '+15551234567');
INSERT INTO chat (ROWID, chat_identifier, style) VALUES (1, '+15551234567', 45);
INSERT INTO chat_handle_join VALUES (1, 1);
INSERT INTO message (ROWID, text, handle_id, date, is_from_me) VALUES
  (1, 'climbing tonight?', 1, 721612800, 0), (2, 'yes after my shift', 0, 721616400, 1);
INSERT INTO chat_message_join (chat_id, message_id) VALUES (1,1),(1,2);
)SQL";

// Names the first chat's person, asks the model once, reports a fact and
// progress, and returns all of it as the profile.
constexpr const char* kHarness = R"JS(
function distill() {
  const chats = host.chats();
  ui.status('Reading ' + chats.length + ' chat');
  ui.fact('likes climbing');
  ui.progress(1, 1);
  const summary = llm.generate('Summarise: ' + host.transcript(chats[0].id));
  return '# Profile\n' + chats[0].name + ' is a friend. You are ' + summary + '.\n';
}
)JS";

class BuildProfile : public AppFixture {};

TEST_F(BuildProfile, BuildsFromABackupFolderWithItsAddressBook) {
    // The address book stores the number with spaces ('+1 555 123 4567'), while the handle has
    // none. Getting "Rosa Diaz" in the profile shows that the two still match.
    writePhoneBackup(temp.file("backup"), kHistory,
                     "INSERT INTO ABPerson (ROWID, First, Last) VALUES (1, 'Rosa', 'Diaz');"
                     "INSERT INTO ABMultiValue (record_id, property, value) VALUES (1, 3, '+1 555 123 4567');");
    writeFile(temp.file("harness.js"), kHarness);
    // The distiller runs this test's harness in place of its own.
    settings.harnessOverride = temp.file("harness.js");
    ScriptedModel scripted;
    // Reports are gathered under a mutex because the sink may be called off the test's thread.
    std::vector<DistillProgress> reports;
    std::mutex reportsMutex;
    std::atomic<int> extracted{0};

    auto profile = buildProfile(
        settings, scripted, *log, FileSystem::real(), temp.file("backup"), {}, platform.clock,
        [&](const DistillEvent& e) {
            std::lock_guard lock(reportsMutex);
            reports.push_back(DistillProgress::from(e));
        },
        [&] { ++extracted; }, {});
    ASSERT_TRUE(profile) << profile.error().description;
    EXPECT_EQ(profile->profile, "# Profile\nRosa Diaz is a friend. You are a nurse who climbs.\n");
    EXPECT_EQ(extracted, 1);
    ASSERT_EQ(scripted.prompts.size(), 1u);
    // The one prompt carries the transcript, including the user's own message.
    EXPECT_NE(scripted.prompts[0].find("yes after my shift"), std::string::npos);
    bool sawFact = false, sawChunk = false;
    for (const auto& r : reports) {
        // ui.fact('likes climbing') arrives as "- likes climbing". The build cycle shows insights
        // with this bullet stripped.
        sawFact |= r.latestInsights == std::vector<std::string>{"- likes climbing"};
        // ui.progress(1, 1) arrives as one completed chunk out of one.
        sawChunk |= r.totalChunks == 1 && r.completedChunks == 1;
    }
    EXPECT_TRUE(sawFact);
    EXPECT_TRUE(sawChunk);
    // The build leaves the temp folder empty or absent.
    EXPECT_TRUE(!Files::exists(settings.tempDir) || listFolder(settings.tempDir).empty());
}

TEST_F(BuildProfile, TheSameHistoryIsNotPaidForTwiceAndTheSameMessagesNotReadTwice) {
    writePhoneBackup(temp.file("backup"), kHistory);
    writeFile(temp.file("harness.js"), kHarness);
    settings.harnessOverride = temp.file("harness.js");
    ScriptedModel scripted;
    std::atomic<int> extracted{0};
    // All builds share one ScriptedModel, so asked() counts model calls across them.
    auto build = [&](const BuildOptions& options) {
        return buildProfile(settings, scripted, *log, FileSystem::real(), temp.file("backup"), options,
                            platform.clock, [](const DistillEvent&) {}, [&] { ++extracted; }, {});
    };

    auto first = build({});
    ASSERT_TRUE(first) << first.error().description;
    EXPECT_EQ(scripted.asked(), 1u);
    EXPECT_EQ(first->source.lastRowId, 2);
    EXPECT_EQ(first->source.rows, 2);
    EXPECT_EQ(first->source.lastDate, 721616400);

    // The same prompt again: the answer comes from the cache, and so does the profile.
    auto second = build({});
    ASSERT_TRUE(second) << second.error().description;
    EXPECT_EQ(second->profile, first->profile);
    EXPECT_EQ(scripted.asked(), 1u);

    // "Regenerate profile" asks again.
    auto fresh = build({true, std::nullopt});
    ASSERT_TRUE(fresh);
    EXPECT_EQ(scripted.asked(), 2u);

    // A refresh that reads the same messages stops before the model.
    auto same = build({false, first->source});
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->sourceUnchanged);
    EXPECT_EQ(same->profile, "");
    EXPECT_EQ(same->source, first->source);
    EXPECT_EQ(extracted, 3) << "the statistics of an unchanged history are not even computed";
    // A mark that covers only the first message differs from the current one. So the build goes
    // on, and with the same prompt it gets the cached profile back.
    auto other = build({false, MessagesMark{1, 721612800, 1}});
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->sourceUnchanged);
    EXPECT_EQ(other->profile, first->profile);
}

TEST_F(BuildProfile, AnUnreadableDatabaseFailsBeforeTheModelIsAsked) {
    ScriptedModel scripted;
    // setReadable(false) removes the file, so the error is notFound rather than notReadable.
    setReadable(false);
    std::atomic<int> extracted{0};
    auto profile = buildProfile(settings, scripted, *log, FileSystem::real(), settings.databasePath, {},
                                platform.clock, [](const DistillEvent&) {}, [&] { ++extracted; }, {});
    ASSERT_FALSE(profile);
    EXPECT_TRUE(profile.error().is(Error::Kind::chatDB, ChatDBError::notFound));
    EXPECT_EQ(extracted, 0);
    EXPECT_TRUE(scripted.prompts.empty());
}

// A database without one message says so at once: no model server is
// started, nothing warmed, nothing asked.
TEST_F(BuildProfile, AnEmptyDatabaseFailsBeforeTheModelIsStarted) {
    // Counts server starts, warmups and generations, to show that none of them happen.
    struct CountingModel final : ReadyModel {
        Status ensureServer(std::stop_token) override {
            ++started;
            return okStatus();
        }
        Status warmup(const std::string&, std::stop_token) override {
            ++warmed;
            return okStatus();
        }
        Result<std::string> generate(const std::string&, const std::string&, std::optional<int>, std::stop_token) override {
            ++asked;
            return std::string("a fact");
        }
        std::atomic<int> started{0}, warmed{0}, asked{0};
    } counting;
    // Two histories: one with no rows at all, and one with a chat but no messages. Each run
    // replaces the database file first.
    for (const char* history : {"", "INSERT INTO chat (ROWID, chat_identifier, style) VALUES (1, '+15551234567', 45);"}) {
        SCOPED_TRACE(*history ? "a chat without messages" : "no chat at all");
        ::unlink(settings.databasePath.c_str());
        writeMessagesDB(settings.databasePath, history);
        auto profile = buildProfile(settings, counting, *log, FileSystem::real(), settings.databasePath, {},
                                    platform.clock, [](const DistillEvent&) {}, [] {}, {});
        ASSERT_FALSE(profile);
        // Both histories give the same noConversations error, whose text names the database path.
        EXPECT_TRUE(profile.error().is(Error::Kind::chatDB, ChatDBError::noConversations));
        EXPECT_EQ(profile.error().description,
                  "The Messages database at " + settings.databasePath + " holds no conversations yet");
    }
    // The counts cover both runs, so neither one reached the model in any way.
    EXPECT_EQ(counting.started, 0);
    EXPECT_EQ(counting.warmed, 0);
    EXPECT_EQ(counting.asked, 0);
}

}  // namespace
}  // namespace kf::test
