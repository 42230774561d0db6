/*
 * Parses the model-server setting into one of four kinds and gives its text form and address. A
 * system-wide Ollama service is recognised through a ProcessTable: the port's listeners must be
 * system accounts, and one of their processes must be "ollama serve" run from a root-owned file
 * that only root may write. RealProcessTable reads /proc and /etc/login.defs. makeModelClient
 * returns an OpenAiClient for an OpenAI-compatible server and otherwise an OllamaClient, pointed
 * at an external address where one is given and, for the service, handed a check that the port
 * still belongs to system accounts.
 */
#include "model/ModelServer.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "model/DistillError.h"
#include "model/OllamaClient.h"
#include "model/OpenAiClient.h"
#include "model/Processes.h"
#include "support/Files.h"
#include "support/Strings.h"

namespace kf {

namespace {

// Used when /etc/login.defs is unreadable or has no positive UID_MIN.
constexpr uid_t kDefaultFirstPersonAccount = 1000;

Error notAServer(std::string_view text) {
    return Error{Error::Kind::system, EINVAL,
                 "\"" + std::string(text) +
                     "\" is not a model server: use ollama:http://HOST:PORT for an Ollama server or "
                     "openai:http://HOST:PORT for an OpenAI-compatible one (llama.cpp's llama-server, "
                     "LocalAI, LM Studio, vLLM)"};
}

std::string withoutTail(std::string url, bool openai) {
    if (openai) return OpenAiClient::serverRoot(std::move(url));
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string baseName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

class RealProcessTable final : public ProcessTable {
public:
    std::vector<uid_t> listenerAccounts(int port) const override { return Processes::listenerAccounts(port); }

    // Entries are the numeric /proc directories owned by the account; one that vanishes during the
    // scan fails stat and is skipped. The command line is split at NULs, keeping a final argument
    // without one.
    std::vector<Process> processesOf(uid_t account) const override {
        std::vector<Process> out;
        DIR* d = ::opendir("/proc");
        if (!d) return out;
        while (dirent* e = ::readdir(d)) {
            int pid = 0;
            if (!Strings::parseInt32(e->d_name, pid) || pid <= 0) continue;
            const std::string dir = std::string("/proc/") + e->d_name;
            struct stat st {};
            // The directory belongs to the process's effective account.
            if (::stat(dir.c_str(), &st) != 0 || st.st_uid != account) continue;
            Process p;
            p.pid = pid;
            if (auto cmdline = Files::read(dir + "/cmdline")) {
                std::string arg;
                for (char c : *cmdline) {
                    if (c == '\0') {
                        p.argv.push_back(arg);
                        arg.clear();
                    } else {
                        arg += c;
                    }
                }
                if (!arg.empty()) p.argv.push_back(arg);
            }
            p.executable = Processes::executableOf(pid);
            out.push_back(std::move(p));
        }
        ::closedir(d);
        return out;
    }

    std::optional<FileFacts> fileFacts(const std::string& path) const override {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::nullopt;
        return FileFacts{st.st_uid, static_cast<unsigned>(st.st_mode)};
    }

    uid_t self() const override { return ::getuid(); }

    uid_t firstPersonAccount() const override {
        auto text = Files::read("/etc/login.defs");
        if (!text) return kDefaultFirstPersonAccount;
        for (const auto& line : Strings::splitLines(*text)) {
            std::istringstream in(line);
            std::string key, value;
            // The first UID_MIN line with a positive value wins, so "UID_MIN 1000" gives 1000.
            if (!(in >> key >> value) || key != "UID_MIN") continue;
            int n = 0;
            if (Strings::parseInt32(value, n) && n > 0) return static_cast<uid_t>(n);
        }
        return kDefaultFirstPersonAccount;
    }
};

}  // namespace

Result<ModelServer> ModelServer::parse(std::string_view text) {
    // "private" and "service" must match whole after trimming; the error still quotes the text as
    // given.
    const std::string t = Strings::trim(text);
    if (t == "private") return ModelServer{Kind::privateServer, {}};
    if (t == "service") return ModelServer{Kind::systemService, {}};
    for (auto [prefix, kind] : {std::pair{std::string_view("ollama:"), Kind::ollama},
                                std::pair{std::string_view("openai:"), Kind::openai}}) {
        if (!Strings::startsWith(t, prefix)) continue;
        std::string url = withoutTail(t.substr(prefix.size()), kind == Kind::openai);
        if (!Strings::isWebAddress(url)) return notAServer(text);
        return ModelServer{kind, url};
    }
    return notAServer(text);
}

std::string ModelServer::text() const {
    switch (kind) {
        case Kind::privateServer: return "private";
        case Kind::systemService: return "service";
        case Kind::ollama: return "ollama:" + url;
        case Kind::openai: return "openai:" + url;
    }
    // Reached only by a kind outside the enumeration.
    return "private";
}

std::string ModelServer::address() const {
    switch (kind) {
        case Kind::privateServer: return "http://127.0.0.1:" + std::to_string(OllamaClient::kDefaultPort);
        case Kind::systemService: return "http://127.0.0.1:" + std::to_string(kServicePort);
        case Kind::ollama:
        case Kind::openai: return url;
    }
    return url;
}

const ProcessTable& ProcessTable::real() {
    static const RealProcessTable table;
    return table;
}

namespace SystemService {

bool isSystemAccount(uid_t account, const ProcessTable& table) {
    // Our own account is never a system account, even when its number is below the first person's.
    return account != table.self() && account < table.firstPersonAccount();
}

std::optional<Found> find(const ProcessTable& table, int port) {
    auto accounts = table.listenerAccounts(port);
    // One account, and one the system made: a person's listener (another
    // user's, or a server of our own) is never offered as the service.
    if (accounts.size() != 1 || !isSystemAccount(accounts.front(), table)) return std::nullopt;
    const uid_t account = accounts.front();
    for (const auto& process : table.processesOf(account)) {
        if (process.argv.size() < 2 || process.argv[1] != "serve") continue;
        // Where we may not read the executable link, the command line names it.
        std::string program = process.executable.value_or(process.argv.front());
        // A relative or empty program, or one not named ollama, is passed over; the first process
        // passing every test is the one returned.
        if (program.empty() || program.front() != '/' || baseName(program) != "ollama") continue;
        auto facts = table.fileFacts(program);
        // The program must be a regular file owned by root that neither group nor others may
        // write.
        if (!facts || !S_ISREG(facts->mode) || facts->owner != 0 || (facts->mode & (S_IWGRP | S_IWOTH)) != 0)
            continue;
        return Found{account, program};
    }
    return std::nullopt;
}

Status checkStillService(const ProcessTable& table, int port) {
    auto accounts = table.listenerAccounts(port);
    const bool service = !accounts.empty() && std::all_of(accounts.begin(), accounts.end(), [&](uid_t a) {
        return isSystemAccount(a, table);
    });
    if (service) return okStatus();
    return DistillError::makeOllamaFailed(
        "the Ollama service on 127.0.0.1:" + std::to_string(port) +
        " is no longer there, or a person's program listens in its place; nothing was sent to it. Start "
        "the service, or choose Keelfold's own model server in Settings");
}

}  // namespace SystemService

std::unique_ptr<ModelClient> makeModelClient(const ModelServer& server, Trajectory& log,
                                             const std::string& supportDir, const ProcessTable& table,
                                             int servicePort) {
    if (server.kind == ModelServer::Kind::openai) return std::make_unique<OpenAiClient>(OpenAiClient::Config{server.url}, log);
    OllamaClient::Config config;
    config.supportDir = supportDir;
    if (server.kind == ModelServer::Kind::systemService) {
        config.externalURL = "http://127.0.0.1:" + std::to_string(servicePort);
        // The lambda keeps a reference to the table, so the table must outlive the returned
        // client; the port is copied.
        config.externalCheck = [&table, servicePort] { return SystemService::checkStillService(table, servicePort); };
    } else if (server.kind == ModelServer::Kind::ollama) {
        config.externalURL = server.url;
    }
    return std::make_unique<OllamaClient>(std::move(config), log);
}

}  // namespace kf
