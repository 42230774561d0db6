#pragma once
// A computer's accounts, listeners and programs as a test describes them,
// for the check that a listener is the system's Ollama service: no test can
// make a system account or a program of root's. We are account 1000.

#include <map>
#include <string>
#include <vector>

#include "model/ModelServer.h"

namespace kf::test {

class FakeProcessTable final : public ProcessTable {
public:
    std::map<int, std::vector<uid_t>> listeners;           // by port
    std::map<uid_t, std::vector<Process>> processes;       // by account
    std::map<std::string, FileFacts> files;                // by path
    uid_t me = 1000;
    uid_t firstPerson = 1000;

    std::vector<uid_t> listenerAccounts(int port) const override {
        auto it = listeners.find(port);
        return it == listeners.end() ? std::vector<uid_t>{} : it->second;
    }
    std::vector<Process> processesOf(uid_t account) const override {
        auto it = processes.find(account);
        return it == processes.end() ? std::vector<Process>{} : it->second;
    }
    std::optional<FileFacts> fileFacts(const std::string& path) const override {
        auto it = files.find(path);
        if (it == files.end()) return std::nullopt;
        return it->second;
    }
    uid_t self() const override { return me; }
    uid_t firstPersonAccount() const override { return firstPerson; }

    // The usual install on `port`: the "ollama" account (998) runs
    // /usr/local/bin/ollama serve, a program of root's that only root may change.
    static FakeProcessTable service(int port = ModelServer::kServicePort, uid_t account = 998) {
        FakeProcessTable t;
        t.listeners[port] = {account};
        t.processes[account] = {{4242, {"/usr/local/bin/ollama", "serve"}, std::nullopt}};
        t.files["/usr/local/bin/ollama"] = {0, 0100755};
        return t;
    }
};

}  // namespace kf::test
