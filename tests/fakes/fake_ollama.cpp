// A stand-in for `ollama serve` in tests: the four HTTP paths the app uses,
// scripted replies, and a record of what it was asked.
//
// Environment:
//   OLLAMA_HOST              host:port to listen on (default 127.0.0.1:11434)
//   OLLAMA_NUM_PARALLEL, OLLAMA_KEEP_ALIVE   only recorded
//   FAKE_OLLAMA_MODELS       installed models, comma-separated (default "gemma3:4b";
//                            defined but empty: none)
//   FAKE_OLLAMA_PULL_TOTAL   bytes of the one download part (default 1000)
//   FAKE_OLLAMA_PULL_STEPS   progress lines after the 0 % line (default 4)
//   FAKE_OLLAMA_PULL_DELAY_MS  pause before each progress line (default 0)
//   FAKE_OLLAMA_PULL_ERROR   when set, the stream ends with {"error": value}
//                            after the progress lines and the model stays absent
//   FAKE_OLLAMA_PULL_LINES   a file whose lines are sent verbatim as the pull
//                            stream (overrides the generated stream)
//   FAKE_OLLAMA_SCRIPT       a JSON file of generation rules, either a list or
//                            {"rules": [...], "default": {...}}; a rule is
//                            {"match", "model", "response", "error", "delayMs",
//                             "status", "body"}; the first rule whose "match"
//                            is a substring of the prompt (and whose "model",
//                            when given, equals the request's) wins
//   FAKE_OLLAMA_DELAY_MS     pause before every generation reply
//   FAKE_OLLAMA_RECORD       JSON-lines file: one "start" line (argv, pid,
//                            OLLAMA_* and FAKE_OLLAMA_* variables), then one
//                            line per request with the generations in flight
//   FAKE_OLLAMA_THREADS      worker threads (default 8)
//   FAKE_OLLAMA_READER       "faithful" or "credulous": generations that no
//                            rule matches are answered by the reader
//                            (PromptReader.h), which reads the prompt's
//                            transcript for planted facts; each request line
//                            of the record then says what it took the prompt
//                            for and which facts it reported
//   FAKE_OLLAMA_EVENTS       with the reader: an events file (tools/EventPlanter.h);
//                            the reader also reports the events whose tellings
//                            a prompt's transcript holds

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PromptReader.h"

extern char** environ;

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

std::string nowText() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

class Recorder {
public:
    explicit Recorder(std::string path) : path_(std::move(path)) {}

    void write(const json& line) {
        if (path_.empty()) return;
        std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        std::lock_guard<std::mutex> lock(mutex_);
        // Opened per line with O_APPEND so a SIGKILL never loses a written line.
        int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return;
        const char* p = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            ssize_t n = ::write(fd, p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::close(fd);
    }

private:
    std::string path_;
    std::mutex mutex_;
};

class Models {
public:
    Models() {
        const char* v = std::getenv("FAKE_OLLAMA_MODELS");
        std::string list = v ? v : "gemma3:4b";
        std::stringstream in(list);
        std::string item;
        while (std::getline(in, item, ','))
            if (!item.empty()) names_.push_back(item);
    }
    json tags() {
        std::lock_guard<std::mutex> lock(mutex_);
        json models = json::array();
        for (const auto& n : names_)
            models.push_back({{"name", n},
                              {"model", n},
                              {"modified_at", "2024-01-01T00:00:00Z"},
                              {"size", 3338801804LL},
                              {"digest", "a2af6cc3eb7fa8be8504abaf9b04e88f17a119ec3f04a3addf55f92841195f5a"}});
        return {{"models", models}};
    }
    void install(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& n : names_)
            if (n == name) return;
        names_.push_back(name);
    }

private:
    std::mutex mutex_;
    std::vector<std::string> names_;
};

json loadScript() {
    std::string path = env("FAKE_OLLAMA_SCRIPT");
    if (path.empty()) return json::object();
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    json doc = json::parse(ss.str(), nullptr, false);
    if (doc.is_discarded()) {
        std::fprintf(stderr, "fake_ollama: %s is not JSON\n", path.c_str());
        std::exit(2);
    }
    if (doc.is_array()) return json{{"rules", doc}};
    return doc;
}

const json* pickRule(const json& script, const std::string& prompt, const std::string& model, bool orDefault) {
    if (auto rules = script.find("rules"); rules != script.end() && rules->is_array()) {
        for (const auto& rule : *rules) {
            if (!rule.is_object()) continue;
            std::string match = rule.value("match", std::string());
            if (prompt.find(match) == std::string::npos) continue;
            if (rule.contains("model") && rule["model"] != model) continue;
            return &rule;
        }
    }
    if (!orDefault) return nullptr;
    if (auto d = script.find("default"); d != script.end() && d->is_object()) return &*d;
    return nullptr;
}

// Bodies are read through a content reader: the library's plain handlers
// refuse bodies over 8 KB that carry curl's default form content type, and
// the real server reads the body as JSON whatever the type says.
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

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "serve") != 0) {
        std::fprintf(stderr, "usage: %s serve\n", argv[0]);
        return 2;
    }

    std::string host = env("OLLAMA_HOST", "127.0.0.1:11434");
    if (host.rfind("http://", 0) == 0) host = host.substr(7);
    std::string bindHost = host;
    int port = 11434;
    if (auto colon = host.rfind(':'); colon != std::string::npos) {
        bindHost = host.substr(0, colon);
        port = std::atoi(host.c_str() + colon + 1);
    }
    if (bindHost.size() > 2 && bindHost.front() == '[' && bindHost.back() == ']')
        bindHost = bindHost.substr(1, bindHost.size() - 2);   // [::1]
    if (bindHost.empty()) bindHost = "127.0.0.1";

    Recorder recorder(env("FAKE_OLLAMA_RECORD"));
    Models models;
    const json script = loadScript();
    std::optional<kf::fake::Credence> credence;
    if (std::string reader = env("FAKE_OLLAMA_READER"); !reader.empty()) {
        if (reader == "faithful") credence = kf::fake::Credence::faithful;
        else if (reader == "credulous") credence = kf::fake::Credence::credulous;
        else {
            std::fprintf(stderr, "fake_ollama: FAKE_OLLAMA_READER must be faithful or credulous\n");
            return 2;
        }
    }
    std::optional<kf::fake::EventBook> events;
    if (std::string path = env("FAKE_OLLAMA_EVENTS"); !path.empty()) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (in) events = kf::fake::EventBook::fromJson(json::parse(text.str(), nullptr, false));
        if (!events) {
            std::fprintf(stderr, "fake_ollama: FAKE_OLLAMA_EVENTS: %s is not a readable events file\n", path.c_str());
            return 2;
        }
    }
    const long globalDelay = envLong("FAKE_OLLAMA_DELAY_MS", 0);
    std::atomic<int> inFlight{0};
    std::atomic<int> maxInFlight{0};

    {
        json seen = json::object();
        for (char** e = environ; e && *e; ++e) {
            std::string kv = *e;
            auto eq = kv.find('=');
            if (eq == std::string::npos) continue;
            std::string name = kv.substr(0, eq);
            if (name.rfind("OLLAMA_", 0) == 0 || name.rfind("FAKE_OLLAMA_", 0) == 0)
                seen[name] = kv.substr(eq + 1);
        }
        json args = json::array();
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        recorder.write({{"event", "start"}, {"pid", ::getpid()}, {"argv", args}, {"env", seen}});
    }

    httplib::Server svr;
    gServer = &svr;
    const long threads = envLong("FAKE_OLLAMA_THREADS", 8);
    svr.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    svr.set_payload_max_length(512u * 1024 * 1024);
    // The library's default is SO_REUSEPORT, which lets a second server bind
    // the same port beside the first (the real one refuses: address in use)
    // and does not help past connections in TIME_WAIT. SO_REUSEADDR does both
    // right.
    svr.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });

    auto recordRequest = [&](const httplib::Request& req, const json& body, int flying, const json& reader = nullptr) {
        json line{{"event", "request"}, {"method", req.method}, {"path", req.path}};
        if (!reader.is_null()) line["reader"] = reader;
        if (body.is_object()) {
            for (const char* key : {"model", "prompt", "options", "stream"})
                if (body.contains(key)) line[key] = body[key];
        }
        if (flying >= 0) {
            line["inFlight"] = flying;
            line["maxInFlight"] = maxInFlight.load();
        }
        recorder.write(line);
    };

    svr.Get("/api/version", [&](const httplib::Request& req, httplib::Response& res) {
        recordRequest(req, nullptr, -1);
        res.set_content(R"({"version":"0.0.0-fake"})", "application/json");
    });

    svr.Get("/api/tags", [&](const httplib::Request& req, httplib::Response& res) {
        recordRequest(req, nullptr, -1);
        res.set_content(models.tags().dump(), "application/json");
    });

    svr.Post("/api/pull", [&](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
        json body = json::parse(readBody(reader), nullptr, false);
        recordRequest(req, body, -1);
        std::string name = body.is_object() ? body.value("model", body.value("name", "")) : "";
        std::vector<std::string> lines;
        bool installs = false;
        if (std::string file = env("FAKE_OLLAMA_PULL_LINES"); !file.empty()) {
            std::ifstream in(file);
            std::string l;
            while (std::getline(in, l)) lines.push_back(l);
            installs = true;
        } else {
            const long long total = envLong("FAKE_OLLAMA_PULL_TOTAL", 1000);
            const long steps = std::max(1L, envLong("FAKE_OLLAMA_PULL_STEPS", 4));
            const std::string digest = "sha256:aeda25e63ebd698fab8638ffb778e68bed908b960d39d0becc650fa981609d25";
            lines.push_back(json{{"status", "pulling manifest"}}.dump());
            for (long i = 0; i <= steps; ++i)
                lines.push_back(json{{"status", "pulling " + digest.substr(7, 12)},
                                     {"digest", digest},
                                     {"total", total},
                                     {"completed", total * i / steps}}
                                    .dump());
            if (std::string err = env("FAKE_OLLAMA_PULL_ERROR"); !err.empty()) {
                lines.push_back(json{{"error", err}}.dump());
            } else {
                for (const char* s : {"verifying sha256 digest", "writing manifest", "success"})
                    lines.push_back(json{{"status", s}}.dump());
                installs = true;
            }
        }
        const long delay = envLong("FAKE_OLLAMA_PULL_DELAY_MS", 0);
        auto index = std::make_shared<std::size_t>(0);
        res.set_chunked_content_provider(
            "application/x-ndjson",
            [&models, lines, installs, name, delay, index](size_t, httplib::DataSink& sink) {
                if (*index < lines.size()) {
                    sleepMs(delay);
                    std::string l = lines[(*index)++] + "\n";
                    return sink.write(l.data(), l.size());
                }
                if (installs && !name.empty()) models.install(name);
                sink.done();
                return true;
            });
    });

    svr.Post("/api/generate", [&](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
        int flying = ++inFlight;
        for (int seen = maxInFlight.load(); flying > seen && !maxInFlight.compare_exchange_weak(seen, flying);) {
        }
        json body = json::parse(readBody(reader), nullptr, false);

        std::string prompt, model;
        bool stream = true;   // the real server streams unless told otherwise
        if (body.is_object()) {
            if (body.contains("prompt") && body["prompt"].is_string()) prompt = body["prompt"];
            if (body.contains("model") && body["model"].is_string()) model = body["model"];
            if (body.contains("stream") && body["stream"].is_boolean()) stream = body["stream"];
        }
        // With the reader on, rules still win (to script a failure), but the
        // default answer is the reader's.
        const json* rule = pickRule(script, prompt, model, !credence);
        std::optional<kf::fake::ReaderAnswer> read;
        if (credence && !rule) read = kf::fake::answer(prompt, *credence, events ? &*events : nullptr);
        recordRequest(req, body, flying,
                      read ? json{{"kind", kf::fake::kindName(read->kind)}, {"facts", read->facts}} : json(nullptr));
        sleepMs(globalDelay);
        if (rule) sleepMs(rule->value("delayMs", 0L));

        int status = rule ? rule->value("status", 200) : 200;
        std::string text = read ? read->reply : rule ? rule->value("response", std::string("ok")) : std::string("ok");
        if (rule && rule->contains("body")) {
            const json& raw = (*rule)["body"];
            res.status = status;
            res.set_content(raw.is_string() ? raw.get<std::string>() : raw.dump(), "application/json");
        } else if (rule && rule->contains("error")) {
            res.status = status;
            res.set_content(json{{"error", (*rule)["error"]}}.dump(), "application/json");
        } else {
            json reply{{"model", model},        {"created_at", nowText()}, {"response", text},
                       {"done", true},          {"done_reason", "stop"},   {"total_duration", 1000},
                       {"eval_count", 1}};
            res.status = status;
            if (stream) {
                json first = reply;
                first["done"] = false;
                first.erase("done_reason");
                json last = reply;
                last["response"] = "";
                res.set_content(first.dump() + "\n" + last.dump() + "\n", "application/x-ndjson");
            } else {
                res.set_content(reply.dump(-1, ' ', false, json::error_handler_t::replace),
                                "application/json");
            }
        }
        --inFlight;
    });

    struct sigaction sa {};
    sa.sa_handler = onTerminate;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    if (!svr.bind_to_port(bindHost, port)) {
        std::fprintf(stderr, "Error: listen tcp %s:%d: bind: address already in use\n", bindHost.c_str(), port);
        return 1;
    }
    svr.listen_after_bind();
    return 0;
}
