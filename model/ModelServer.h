#pragma once
// Where the model runs: Keelfold's own private Ollama server (the default),
// the Ollama service an administrator installed on this computer, or a
// server the user names (Ollama's API or the OpenAI-compatible one).
//
// As text (the --model-server flag, KF_MODEL_SERVER, the stored choice):
//   "private"             our own server on 127.0.0.1:11435
//   "service"             the system's Ollama service on 127.0.0.1:11434
//   "ollama:URL"          an Ollama server at URL
//   "openai:URL"          an OpenAI-compatible server at URL (with or without "/v1")

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/ModelClient.h"
#include "model/Trajectory.h"
#include "support/Result.h"

namespace kf {

struct ModelServer {
    enum class Kind { privateServer, systemService, ollama, openai };
    static constexpr int kServicePort = 11434;

    Kind kind = Kind::privateServer;
    std::string url;   // ollama and openai: http(s)://host[:port][/path], no trailing "/" or "/v1"

    static Result<ModelServer> parse(std::string_view text);
    std::string text() const;
    // Where requests go: the URL, or the fixed loopback address.
    std::string address() const;
    bool operator==(const ModelServer&) const = default;
};

// What the service check needs to know of this computer, so that tests can
// describe accounts and processes that no test could create.
class ProcessTable {
public:
    struct Process {
        pid_t pid = 0;
        std::vector<std::string> argv;
        std::optional<std::string> executable;   // /proc/PID/exe where we may read it
    };
    struct FileFacts {
        uid_t owner = 0;
        unsigned mode = 0;   // st_mode
    };

    virtual ~ProcessTable() = default;
    // Accounts owning a listening TCP socket on the port (kernel tables).
    virtual std::vector<uid_t> listenerAccounts(int port) const = 0;
    virtual std::vector<Process> processesOf(uid_t account) const = 0;
    virtual std::optional<FileFacts> fileFacts(const std::string& path) const = 0;
    virtual uid_t self() const = 0;
    // The first uid of people's accounts (UID_MIN of /etc/login.defs, 1000
    // when it says nothing); below it are the accounts the system made.
    virtual uid_t firstPersonAccount() const = 0;

    // This computer's.
    static const ProcessTable& real();
};

namespace SystemService {

struct Found {
    uid_t account = 0;
    std::string program;   // the ollama program that runs the service
};

// True for an account the system made (below the first person's), ours left out.
bool isSystemAccount(uid_t account, const ProcessTable& table);

// An Ollama service installed by the administrator: every listener on the
// port belongs to a system account, and a process of that account runs an
// "ollama" program owned by root that only root may change. A listener of a
// person's account (ours or anyone else's) is never a service.
std::optional<Found> find(const ProcessTable& table, int port = ModelServer::kServicePort);

// Fails, naming the address, unless the listener is still such a service:
// checked before every request once the user chose the service.
Status checkStillService(const ProcessTable& table, int port = ModelServer::kServicePort);

}  // namespace SystemService

// The model client for `server`, writing to `log`; `supportDir` holds our
// private server's record. The service is checked in `table` before every
// request, on `servicePort`.
std::unique_ptr<ModelClient> makeModelClient(const ModelServer& server, Trajectory& log,
                                             const std::string& supportDir,
                                             const ProcessTable& table = ProcessTable::real(),
                                             int servicePort = ModelServer::kServicePort);

}  // namespace kf
