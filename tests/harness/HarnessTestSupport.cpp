/*
 * Builds the shared fixtures of the harness suites. HarnessEnvironment ties a model client, a
 * trajectory and a run host to a per-test support folder. SmallCorpus gives a two-chat corpus with
 * one name mapping and two headlines. CallbackLog records what a run reports. runHarness sends a
 * script through HarnessRuntime::execute and keeps only the profile or the error, which outcome
 * turns into one comparable string.
 */
#include "HarnessTestSupport.h"

#include "support/Files.h"

namespace kf::test {

namespace {
OllamaClient::Config clientConfig(const std::string& supportDir) {
    OllamaClient::Config config;
    config.supportDir = supportDir;
    return config;
}
}  // namespace

// client_ takes trajectory_ by reference, which works because the header declares temp_ and
// trajectory_ before client_. The host starts with one model name for both roles and a two-hour
// limit, and tests overwrite its fields before running. The folder is made private before any run.
HarnessEnvironment::HarnessEnvironment()
    : client_(clientConfig(supportDir()), trajectory_),
      host_{client_, "gemma3:4b", "gemma3:4b", supportDir(), std::chrono::hours(2), {}} {
    Files::ensurePrivateDir(supportDir());
}

Result<std::string> HarnessEnvironment::runHarness(const std::string& script, const CorpusIndex& corpus,
                                                   CallbackLog* log, const std::string& origin) {
    CallbackLog own;
    // Without a caller's log, a local one takes the callbacks and lives until execute returns.
    auto outcome = HarnessRuntime::execute(script, origin, corpus, (log ? log : &own)->callbacks(), host_);
    if (!outcome) return outcome.error();
    return std::move(outcome->profile);
}

namespace {
// Three one-to-one messages spaced 3600 apart, where the middle one is from me and so gets no
// sender, plus one group message.
std::vector<Chat> makeChats() {
    Chat one;
    one.identifier = "+15550001111";
    one.participants = {"+15550001111"};
    for (int i = 0; i < 3; ++i) {
        Message m;
        m.date = 1700000000.0 + i * 3600;
        m.isFromMe = i == 1;
        if (!m.isFromMe) one.setSender(m, "+15550001111");
        m.setText("message " + std::to_string(i));
        one.messages.push_back(m);
    }
    Chat group;
    group.identifier = "chat42";
    group.isGroup = true;
    group.displayName = "Climbing";
    group.participants = {"+15550001111", "ann@example.com"};
    Message m;
    m.date = 1700100000.0;
    group.setSender(m, "ann@example.com");
    m.setText("see you there");
    group.messages.push_back(m);
    return {one, group};
}
}  // namespace

SmallCorpus::SmallCorpus()
    : chats(makeChats()),
      index{chats, NameMap{{"5550001111", "Bo Berg"}}, {"first headline", "second headline"}} {}

// Each lambda captures this, so the log must outlive every run given these callbacks.
HarnessRuntime::Callbacks CallbackLog::callbacks() {
    return {
        [this](const std::string& s) { statuses.push_back(s); },
        [this](const std::string& s) { facts.push_back(s); },
        [this](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); },
    };
}

std::string outcome(const Result<std::string>& result) {
    return result ? "OK: " + result.value() : result.error().description;
}

}  // namespace kf::test
