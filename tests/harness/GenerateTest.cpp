// Model calls from harness scripts against the fake Ollama server on the
// app's port: parallel limits and order, model choice, failures, deadline.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>

#include "FakeOllama.h"
#include "HarnessTestSupport.h"
#include "harness/Distiller.h"
#include "harness/HarnessInternal.h"
#include "support/Strings.h"

namespace kf {
namespace {

using nlohmann::json;
using test::FakeOllamaServer;
using test::outcome;

// A harness that returns the JSON of `expression`, padded past the
// empty-profile threshold.
std::string returningJSON(const std::string& expression) {
    // resultJSON trims the padding off again before it parses the JSON text.
    return "function distill() { return JSON.stringify(" + expression + ") + ' '.repeat(41); }";
}

// An error becomes a JSON string rather than a crash, so a failed run shows up as a mismatched
// value. Parsing with exceptions off turns unparsable text into a discarded value, which equals no
// expectation.
json resultJSON(const Result<std::string>& result) {
    if (!result) return json("error: " + result.error().description);
    return json::parse(Strings::trim(result.value()), nullptr, false);
}

// Each startServer call writes its rules to a fresh file. serial_ keeps those names apart when a
// test starts one server per case.
class Generate : public test::HarnessEnvironment {
protected:
    std::unique_ptr<FakeOllamaServer> startServer(const json& rules, long delayMs = 0) {
        const std::string path = temp_.file("rules-" + std::to_string(serial_++) + ".json");
        test::writeFile(path, rules.dump());
        auto server = std::make_unique<FakeOllamaServer>(test::EnvOverrides{
            {"FAKE_OLLAMA_SCRIPT", path}, {"FAKE_OLLAMA_DELAY_MS", std::to_string(delayMs)}});
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only return from void
        // functions.
        EXPECT_TRUE(server->ok());
        return server;
    }

    test::SmallCorpus corpus_;
    int serial_ = 0;
};

// prompt-N answers reply-N; prompt-0 takes longest, so later prompts finish first.
json orderedRules() {
    // Six rules cover the largest case, which sends six prompts.
    json rules = json::array();
    for (int i = 0; i < 6; ++i)
        rules.push_back({{"match", "prompt-" + std::to_string(i)},
                         {"response", "reply-" + std::to_string(i)},
                         {"delayMs", i == 0 ? 700 : 250}});
    return rules;
}

// Traced cases: 2 gives a limit of 2, 9 is capped at 4, -3 becomes 1, and both none and 0 give 4.
// Each case gets its own server, so maxInFlight reflects that case alone.
TEST_F(Generate, ParallelRespectsTheLimitAndKeepsPromptOrder) {
    struct Case {
        std::string concurrency;   // as the script passes it; "" passes none
        int prompts;
        int limit;
    } cases[] = {{"2", 3, 2}, {"9", 6, 4}, {"-3", 3, 1}, {"", 6, 4}, {"0", 5, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE("concurrency " + c.concurrency);
        auto server = startServer(orderedRules());
        json prompts = json::array(), replies = json::array();
        for (int i = 0; i < c.prompts; ++i) {
            prompts.push_back("prompt-" + std::to_string(i));
            replies.push_back("reply-" + std::to_string(i));
        }
        std::string call = "llm.generateParallel(" + prompts.dump() + ", null" +
                           (c.concurrency.empty() ? "" : ", " + c.concurrency) + ")";
        // Replies come back in prompt order even though prompt-0, the slowest, finishes last.
        EXPECT_EQ(resultJSON(runHarness(returningJSON(call), corpus_.index)), replies);

        auto record = server->record();
        // An exact match proves both the cap and that the pool fills up to it. For example, three
        // prompts with limit 2 must reach 2 at once.
        EXPECT_EQ(record.maxInFlight(), c.limit);
        EXPECT_EQ(record.generates().size(), static_cast<std::size_t>(c.prompts));
    }
}

// With limit 2, prompt-0 takes 700 ms and prompt-1 takes 250 ms. Batching would hold prompt-2
// until prompt-0 ended and record inFlight 1, while replacement records 2.
TEST_F(Generate, FinishedGenerationIsReplacedAtOnceNotInBatches) {
    auto server = startServer(orderedRules());
    auto result = runHarness(returningJSON("llm.generateParallel(['prompt-0', 'prompt-1', 'prompt-2'], null, 2)"),
                             corpus_.index);
    EXPECT_EQ(resultJSON(result), json({"reply-0", "reply-1", "reply-2"}));
    // prompt-2 starts when prompt-1 ends, while the slow prompt-0 still runs.
    for (const auto& request : server->record().generates())
        if (request.prompt == "prompt-2") {
            // The value is the server's in-flight count when prompt-2 arrived. A missing field
            // reads as 0 and fails the check.
            EXPECT_EQ(request.line.value("inFlight", 0), 2);
        }
}

// Neither generate nor generateParallel throws on a model error. Each puts the error text where
// the reply would go and leaves the other positions answered.
TEST_F(Generate, FailedGenerationFailsOnlyItsPosition) {
    auto server = startServer(json::array({{{"match", "bad"}, {"error", "model exploded"}},
                                           {{"match", "good"}, {"response", "fine"}}}));
    auto result = runHarness(
        returningJSON("{ one: llm.generate('bad one'),"
                      " many: llm.generateParallel(['good 1', 'bad 2', 'good 3'], null, 3) }"),
        corpus_.index);
    const std::string failed = "__ERROR__: Distillation failed: model exploded";
    EXPECT_EQ(resultJSON(result), json({{"one", failed}, {"many", {"fine", failed, "fine"}}}));
}

// No shape of bad input reaches the server. The raw __generateParallel case gets cut-off JSON text
// and still yields an empty list.
TEST_F(Generate, PromptsThatAreNotAnArrayOfTextGiveAnEmptyList) {
    auto server = startServer(json::array());
    auto result = runHarness(returningJSON(
                                 "[llm.generateParallel('text'), llm.generateParallel([1, 2]),"
                                 " llm.generateParallel({ a: 'x' }), llm.generateParallel(['a', 2]),"
                                 " llm.generateParallel(), llm.generateParallel([]),"
                                 " JSON.parse(__generateParallel('[\"a\",', null, 4))]"),
                             corpus_.index);
    EXPECT_EQ(resultJSON(result), json::parse("[[],[],[],[],[],[],[]]"));
    EXPECT_TRUE(server->record().generates().empty());
}

// Only the exact word 'synthesis' picks the synthesis model. The strings 'null', 'undefined' and
// '' fall back to the default, as does an undefined argument. Any other text, including
// 'Synthesis', is sent as the model name itself.
TEST_F(Generate, ModelArgumentChoosesTheModel) {
    host_.defaultModel = "main-model";
    host_.synthesisModel = "synth-model";
    auto server = startServer(json::array());
    auto result = runHarness(
        "function distill() {\n"
        "  llm.generate('m0'); llm.generate('m1', 'synthesis'); llm.generate('m2', 'null');\n"
        "  llm.generate('m3', 'undefined'); llm.generate('m4', ''); __generate('m5', '');\n"
        "  __generate('m6', undefined); llm.generate('m7', 'custom:1b');\n"
        "  llm.generate('m8', 'Synthesis');\n"
        "  llm.generateParallel(['m9'], 'synthesis'); llm.generateParallel(['m10'], 'null', 1);\n"
        "  return 'x'.repeat(41);\n"
        "}",
        corpus_.index);
    // Without a successful run the model map below would mean nothing.
    ASSERT_TRUE(result) << result.error().description;
    std::map<std::string, std::string> modelOf;
    for (const auto& r : server->record().generates()) modelOf[r.prompt] = r.model;
    EXPECT_EQ(modelOf, (std::map<std::string, std::string>{
                           {"m0", "main-model"},  {"m1", "synth-model"}, {"m2", "main-model"},
                           {"m3", "main-model"},  {"m4", "main-model"},  {"m5", "main-model"},
                           {"m6", "main-model"},  {"m7", "custom:1b"},   {"m8", "Synthesis"},
                           {"m9", "synth-model"}, {"m10", "main-model"}}));
}

// The port must be free so that every call fails to connect. The run still succeeds, with error
// texts in place of replies.
TEST_F(Generate, ServerDownGivesErrorTextsAndTheScriptGoesOn) {
    ASSERT_FALSE(test::portAnswers()) << "something listens on the model port";
    auto result = runHarness(
        returningJSON("{ one: llm.generate('hello'), many: llm.generateParallel(['a', 'b'], null, 2) }"),
        corpus_.index);
    ASSERT_TRUE(result) << result.error().description;
    json got = resultJSON(result);
    EXPECT_TRUE(Strings::startsWith(got["one"].get<std::string>(), "__ERROR__: ")) << got;
    ASSERT_EQ(got["many"].size(), 2u);
    for (const auto& text : got["many"])
        EXPECT_TRUE(Strings::startsWith(text.get<std::string>(), "__ERROR__: ")) << got;
}

TEST_F(Generate, SlowModelCallsDoNotOutliveTheRunLimit) {
    host_.timeLimit = std::chrono::milliseconds(300);
    auto server = startServer(json::array(), 2500);
    const std::string expected = "Distillation failed: harness timed out after 0.3 seconds";
    const std::string scripts[] = {
        // Waits end at the deadline; the run fails even when the script returns.
        "function distill() { const r = llm.generate('slow'); log(r); return 'x'.repeat(50) + r; }",
        "function distill() { llm.generateParallel(['a', 'b', 'c'], null, 2); return 'x'.repeat(50); }",
        // A script that carries on computing after its wait is stopped.
        "function distill() { llm.generate('slow'); for (;;) {} }",
        "const r = llm.generate('at load'); function distill() { return 'x'.repeat(50); }",
    };
    for (const auto& script : scripts) {
        SCOPED_TRACE(script);
        // outcome yields the error description on failure, so this compares the exact failure
        // text.
        EXPECT_EQ(outcome(runHarness(script, corpus_.index)), expected);
    }
}

TEST_F(Generate, GivenUpGenerationTellsTheScriptWhy) {
    // The limit leaves the engine time to start on a loaded machine under a
    // sanitizer: the script has to reach its call before the limit strikes.
    host_.timeLimit = std::chrono::milliseconds(2500);
    auto server = startServer(json::array(), 60000);
    EXPECT_FALSE(runHarness("function distill() { log(llm.generate('slow')); return 'x'.repeat(50); }",
                            corpus_.index));
    // The script's log() of the given-up call is expected on the second log line, so the script
    // got the reason as text rather than an exception. at() throws if that line is missing.
    EXPECT_EQ(Strings::splitLines(test::readFile(supportFile("harness.log"))).at(1),
              "__ERROR__: Distillation failed: harness timed out after 2.5 seconds");
}

// The fake server holds each reply for 60 s, so with limit 4 the fifth prompt waits for a slot
// that never frees. The endless loop leaves the stop as the only way out.
TEST_F(Generate, AStopEndsTheRunAndAbortsTheCallsInFlight) {
    auto server = startServer(json::array(), 60000);
    std::stop_source stop;
    host_.stop = stop.get_token();
    std::thread stopper([&] {
        // Once all four calls are in flight, the user quits.
        for (int i = 0; i < 500 && server->record().generates().size() < 4; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop.request_stop();
    });
    auto result = runHarness(
        "function distill() { try { llm.generateParallel(['a', 'b', 'c', 'd', 'e'], null, 4); }"
        " catch (e) { log('caught ' + e); } for (;;) {} }",
        corpus_.index);
    // Join before any ASSERT can return, because a still-joinable std::thread terminates the
    // process when destroyed.
    stopper.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Error::Kind::cancelled) << result.error().description;
    EXPECT_EQ(server->record().generates().size(), 4u);   // the fifth never started
    EXPECT_EQ(Strings::splitLines(test::readFile(supportFile("harness.log"))).at(1),
              "caught The build was stopped.");
}

// How much of the history a run read is counted from the calls themselves:
// a harness that asks for its excerpts, retries the failed ones once and may
// give up early, then asks for a summary. Its progress total counts
// something else (fourteen steps), and judges nothing.
TEST_F(Generate, TheReadingIsCountedFromTheModelCalls) {
    // unread counts excerpts that failed both tries. The retry hits the same failing rule, so
    // unread equals failing, capped by sent. With four sent, 8 failing gives 4. tooMany is false
    // for 2 of 8 and 2 of 10, and true for 3 of 8.
    struct Case {
        const char* name;
        int failing;         // excerpts the model never answers
        int sent;            // excerpts the harness asks for before giving up
        bool summaryFails;
        std::int64_t unread;
        bool tooMany;
    } cases[] = {
        {"two of eight fail", 2, 8, false, 2, false},
        {"three of eight fail", 3, 8, false, 3, true},
        {"every read fails", 8, 8, true, 8, true},
        {"gives up after four", 8, 4, true, 4, true},
        {"only the summary fails", 0, 8, true, 0, false},
        {"two of ten fail", 2, 10, false, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json summary{{"match", "summary"}};
        if (c.summaryFails) summary["error"] = "down";
        else summary["response"] = "ok";
        json rules = json::array({summary});
        // The trailing semicolon keeps 'excerpt 1;' from also matching 'excerpt 10;' when ten
        // excerpts are sent. These rules sit before the catch-all so that they apply first.
        for (int i = 0; i < c.failing; ++i) rules.push_back({{"match", "excerpt " + std::to_string(i) + ";"}, {"error", "down"}});
        rules.push_back({{"match", "excerpt"}, {"response", "FACT: something"}});
        auto server = startServer(rules);
        const std::string script =
            "function distill() { ui.progress(0, 14); const p = [];"
            " for (let i = 0; i < " + std::to_string(c.sent) + "; i++) p.push('excerpt ' + i + ';');"
            " const r = llm.generateParallel(p, null, 4);"
            " llm.generateParallel(p.filter((x, i) => r[i].startsWith('__ERROR__')), null, 4);"
            " llm.generate('summary', 'synthesis');"
            " return { profile: 'p'.repeat(50), claims: [{ text: 'a claim', facts: [] }] }; }";
        HarnessRuntime::Reading reading;
        test::CallbackLog log;
        // execute is called directly so the Reading gets filled and profile and claims can be
        // checked.
        auto result = HarnessRuntime::execute(script, "test", corpus_.index, log.callbacks(), host_, &reading);
        ASSERT_TRUE(result) << result.error().description;
        EXPECT_EQ(result->profile, std::string(50, 'p'));
        EXPECT_EQ(json::parse(result->claims), json::parse(R"([{"text":"a claim","facts":[]}])"));
        // Retries do not add to attempted. Two of eight failing sends ten requests, yet attempted
        // stays 8.
        EXPECT_EQ(reading.attempted, c.sent);
        // The total comes from ui.progress(0, 14) and does not depend on how many excerpts were
        // sent.
        EXPECT_EQ(reading.progressTotal, 14);
        EXPECT_EQ(reading.unread(), c.unread);
        EXPECT_EQ(reading.composedFromNotes(), c.summaryFails);
        EXPECT_EQ(Distiller::tooManyUnread(reading.unread(), reading.attempted), c.tooMany);
        EXPECT_FALSE(reading.interrupted);
    }
}

// A run that throws still says how the reading went: that is why it failed.
TEST_F(Generate, AFailedRunStillCountsItsReading) {
    // Both excerpts fail and the script then throws, yet the Reading keeps attempted 2 and read 0.
    auto server = startServer(json::array({{{"match", "excerpt"}, {"error", "down"}}}));
    HarnessRuntime::Reading reading;
    test::CallbackLog log;
    auto result = HarnessRuntime::execute(
        "function distill() { ui.progress(0, 3); llm.generateParallel(['excerpt 1', 'excerpt 2'], null, 2);"
        " throw new Error('no usable facts'); }",
        "test", corpus_.index, log.callbacks(), host_, &reading);
    ASSERT_FALSE(result);
    EXPECT_EQ(reading.attempted, 2);
    EXPECT_EQ(reading.read, 0);
    EXPECT_EQ(reading.unread(), 2);
}

}  // namespace
}  // namespace kf
