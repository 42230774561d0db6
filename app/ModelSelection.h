#pragma once
// Where the model runs and which model, as the user chose them, remembered
// in the preferences: the server named on the command line or in
// KF_MODEL_SERVER, else the stored choice, else Keelfold's own server; the
// model named in KF_MODEL, else the stored one, else the default. Builds
// reach the model through client(), which follows a change of server from
// the next request on.
//
// The system's Ollama service is looked for but never used unless the user
// chose it: until then it is asked nothing but its model list, for the offer.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/Platform.h"
#include "model/ModelCatalog.h"
#include "model/ModelClient.h"
#include "model/ModelServer.h"
#include "model/Trajectory.h"
#include "support/Settings.h"

namespace kf {

// The panel's offer of the system's Ollama service, beside our own server.
struct ServerOffer {
    std::string title;    // "Use the Ollama service on this computer: gemma3:4b is already there"
    std::string detail;   // what it means, in one line
    bool operator==(const ServerOffer&) const = default;
};

// What Settings → Model shows.
struct ModelMenu {
    ModelServer server;                       // in use
    bool serviceThere = false;                // the system's service can be chosen
    bool serverNamed = false;                 // fixed by the flag or KF_MODEL_SERVER
    bool modelNamed = false;                  // fixed by KF_MODEL
    bool canDownload = true;                  // an OpenAI-compatible server cannot
    std::vector<ModelCatalog::Entry> models;  // empty when the server did not answer
    // False while our own server is not running: which models it has is
    // not known, and the list holds the recommended and the chosen one.
    bool installedKnown = true;
    std::optional<std::string> problem;       // why the list is empty
};

class ModelSelection {
public:
    static constexpr const char* kServerKey = "modelServer";
    static constexpr const char* kModelKey = "model";

    struct Options {
        const ProcessTable* processes = &ProcessTable::real();
        int servicePort = ModelServer::kServicePort;
    };

    // `prefs` is read here and written by the choices (main thread).
    ModelSelection(const Settings& settings, Preferences& prefs, Trajectory& log, Options options);
    ModelSelection(const Settings& settings, Preferences& prefs, Trajectory& log)
        : ModelSelection(settings, prefs, log, Options{}) {}
    ~ModelSelection();

    // The model client of the server in use; valid for the selection's life.
    ModelClient& client();
    ModelServer server() const;
    std::string model() const;
    // The settings with the chosen model (and the synthesis model, unless
    // KF_SYNTH_MODEL names one).
    Settings apply(Settings settings) const;

    // The user has said where the model runs (or named a server).
    bool decided() const;
    // Is the system's Ollama service there? Reads the process tables and asks
    // the service for its model list; blocks up to a few seconds. Nothing
    // when it is not there or the user has decided.
    std::optional<ServerOffer> lookForService(std::stop_token stop) const;
    // Settings → Model: the server's models with the one recommended for
    // `memoryBytes`. Blocks on the server.
    ModelMenu menu(std::uint64_t memoryBytes, std::stop_token stop) const;

    // Remembered, and in use from the next request on. A server named on the
    // command line or in the environment stays in use.
    void chooseServer(const ModelServer& server);
    void chooseModel(const std::string& model);

    // At quit: what we loaded on a shared server goes out of its memory.
    Status unloadOwn(std::stop_token stop);

private:
    class Router;
    std::shared_ptr<ModelClient> make(const ModelServer& server) const;

    Settings settings_;
    Preferences& prefs_;
    Trajectory& log_;
    Options options_;
    std::optional<ModelServer> named_;
    mutable std::mutex mutex_;
    ModelServer server_;
    std::string model_;
    std::vector<std::shared_ptr<ModelClient>> used_;   // every client made, for unloadOwn
    std::unique_ptr<Router> router_;
};

}  // namespace kf
