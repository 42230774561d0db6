#pragma once
// Shared setup of the harness suites: a private support folder, a clean
// environment, a small corpus and a one-call harness run.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corpus/CorpusIndex.h"
#include "harness/HarnessRuntime.h"
#include "support/Result.h"
#include "testsupport/TestSupport.h"

namespace kf::test {

// Points XDG_DATA_HOME at a fresh folder and clears every setting the harness
// reads, so no test sees the developer's own files or configuration.
class HarnessEnvironment : public ::testing::Test {
protected:
    HarnessEnvironment();

    std::string supportFile(const std::string& name) const;

    TempDir temp_;

private:
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Two chats (one with a resolved contact) and two headlines.
struct SmallCorpus {
    SmallCorpus();
    std::vector<Chat> chats;
    CorpusIndex index;
};

// What the callbacks of a run received, in order.
struct CallbackLog {
    std::vector<std::string> statuses;
    std::vector<std::string> facts;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    HarnessRuntime::Callbacks callbacks();
};

Result<std::string> runHarness(const std::string& script, const CorpusIndex& corpus,
                               CallbackLog* log = nullptr, const std::string& origin = "test");
// The run's error text, or "OK: " + the profile.
std::string outcome(const Result<std::string>& result);

}  // namespace kf::test
