// Running harness scripts in the engine: the failure table, the result rule,
// the host views, callbacks, the log files and the run limit. No model calls.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "HarnessTestSupport.h"
#include "harness/HarnessInternal.h"
#include "support/Files.h"
#include "support/Paths.h"
#include "support/Strings.h"
#include "testsupport/FaultyFileSystem.h"

namespace kf {
namespace {

using nlohmann::json;
using test::outcome;

// Every failure description starts with this prefix, and failure() appends the specific reason, so
// each expectation matches the whole description rather than only its tail.
constexpr const char* kFailed = "Distillation failed: ";

std::string failure(const std::string& message) { return kFailed + message; }

// A harness whose distill returns the JavaScript expression's value.
std::string returning(const std::string& expression) {
    // The expression is spliced in as written, so returning("42") yields "function distill() {
    // return 42; }". This lets a table probe how each kind of returned value is judged.
    return "function distill() { return " + expression + "; }";
}

// host_ holds the run settings that tests change before calling runHarness, such as timeLimit and
// userClaims. corpus_ supplies the index whose headers report 2 chats and 1 contact.
class Execute : public test::HarnessEnvironment {
protected:
    // The run's host with its files on `files`.
    HarnessRuntime::Host hostOn(FileSystem& files) const {
        // Builds a host from the fixture's settings but with files as its file system.
        // HarnessRuntime::execute can then run against a FaultyFileSystem while the model,
        // directories and time limit stay those of the fixture.
        return {host_.model, host_.defaultModel, host_.synthesisModel, host_.supportDir, host_.timeLimit, host_.stop,
                files};
    }
    test::SmallCorpus corpus_;
};

TEST_F(Execute, FailuresCarryTheirMessages) {
    struct Case {
        std::string script;
        std::string expected;
    } cases[] = {
        {"", failure("no harness script available")},
        {"  \n\t  ", failure("harness script defines no distill()")},
        {"var notDistill = 1;", failure("harness script defines no distill()")},
        {"var distill;", failure("harness script defines no distill()")},
        {"function distill() { throw 'x'; }", failure("harness error: x")},
        {"function distill() { throw new Error('boom'); }", failure("harness error: Error: boom")},
        {"function distill() { throw Object.create(null); }",
         failure("harness error: unknown harness error")},
        {"function distill() { return undefinedName.length; }",
         failure("harness error: ReferenceError: Can't find variable: undefinedName")},
        {"throw 'at load';", failure("harness error: at load")},
        {returning("undefined"), failure("harness returned an empty profile")},
        {returning("42"), failure("harness returned an empty profile")},
        {returning("{ text: 'x'.repeat(100) }"), failure("harness returned an empty profile")},
        {returning("Promise.resolve('x'.repeat(100))"), failure("harness returned an empty profile")},
        {"async function distill() { return 'x'.repeat(100); }",
         failure("harness returned an empty profile")},
        {returning("null"), failure("harness returned an empty profile")},
        {returning("Object.create(null)"), failure("harness returned an empty profile")},
        {"var distill = 5;", failure("harness returned an empty profile")},
    };
    // An empty script reports no script, while whitespace only or an undefined distill reports a
    // missing distill. A distill that holds a non-function, such as 5, reports an empty profile.
    // Thrown values become "harness error:" plus their text, with a fixed fallback for an object
    // that cannot become text. Any result that is not a long enough string also reports an empty
    // profile: numbers, objects, null, promises and async results.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(outcome(runHarness(c.script, corpus_.index)), c.expected);
    }
}

// Only the prefix is checked because the rest of the message comes from the engine. A parse
// failure is reported like a thrown error, not as a missing distill.
TEST_F(Execute, SyntaxErrorIsAHarnessError) {
    auto result = runHarness("function distill( {", corpus_.index);
    ASSERT_FALSE(result);
    EXPECT_TRUE(Strings::startsWith(result.error().description,
                                    failure("harness error: SyntaxError")))
        << result.error().description;
}

TEST_F(Execute, EmptyScriptLeavesTheLogAlone) {
    test::writeFile(supportFile("harness.log"), "earlier run\n");
    EXPECT_FALSE(runHarness("", corpus_.index));
    EXPECT_EQ(test::readFile(supportFile("harness.log")), "earlier run\n");
    EXPECT_FALSE(Files::exists(supportFile("harness.prev.log")));
}

// Length is counted in user-perceived characters, not in bytes or UTF-16 units, and the bound is
// strict: 41 characters pass, 40 fail.
TEST_F(Execute, ProfileNeedsMoreThanFortyUserPerceivedCharacters) {
    const std::string rocket = "\xF0\x9F\x9A\x80";
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    struct Case {
        std::string expression;
        bool accepted;
        std::string profile;
    } cases[] = {
        {"'a'.repeat(40)", false, ""},
        {"'a'.repeat(41)", true, std::string(41, 'a')},
        {"'\\u{1F680}'.repeat(40)", false, ""},   // 80 UTF-16 units, 40 characters
        {"'\\u{1F680}'.repeat(41)", true, [&] {
             // The expected profile is built byte by byte because accepted profiles come back as
             // UTF-8. Its 41 repetitions match the 41 in the expression.
             std::string s;
             for (int i = 0; i < 41; ++i) s += rocket;
             return s;
         }()},
        {"'\\u{1F468}\\u200D\\u{1F469}\\u200D\\u{1F467}'.repeat(40) + 'é'", true, [&] {
             // Each joined sequence counts as one character, so forty of them make only 40. The
             // trailing é is what lifts the total to 41 and gets the profile accepted.
             std::string s;
             for (int i = 0; i < 40; ++i) s += family;
             return s + "\xC3\xA9";
         }()},
        {"'e\\u0301'.repeat(40)", false, ""},
        {"'  # Title\\n' + 'b'.repeat(32)", true, "  # Title\n" + std::string(32, 'b')},
        {"'x'.repeat(41) + '\\u0000' + 'y'", true, std::string(41, 'x') + std::string(1, '\0') + "y"},
        {"'x'.repeat(41) + '\\uD800' + 'tail'", true, std::string(41, 'x') + "\xEF\xBF\xBDtail"},
    };
    // Of the remaining rows, a combining accent merges with its letter, so 80 code points count as
    // 40 characters and are rejected. Leading spaces and a newline count and are kept. An embedded
    // NUL survives. A lone surrogate is replaced in the output, and the run still succeeds.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        auto result = runHarness(returning(c.expression), corpus_.index);
        if (c.accepted) EXPECT_EQ(outcome(result), "OK: " + c.profile);
        else EXPECT_EQ(outcome(result), failure("harness returned an empty profile"));
    }
}

// distill is found as a global binding of any kind, not only as a function declaration: const and
// let bindings holding arrow or function expressions work too.
TEST_F(Execute, ConstAndArrowHarnessesAreFound) {
    EXPECT_EQ(outcome(runHarness("const distill = () => 'c'.repeat(41);", corpus_.index)),
              "OK: " + std::string(41, 'c'));
    EXPECT_EQ(outcome(runHarness("let distill = function () { return 'l'.repeat(41); };",
                                 corpus_.index)),
              "OK: " + std::string(41, 'l'));
}

// The script's top level runs in full before distill is looked up. A throw there fails the run
// even though distill already exists, and the empty status list shows distill was never called.
TEST_F(Execute, TopLevelThrowAfterDefiningDistillStopsBeforeCallingIt) {
    test::CallbackLog log;
    auto result = runHarness(
        "function distill() { ui.status('distill ran'); return 'x'.repeat(50); }\n"
        "throw new TypeError('late failure');",
        corpus_.index, &log);
    EXPECT_EQ(outcome(result), failure("harness error: TypeError: late failure"));
    EXPECT_TRUE(log.statuses.empty());
}

// The reported error is the one that escaped distill. The caught top-level throw and the caught
// null access inside distill leave no trace in the result.
TEST_F(Execute, LaterExceptionReplacesAnEarlierCaughtOne) {
    // Exceptions the script catches itself never reach the slot.
    auto result = runHarness(
        "try { throw 'caught'; } catch (e) {}\n"
        "function distill() { try { null.x; } catch (e) {} throw 'second'; }",
        corpus_.index);
    EXPECT_EQ(outcome(result), failure("harness error: second"));
}

// Host-style globals such as require, fetch, timers and print are absent. The prelude adds host,
// llm and ui as objects and log and __owner as functions. Any change to the exposed names must
// change this list.
TEST_F(Execute, ScriptSeesOnlyThePreludeAndTheEngineBuiltIns) {
    auto result = runHarness(returning(
        "JSON.stringify([typeof require, typeof fetch, typeof setTimeout, typeof setInterval,"
        " typeof process, typeof XMLHttpRequest, typeof importScripts, typeof print,"
        " typeof host, typeof llm, typeof ui, typeof log, typeof __owner])"),
        corpus_.index);
    ASSERT_TRUE(result) << result.error().description;
    EXPECT_EQ(json::parse(result.value()),
              json({"undefined", "undefined", "undefined", "undefined", "undefined", "undefined",
                    "undefined", "undefined", "object", "object", "object", "function",
                    "function"}));
}

// Pins the prelude's shape: sixteen lines, no final line feed, and an opening host object. A
// change to the prelude must keep these properties or update this test.
TEST_F(Execute, PreludeIsSixteenLinesWithoutAFinalLineFeed) {
    const std::string& prelude = HarnessRuntime::prelude();
    EXPECT_EQ(Strings::splitLines(prelude).size(), 16u);
    EXPECT_NE(prelude.back(), '\n');
    EXPECT_TRUE(Strings::startsWith(prelude, "const host = {\n"));
}

// Each host view must return exactly what the corpus index gives for the same options, with the
// script's options passed on as JSON. An omitted options argument and null both match "{}".
TEST_F(Execute, HostViewsAreTheCorpusIndexViews) {
    auto result = runHarness(returning(
        "JSON.stringify({ chats: host.chats(), headlines: host.corpusHeadlines(),"
        " t0: host.transcript(0), t0one: host.transcript(0, { maxMessages: 1 }),"
        " t1: host.transcript(1, null), bad: host.transcript(7),"
        " stand: host.disclosures({ limit: 3 }), window: host.transcript(0, { fromIndex: 0, toIndex: 0 }) })"),
        corpus_.index);
    ASSERT_TRUE(result) << result.error().description;
    json got = json::parse(result.value());
    EXPECT_EQ(got["chats"], json::parse(corpus_.index.chatsJSON()));
    EXPECT_EQ(got["chats"].size(), 2u);
    EXPECT_EQ(got["headlines"], json({"first headline", "second headline"}));
    EXPECT_EQ(got["t0"], corpus_.index.transcript(0, "{}"));
    EXPECT_EQ(got["t0one"], corpus_.index.transcript(0, R"({"maxMessages":1})"));
    EXPECT_EQ(got["t1"], corpus_.index.transcript(1, "{}"));
    EXPECT_NE(got["t0"], got["t0one"]);
    // Index 7 lies beyond the two chats, and it yields an empty transcript rather than a thrown
    // error.
    EXPECT_EQ(got["bad"], "");
    EXPECT_EQ(got["stand"], json::parse(corpus_.index.disclosuresJSON(R"({"limit":3})")));
    EXPECT_EQ(got["window"], corpus_.index.transcript(0, R"({"fromIndex":0,"toIndex":0})"));
}

// The user's struck and pinned claims, as the host was handed them; none
// reads as two empty lists.
TEST_F(Execute, UserClaimsAreWhatTheHostWasGiven) {
    // The 41 trailing spaces carry the JSON past the length bound so it comes back as a profile.
    // Strings::trim removes them before parsing.
    const std::string script = returning("JSON.stringify(host.userClaims()) + ' '.repeat(41)");
    auto none = runHarness(script, corpus_.index);
    ASSERT_TRUE(none) << none.error().description;
    EXPECT_EQ(json::parse(Strings::trim(none.value())), json::parse(R"({"struck":[],"pinned":[]})"));
    // Leaving userClaims unset gives empty struck and pinned lists. Setting it before the second
    // run shows the text reaches the script unchanged.
    host_.userClaims = R"({"struck":["You live in Leeds"],"pinned":[{"text":"- You restore bikes.","section":"Interests"}]})";
    auto some = runHarness(script, corpus_.index);
    ASSERT_TRUE(some) << some.error().description;
    EXPECT_EQ(json::parse(Strings::trim(some.value())), json::parse(host_.userClaims));
}

TEST_F(Execute, OwnerIsAnObjectWithOnlyTheName) {
    auto result = runHarness(returning("__owner() + ' '.repeat(41)"), corpus_.index);
    ASSERT_TRUE(result) << result.error().description;
    json owner = json::parse(Strings::trim(result.value()));
    // The expected value depends on the machine: with a known full name the object holds only a
    // name field, otherwise it is empty, so the test holds either way.
    if (auto name = Paths::userFullName())
        EXPECT_EQ(owner, json({{"name", *name}}));
    else
        EXPECT_EQ(owner, json::object());
}

TEST_F(Execute, CallbacksReceiveStatusFactAndProgressInOrder) {
    test::CallbackLog log;
    auto result = runHarness(
        "function distill() {\n"
        "  ui.status('Reading\\u2026'); ui.fact('likes climbing'); ui.progress(3, 10);\n"
        "  ui.status(5); ui.progress(4.9, '10'); ui.fact('- already a bullet');\n"
        "  return 'p'.repeat(41);\n"
        "}",
        corpus_.index, &log);
    ASSERT_TRUE(result) << result.error().description;
    // A non-string status is turned into text, so ui.status(5) arrives as "5". Facts arrive as
    // given, with no bullet added or removed.
    EXPECT_EQ(log.statuses, (std::vector<std::string>{"Reading\xE2\x80\xA6", "5"}));
    EXPECT_EQ(log.facts, (std::vector<std::string>{"likes climbing", "- already a bullet"}));
    using P = std::pair<std::int64_t, std::int64_t>;
    // Progress values become integers, with fractions dropped and numeric strings parsed, so (4.9,
    // '10') is logged as {4, 10}.
    EXPECT_EQ(log.progress, (std::vector<P>{{3, 10}, {4, 10}}));
}

// Each run moves the current harness.log to harness.prev.log before writing a new one. The new log
// starts with a header giving the chat count, the contact count and the origin string passed to
// runHarness.
TEST_F(Execute, LogIsRotatedAndStartsWithTheHeader) {
    const std::string script =
        "function distill() { log('line of ' + NAME); log(7); return 'r'.repeat(41); }";
    ASSERT_TRUE(runHarness("const NAME = 'first';\n" + script, corpus_.index, nullptr, "env:/a b.js"));
    const std::string firstLog = test::readFile(supportFile("harness.log"));
    EXPECT_EQ(firstLog,
              "runtime: 2 chats extracted, 1 contacts resolved, harness origin: env:/a b.js\n"
              "line of first\n7\n");
    // The first run has nothing to rotate, so no previous log exists yet.
    EXPECT_FALSE(Files::exists(supportFile("harness.prev.log")));

    ASSERT_TRUE(runHarness("const NAME = 'second';\n" + script, corpus_.index, nullptr, "cache"));
    EXPECT_EQ(test::readFile(supportFile("harness.prev.log")), firstLog);
    EXPECT_EQ(test::readFile(supportFile("harness.log")),
              "runtime: 2 chats extracted, 1 contacts resolved, harness origin: cache\n"
              "line of second\n7\n");

    // A failing run still rotates and logs.
    EXPECT_FALSE(runHarness("log('third'); throw 'x';", corpus_.index, nullptr, "bundled"));
    // The previous log is now the second run's, so checking its header is enough. The failing
    // run's own log still holds its header and the line logged before the throw.
    EXPECT_TRUE(Strings::startsWith(test::readFile(supportFile("harness.prev.log")),
                                    "runtime: 2 chats extracted, 1 contacts resolved, harness origin: cache\n"));
    EXPECT_EQ(test::readFile(supportFile("harness.log")),
              "runtime: 2 chats extracted, 1 contacts resolved, harness origin: bundled\nthird\n");
}

TEST_F(Execute, LogKeepsItsHeaderAndNewestLinesPastItsCap) {
    // 12 MB of lines against the 8 MB cap.
    ASSERT_TRUE(runHarness("function distill() { const pad = 'x'.repeat(999);"
                           " for (let i = 0; i < 12000; i++) log(i + pad); return 'r'.repeat(41); }",
                           corpus_.index, nullptr, "cache"));
    const std::string text = test::readFile(supportFile("harness.log"));
    EXPECT_LE(text.size(), HarnessRuntime::kLogCapBytes);
    const std::string header = "runtime: 2 chats extracted, 1 contacts resolved, harness origin: cache\n";
    // After trimming, the header stays first and a marker line follows it, so a reader can tell
    // that older lines are missing.
    ASSERT_TRUE(Strings::startsWith(text, header + "[earlier lines dropped: the harness log reached its size cap]\n"))
        << text.substr(0, 200);
    auto lines = Strings::splitLines(text);
    EXPECT_EQ(lines.back(), "11999" + std::string(999, 'x'));
    // Whole lines only, each one the script wrote, the newest in order.
    for (std::size_t i = 2; i < lines.size(); ++i)
        ASSERT_EQ(lines[i].size(), std::to_string(12000 - lines.size() + i).size() + 999) << i;
}

// Log lines written while the disk fails are lost alone: the lines around
// them land whole, each on its own line, and the run goes on.
TEST_F(Execute, LogLinesThatCannotBeWrittenAreLostAlone) {
    using Fault = test::FaultyFileSystem::Fault;
    // Each fault kind gets a fresh file system and callback log, so the failure count of one kind
    // cannot carry into the next.
    for (Fault fault : {Fault::noSpace, Fault::ioError, Fault::shortWrite}) {
        SCOPED_TRACE(test::faultName(fault));
        test::FaultyFileSystem files;
        test::CallbackLog log;
        auto callbacks = log.callbacks();
        // The script's status lines switch the fault on and off between its log lines.
        callbacks.status = [&](const std::string& s) {
            if (s == "fail") files.inject(fault, "harness.log");
            if (s == "heal") files.clear();
        };
        // execute is called directly, not through runHarness, so that the host can carry the
        // faulty file system.
        auto result = HarnessRuntime::execute(
            "function distill() { log('before'); ui.status('fail'); log('lost ' + 'x'.repeat(3000));"
            " ui.status('heal'); log('after'); return 'r'.repeat(41); }",
            "cache", corpus_.index, callbacks, hostOn(files));
        EXPECT_TRUE(result) << result.error().description;
        // Exactly one write fails, the one for the 3000-character line, and the run still
        // succeeds. The header, "before" and "after" each land whole on their own line, even after
        // a short write.
        EXPECT_EQ(files.failures(), 1);
        EXPECT_EQ(test::readFile(supportFile("harness.log")),
                  "runtime: 2 chats extracted, 1 contacts resolved, harness origin: cache\nbefore\nafter\n");
    }
}

// A run that dies while it starts its log leaves the earlier run's log whole,
// and the next run starts a log of its own, not the dead run's leftover.
TEST_F(Execute, ACrashWhileTheLogIsReplacedLeavesTheEarlierLogWhole) {
    const std::string script = "function distill() { log(NAME); return 'r'.repeat(41); }";
    ASSERT_TRUE(runHarness("const NAME = 'first';\n" + script, corpus_.index, nullptr, "remote"));
    const std::string firstLog = test::readFile(supportFile("harness.log"));

    test::FaultyFileSystem files;
    // This fault makes execute throw test::Crash while the log is being replaced. Afterwards
    // harness.log still holds the first run's text unchanged.
    files.inject(test::FaultyFileSystem::Fault::crashBeforeRename, "harness.log");
    test::CallbackLog log;
    EXPECT_THROW((void)HarnessRuntime::execute("const NAME = 'dies';\n" + script, "cache", corpus_.index,
                                               log.callbacks(), hostOn(files)),
                 test::Crash);
    files.clear();
    EXPECT_EQ(test::readFile(supportFile("harness.log")), firstLog);

    ASSERT_TRUE(runHarness("const NAME = 'third';\n" + script, corpus_.index, nullptr, "bundled"));
    // The third run rotates the first run's log into harness.prev.log, not anything the crashed
    // run left behind.
    EXPECT_EQ(test::readFile(supportFile("harness.prev.log")), firstLog);
    EXPECT_EQ(test::readFile(supportFile("harness.log")),
              "runtime: 2 chats extracted, 1 contacts resolved, harness origin: bundled\nthird\n");
}

TEST_F(Execute, NativeArgumentThatCannotBecomeTextThrowsIntoTheScript) {
    // log throws a TypeError into the script when its argument cannot become text, and the script
    // can catch it. Object.create(null) has no prototype, so it has no toString.
    auto result = runHarness(returning(
        "(function () { try { log(Object.create(null)); return 'no throw'; }"
        " catch (e) { return 'caught ' + e.name; } })() + '.'.repeat(41)"),
        corpus_.index);
    EXPECT_EQ(outcome(result), "OK: caught TypeError" + std::string(41, '.'));
}

TEST_F(Execute, ScriptThatNeverEndsIsStoppedAtTheLimit) {
    host_.timeLimit = std::chrono::milliseconds(300);
    // The limit is reported in seconds, so 300 milliseconds reads as 0.3.
    const std::string expected = failure("harness timed out after 0.3 seconds");
    // The cases are an endless top level, an endless distill, and a loop that catches inside
    // itself and goes on. The last is an endless toString reached when the returned object is
    // turned into text. Each must be cut off at the limit with the same message.
    const std::string scripts[] = {
        "while (true) {}",
        "function distill() { while (true) {} }",
        "function distill() { for (;;) { try { while (true) {} } catch (e) {} } }",
        "function distill() { return { toString() { for (;;) {} } }; }",
    };
    for (const auto& script : scripts) {
        SCOPED_TRACE(script);
        EXPECT_EQ(outcome(runHarness(script, corpus_.index)), expected);
    }
}

}  // namespace
}  // namespace kf
