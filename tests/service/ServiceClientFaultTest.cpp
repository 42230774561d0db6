// Every request of the service client against a server that breaks its
// answer: each ends in its plain-words error, within a bound that only
// catches a hang, and an answer cut short is never read as a whole one, even
// when the part that arrived is valid JSON.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "FaultServer.h"
#include "service/ServiceClient.h"

namespace kf {
namespace {

using test::FaultServer;
using namespace std::chrono_literals;

// Answers that would be accepted whole, so only the fault can refuse them.
constexpr const char* kCreated = R"({"url":"https://e.test/p/abc","id":"abc","token":"t0k3n"})";
constexpr const char* kAcknowledged = R"({"ok":true,"id":"r-1"})";
constexpr const char* kRelease = R"({"version":"9.9.9","url":"https://e.test/dl","notes":"n"})";

constexpr const char* kLost = "the network connection was lost";
constexpr const char* kTimedOut = "the request timed out";

struct Operation {
    const char* name;
    const char* answer;
    // The error of the request, or nothing when it succeeded.
    std::function<std::optional<Error>(const ServiceClient&)> run;
};

template <class T>
std::optional<Error> errorOf(const Result<T>& result) {
    if (result) return std::nullopt;
    return result.error();
}

const Operation kOperations[] = {
    {"create", kCreated, [](const ServiceClient& c) { return errorOf(c.createProfile("# Me\n")); }},
    {"update", "{}", [](const ServiceClient& c) { return errorOf(c.updateProfile("abc", "t0k3n", "# Me\n")); }},
    {"report", kAcknowledged, [](const ServiceClient& c) { return errorOf(c.postReport({{"trigger", "manual"}})); }},
    {"release", kRelease, [](const ServiceClient& c) { return errorOf(c.release()); }},
};

struct FaultCase {
    const char* name;
    std::function<FaultServer::Script(const std::string& answer)> script;
    const char* description;
};

const FaultCase kFaults[] = {
    {"reset", [](const std::string& a) { return FaultServer::resetMidBody(a); }, kLost},
    {"cutShort", [](const std::string& a) { return FaultServer::cutShort(a); }, kLost},
    {"garbage", [](const std::string&) { return FaultServer::garbage(); }, kLost},
    {"headCut", [](const std::string&) { return FaultServer::headCut(); }, kLost},
    {"stall", [](const std::string& a) { return FaultServer::stall(a); }, kTimedOut},
};

TEST(ServiceClientFault, EveryRequestEndsInItsPlainError) {
    for (const auto& fault : kFaults) {
        for (const auto& op : kOperations) {
            SCOPED_TRACE(std::string(op.name) + " / " + fault.name);
            FaultServer server(fault.script(op.answer));
            ServiceClient client(server.url(""), 1500ms);
            auto start = std::chrono::steady_clock::now();
            auto error = op.run(client);
            EXPECT_LT(std::chrono::steady_clock::now() - start, 120s);   // a hang, not a slow machine
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind, Error::Kind::transport);
            EXPECT_EQ(error->description, fault.description);
        }
    }
}

// The same answers whole are accepted: the errors above come from the faults.
TEST(ServiceClientFault, TheSameAnswersWholeAreAccepted) {
    for (const auto& op : kOperations) {
        SCOPED_TRACE(op.name);
        FaultServer server(FaultServer::Script{FaultServer::okHead(std::string(op.answer).size()) + op.answer});
        ServiceClient client(server.url(""), 1500ms);
        auto error = op.run(client);
        EXPECT_FALSE(error) << error->description;
    }
}

}  // namespace
}  // namespace kf
