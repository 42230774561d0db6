// The HTTP layer against a server that fails in the ways real ones do. Every
// case must end in the right outcome (a whole reply, or a transport error
// with its code) well within a bound that only catches a hang, and a line
// stream must never hand over a fragment of a line that was cut off.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FaultServer.h"
#include "support/Http.h"

using namespace kf;
using test::FaultServer;

namespace {

// Lines as a model server streams them, each ending in '\n'.
std::string lines(std::size_t count, std::size_t width) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        std::string n = std::to_string(i);
        out += "{\"response\":\"" + std::string(width, static_cast<char>('a' + i % 26)) + "\",\"n\":" + n + "}\n";
    }
    return out;
}

struct FaultCase {
    const char* name;
    // Made when the case runs: the huge body is not built for every test process.
    std::function<FaultServer::Script()> script;
    std::optional<int> error;   // the transport error's code, or nothing for a whole reply
};

const std::vector<FaultCase>& faultCases() {
    static const std::vector<FaultCase> cases = {
        {"reset mid-body", [] { return FaultServer::resetMidBody(lines(40, 60)); }, CURLE_RECV_ERROR},
        {"reply cut short", [] { return FaultServer::cutShort(lines(40, 60)); }, CURLE_PARTIAL_FILE},
        {"garbage instead of HTTP", [] { return FaultServer::garbage(); }, CURLE_UNSUPPORTED_PROTOCOL},
        {"closed inside the head", [] { return FaultServer::headCut(); }, CURLE_RECV_ERROR},
        {"silence past the idle limit", [] { return FaultServer::stall(lines(40, 60)); }, Http::kIdleTimeout},
        // 8-byte pieces 150 ms apart: the head alone takes longer than the
        // idle limit, though each of its lines arrives well within it.
        {"slow trickle under the idle limit", [] { return FaultServer::trickle(lines(2, 30), 8, 150); },
         std::nullopt},
        {"huge body",
         [] {
             std::string body = lines(8 * 1024, 1000);   // about 8 MiB in 1 KiB lines
             return FaultServer::Script{FaultServer::okHead(body.size()) + body};
         },
         std::nullopt},
    };
    return cases;
}

Http::Request requestTo(const FaultServer& server) {
    Http::Request r;
    r.method = "POST";
    r.url = server.url("/api/generate");
    r.body = R"({"model":"m","prompt":"p"})";
    r.idleTimeoutMs = 1000;
    // Far above every case's own end, even on a loaded machine: reaching it
    // means the layer missed the fault.
    r.totalTimeoutMs = 150'000;
    return r;
}

// The body as the script sends it: whatever follows the head.
std::string sentBody(const FaultServer::Script& script) {
    auto headEnd = script.bytes.find("\r\n\r\n");
    return headEnd == std::string::npos ? std::string() : script.bytes.substr(headEnd + 4);
}

// Catches a hang only; the cases end within seconds on an idle machine.
constexpr auto kHangBound = std::chrono::seconds(200);

class HttpFault : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HttpFault, SendEndsInTheRightOutcome) {
    const FaultCase& c = faultCases()[GetParam()];
    const FaultServer::Script script = c.script();
    FaultServer server(script);
    auto start = std::chrono::steady_clock::now();
    auto reply = Http::send(requestTo(server));
    auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_LT(elapsed, kHangBound);
    if (c.error) {
        ASSERT_FALSE(reply) << "status " << reply->status;
        EXPECT_EQ(reply.error().kind, Error::Kind::transport);
        EXPECT_EQ(reply.error().code, *c.error) << reply.error().description;
        EXPECT_FALSE(reply.error().description.empty());
    } else {
        ASSERT_TRUE(reply) << reply.error().description;
        EXPECT_EQ(reply->status, 200);
        EXPECT_TRUE(reply->body == sentBody(script)) << "body of " << reply->body.size() << " bytes";
    }
    EXPECT_EQ(server.connections(), 1u);
}

TEST_P(HttpFault, LineStreamEndsInTheRightOutcomeWithWholeLinesOnly) {
    const FaultCase& c = faultCases()[GetParam()];
    const FaultServer::Script script = c.script();
    FaultServer server(script);
    std::string joined;
    std::size_t count = 0;
    auto start = std::chrono::steady_clock::now();
    auto status = Http::sendStreamingLines(requestTo(server), [&](std::string_view line) {
        joined.append(line).push_back('\n');
        ++count;
        return true;
    });
    auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_LT(elapsed, kHangBound);
    const std::string whole = sentBody(script);
    if (c.error) {
        ASSERT_FALSE(status) << "status " << *status;
        EXPECT_EQ(status.error().kind, Error::Kind::transport);
        EXPECT_EQ(status.error().code, *c.error) << status.error().description;
        // What was handed over is whole lines from the start of the body.
        EXPECT_EQ(whole.compare(0, joined.size(), joined), 0) << "after " << count << " lines";
    } else {
        ASSERT_TRUE(status) << status.error().description;
        EXPECT_EQ(*status, 200);
        EXPECT_TRUE(joined == whole) << count << " lines, " << joined.size() << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, HttpFault, ::testing::Range<std::size_t>(0, faultCases().size()),
                         [](const auto& info) {
                             std::string name = faultCases()[info.param].name;
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

}  // namespace
