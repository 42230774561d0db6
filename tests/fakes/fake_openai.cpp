// A stand-in for an OpenAI-compatible local server (llama.cpp's llama-server,
// LocalAI, LM Studio, vLLM) in tests: the two paths the app uses, scripted
// replies, a record of what it was asked, and a way to die in the middle.
//
// Environment:
//   FAKE_OPENAI_PORT_FILE   listens on a free loopback port and writes its
//                           number to this file once it accepts connections
//   FAKE_OPENAI_MODELS      the models offered, comma-separated (default
//                           "gemma-3-4b-it-Q4_K_M.gguf"; defined but empty: none)
//   FAKE_OPENAI_META        "1": each model entry carries a "meta" object
//                           (size and parameters, as llama-server gives)
//   FAKE_OPENAI_SCRIPT      a JSON file of completion rules, a list or
//                           {"rules": [...], "default": {...}}; a rule is
//                           {"match", "response", "error", "delayMs", "status",
//                            "body"}; the first rule whose "match" is a
//                           substring of the prompt wins
//   FAKE_OPENAI_DELAY_MS    pause before every completion reply
//   FAKE_OPENAI_DIE_AFTER   the process ends (without a reply) when this many
//                           completions have been answered and another arrives
//   FAKE_OPENAI_RECORD      JSON-lines file, one line per request

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;

std::string env(const char* name, const std::string& fallback = {}) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : fallback;
}

long envLong(const char* name, long fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    return (end && *end == '\0') ? n : fallback;
}

void sleepMs(long ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// One line per write, appended, so that a death loses no written line.
void record(const std::string& path, std::mutex& lock, const json& line) {
    if (path.empty()) return;
    std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::lock_guard<std::mutex> guard(lock);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

json loadScript() {
    std::string path = env("FAKE_OPENAI_SCRIPT");
    if (path.empty()) return json::object();
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    json doc = json::parse(ss.str(), nullptr, false);
    if (doc.is_discarded()) {
        std::fprintf(stderr, "fake_openai: %s is not JSON\n", path.c_str());
        std::exit(2);
    }
    return doc.is_array() ? json{{"rules", doc}} : doc;
}

const json* pickRule(const json& script, const std::string& prompt) {
    if (auto rules = script.find("rules"); rules != script.end() && rules->is_array())
        for (const auto& rule : *rules)
            if (rule.is_object() && prompt.find(rule.value("match", std::string())) != std::string::npos)
                return &rule;
    if (auto d = script.find("default"); d != script.end() && d->is_object()) return &*d;
    return nullptr;
}

std::string readBody(const httplib::ContentReader& reader) {
    std::string body;
    reader([&](const char* data, size_t length) {
        body.append(data, length);
        return true;
    });
    return body;
}

httplib::Server* gServer = nullptr;
void onTerminate(int) {
    if (gServer) gServer->stop();
}

}  // namespace

int main() {
    const std::string recordPath = env("FAKE_OPENAI_RECORD");
    std::mutex recordLock;
    std::vector<std::string> models;
    {
        std::stringstream in(env("FAKE_OPENAI_MODELS", "gemma-3-4b-it-Q4_K_M.gguf"));
        for (std::string item; std::getline(in, item, ',');)
            if (!item.empty()) models.push_back(item);
    }
    const bool meta = env("FAKE_OPENAI_META") == "1";
    const json script = loadScript();
    const long delay = envLong("FAKE_OPENAI_DELAY_MS", 0);
    const long dieAfter = envLong("FAKE_OPENAI_DIE_AFTER", -1);
    std::atomic<long> answered{0};

    httplib::Server svr;
    gServer = &svr;
    svr.new_task_queue = [] { return new httplib::ThreadPool(8); };
    svr.set_payload_max_length(512u * 1024 * 1024);

    svr.Get("/v1/models", [&](const httplib::Request& req, httplib::Response& res) {
        record(recordPath, recordLock, {{"method", req.method}, {"path", req.path}});
        json data = json::array();
        for (const auto& id : models) {
            // "created" changes with every request, as llama-server's does.
            json entry{{"id", id}, {"object", "model"}, {"created", std::time(nullptr)}, {"owned_by", "llamacpp"}};
            if (meta) entry["meta"] = {{"n_params", 3880263168LL}, {"size", 2489757856LL}, {"n_ctx_train", 131072}};
            data.push_back(entry);
        }
        res.set_content(json{{"object", "list"}, {"data", data}}.dump(), "application/json");
    });

    svr.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& reader) {
        json body = json::parse(readBody(reader), nullptr, false);
        std::string prompt, model;
        if (body.is_object()) {
            model = body.value("model", std::string());
            if (body.contains("messages") && body["messages"].is_array() && !body["messages"].empty()) {
                const json& last = body["messages"].back();
                if (last.is_object() && last.contains("content") && last["content"].is_string())
                    prompt = last["content"];
            }
        }
        json line{{"method", req.method}, {"path", req.path}, {"model", model}, {"prompt", prompt}};
        if (body.is_object())
            for (const char* key : {"temperature", "max_tokens", "num_ctx", "stream"})
                if (body.contains(key)) line[key] = body[key];
        record(recordPath, recordLock, line);
        if (dieAfter >= 0 && answered.load() >= dieAfter) {
            record(recordPath, recordLock, {{"event", "died"}});
            ::_exit(3);
        }
        sleepMs(delay);
        const json* rule = pickRule(script, prompt);
        if (rule) sleepMs(rule->value("delayMs", 0L));
        res.status = rule ? rule->value("status", 200) : 200;
        if (rule && rule->contains("body")) {
            const json& raw = (*rule)["body"];
            res.set_content(raw.is_string() ? raw.get<std::string>() : raw.dump(), "application/json");
        } else if (rule && rule->contains("error")) {
            res.set_content(json{{"error", {{"message", (*rule)["error"]}, {"type", "server_error"}}}}.dump(),
                            "application/json");
        } else {
            std::string text = rule ? rule->value("response", std::string("ok")) : std::string("ok");
            json reply{{"id", "chatcmpl-1"},
                       {"object", "chat.completion"},
                       {"created", std::time(nullptr)},
                       {"model", model},
                       {"choices", json::array({{{"index", 0},
                                                 {"message", {{"role", "assistant"}, {"content", text}}},
                                                 {"finish_reason", "stop"}}})}};
            res.set_content(reply.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
        }
        ++answered;
    });

    struct sigaction sa {};
    sa.sa_handler = onTerminate;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    const int port = svr.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "fake_openai: cannot listen\n");
        return 1;
    }
    if (std::string file = env("FAKE_OPENAI_PORT_FILE"); !file.empty()) {
        std::string tmp = file + ".tmp";
        std::ofstream(tmp) << port << "\n";
        std::rename(tmp.c_str(), file.c_str());
    }
    svr.listen_after_bind();
    return 0;
}
