#pragma once
// Shared setup of the harness suites: a private support folder, a model
// client for the private port, a small corpus and a one-call harness run.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corpus/CorpusIndex.h"
#include "harness/HarnessRuntime.h"
#include "model/OllamaClient.h"
#include "model/Trajectory.h"
#include "support/Result.h"
#include "testsupport/TestSupport.h"

namespace kf::test {

// What the callbacks of a run received, in order.
struct CallbackLog {
    std::vector<std::string> statuses;
    std::vector<std::string> facts;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    HarnessRuntime::Callbacks callbacks();
};

// A fresh support folder per test and a run's host around a real client of
// the private port (the tests that generate start the fake server there).
class HarnessEnvironment : public ::testing::Test {
protected:
    HarnessEnvironment();

    std::string supportDir() const { return temp_.file("data/Keelfold"); }
    std::string supportFile(const std::string& name) const { return supportDir() + "/" + name; }

    Result<std::string> runHarness(const std::string& script, const CorpusIndex& corpus,
                                   CallbackLog* log = nullptr, const std::string& origin = "test");

    TempDir temp_;
    Trajectory trajectory_{supportDir()};
    OllamaClient client_;
    HarnessRuntime::Host host_;
};

// Two chats (one with a resolved contact) and two headlines.
struct SmallCorpus {
    SmallCorpus();
    std::vector<Chat> chats;
    CorpusIndex index;
};

// The run's error text, or "OK: " + the profile.
std::string outcome(const Result<std::string>& result);

}  // namespace kf::test
