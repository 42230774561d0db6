// Every client operation against a model server that fails mid-reply: each
// ends in its clear error well within a bound that only catches a hang, and
// nothing is half stored: the call log holds whole records only, a download
// reports no progress past the cut, and no record vouches for a server that
// never answered properly.

#include <curl/curl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>

#include "FaultServer.h"
#include "ModelTestSupport.h"
#include "model/DistillError.h"
#include "support/Files.h"
#include "support/Http.h"

using namespace kf;
using nlohmann::json;
using test::FaultServer;

namespace {

struct ReplyFault {
    const char* name;
    std::function<FaultServer::Script(const std::string& body)> script;
    int code;   // the transport error's code when a reply breaks this way
};

void PrintTo(const ReplyFault& f, std::ostream* os) { *os << f.name; }

const ReplyFault kFaults[] = {
    {"resetMidBody", FaultServer::resetMidBody, CURLE_RECV_ERROR},
    {"cutShort", FaultServer::cutShort, CURLE_PARTIAL_FILE},
    {"garbage", [](const std::string&) { return FaultServer::garbage(); }, CURLE_UNSUPPORTED_PROTOCOL},
    {"headCut", [](const std::string&) { return FaultServer::headCut(); }, CURLE_RECV_ERROR},
    {"stall", FaultServer::stall, Http::kIdleTimeout},
};

// Catches a hang only: each case ends within a few seconds on an idle machine.
constexpr auto kHangBound = std::chrono::seconds(60);

class ClientHttpFault : public test::ModelTest, public ::testing::WithParamInterface<ReplyFault> {
protected:
    // The client of a server that breaks every reply of `body` this way.
    OllamaClient& clientOf(const std::string& body) {
        server_ = std::make_unique<FaultServer>(GetParam().script(body));
        config_.port = server_->port();
        config_.session = config_.pullSession = {1000, 20'000};
        config_.probeTimeout = std::chrono::milliseconds(500);
        config_.startProbes = 2;
        config_.binaryCandidates = {"/bin/true"};
        return client();
    }
    // The sent part of the body: what follows the head, up to the cut; none
    // when what is sent is no HTTP reply.
    std::string sentBody() const {
        const FaultServer::Script script = GetParam().script(body_);
        auto headEnd = script.bytes.find("\r\n\r\n");
        if (script.bytes.rfind("HTTP/", 0) != 0 || headEnd == std::string::npos) return {};
        return script.bytes.substr(headEnd + 4);
    }
    void expectTransportError(const Error& e) {
        EXPECT_EQ(e.kind, Error::Kind::transport) << e.description;
        EXPECT_EQ(e.code, GetParam().code) << e.description;
        EXPECT_FALSE(e.description.empty());
    }
    // The call log's lines; each must be a whole JSON record.
    std::vector<json> callLog() {
        log_.flush();
        auto lines = test::jsonLines(supportFile("trajectory.jsonl"));
        for (const auto& l : lines) EXPECT_TRUE(l.is_object() && l.contains("ms")) << l;
        return lines;
    }
    template <class F>
    auto timed(F&& operation) {
        auto start = std::chrono::steady_clock::now();
        auto result = operation();
        EXPECT_LT(std::chrono::steady_clock::now() - start, kHangBound);
        return result;
    }

    std::string body_;
    std::unique_ptr<FaultServer> server_;
};

TEST_P(ClientHttpFault, ModelListEndsInTheTransportError) {
    body_ = R"({"models":[)";
    for (int i = 0; i < 60; ++i) body_ += R"({"name":"model-)" + std::to_string(i) + R"(:latest","size":1},)";
    body_ += R"({"name":"gemma3:4b"}]})";
    OllamaClient& c = clientOf(body_);
    auto listed = timed([&] { return c.hasModel("gemma3:4b", {}); });
    ASSERT_FALSE(listed) << "listed: " << *listed;
    expectTransportError(listed.error());
}

TEST_P(ClientHttpFault, DownloadReportsNothingPastTheCut) {
    // Every line is a new whole percent, so each whole line that arrives reports once.
    for (int i = 0; i <= 100; ++i)
        body_ += R"({"status":"pulling","total":1000,"completed":)" + std::to_string(10 * i) + "}\n";
    OllamaClient& c = clientOf(body_);
    std::vector<std::int64_t> reported;
    auto pulled = timed([&] {
        return c.pull("gemma3:4b", [&](std::int64_t done, std::int64_t) { reported.push_back(done); }, {});
    });
    ASSERT_FALSE(pulled);
    expectTransportError(pulled.error());

    // Exactly the lines that arrived whole, in order.
    const std::string sent = sentBody();
    std::vector<std::int64_t> whole;
    for (std::size_t at = 0, nl; (nl = sent.find('\n', at)) != std::string::npos; at = nl + 1)
        whole.push_back(json::parse(sent.substr(at, nl - at))["completed"].get<std::int64_t>());
    EXPECT_EQ(reported, whole);
}

TEST_P(ClientHttpFault, GenerationEndsInTheTransportErrorAndLogsOneWholeRecord) {
    body_ = R"({"model":"gemma3:4b","response":")" + std::string(3000, 'g') + R"(","done":true})";
    OllamaClient& c = clientOf(body_);
    auto generated = timed([&] { return c.generate("a prompt", "gemma3:4b", std::nullopt, {}); });
    ASSERT_FALSE(generated) << "generated " << generated->size() << " bytes";
    expectTransportError(generated.error());

    auto lines = callLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["prompt"], "a prompt");
    EXPECT_EQ(lines[0]["error"], generated.error().description);
    EXPECT_FALSE(lines[0].contains("response"));
}

// The warm-up's recovery starts a server that never comes up properly (the
// broken one keeps the port), so it ends in the start's error; the probe of a
// broken server records nothing.
TEST_P(ClientHttpFault, WarmupAndStartEndInCouldNotStartAndRecordNoServer) {
    body_ = R"({"version":"0.6.5"})";
    OllamaClient& c = clientOf(body_);
    const std::string couldNotStart = "Distillation failed: couldn't start the Ollama server";

    Status warmed = timed([&] { return c.warmup("gemma3:4b", {}); });
    ASSERT_FALSE(warmed);
    EXPECT_TRUE(warmed.error().is(Error::Kind::distill, DistillError::ollamaFailed));
    EXPECT_EQ(warmed.error().description, couldNotStart);
    // Only the first "hi" was sent: the second waits for a server that answers.
    auto lines = callLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["prompt"], "hi");

    Status ensured = timed([&] { return c.ensureServer({}); });
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error().description, couldNotStart);
    EXPECT_FALSE(Files::exists(supportFile("server.json")));
}

INSTANTIATE_TEST_SUITE_P(Faults, ClientHttpFault, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
