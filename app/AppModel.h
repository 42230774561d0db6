#pragma once
// The one observable model of the desktop application: its stage, the build's
// progress display, the current and pending profile, the publication record
// and the settings that survive a restart. The interface only draws
// `state()` and calls the actions; every action runs on the main thread,
// returns at once and never throws. Observers are told after every change.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/Claims.h"
#include "app/ModelSelection.h"
#include "app/Platform.h"
#include "harness/Distiller.h"
#include "model/ModelClient.h"
#include "model/Trajectory.h"
#include "support/FileSystem.h"
#include "support/Result.h"
#include "support/Settings.h"

namespace kf {

struct Stage {
    // `deleted`: the user deleted the profile; nothing is built until they ask.
    enum class Kind { failed, needsGrant, accessLost, building, ready, live, updatePending, deleted };
    // What failed, so that trying again repeats that and nothing else.
    // `database`: a build failed on the chosen file itself (not a Messages
    // database, empty, missing), which trying again cannot mend.
    // `tooLarge`: an upload the service refused for its size, which only a
    // shorter profile mends.
    enum class Failure { build, upload, database, tooLarge };
    Kind kind = Kind::needsGrant;
    std::string message;              // for `failed` only
    Failure failure = Failure::build;   // for `failed` only

    static Stage failed(std::string message, Failure failure = Failure::build) {
        return {Kind::failed, std::move(message), failure};
    }
    static Stage of(Kind kind) { return {kind, {}, Failure::build}; }
    bool is(Kind k) const { return kind == k; }
    bool operator==(const Stage& o) const {
        return kind == o.kind && (kind != Kind::failed || (message == o.message && failure == o.failure));
    }
};

enum class UpdateMode { automatic, manual };
// "auto" and "manual", the values stored under "updateMode".
std::string rawValue(UpdateMode mode);

struct ReportState {
    enum class Kind { sent, idle, sending, failed };
    Kind kind = Kind::idle;
    std::string id;   // the service's reference, for `sent` only

    static ReportState sent(std::string id) { return {Kind::sent, std::move(id)}; }
    static ReportState of(Kind kind) { return {kind, {}}; }
    bool is(Kind k) const { return kind == k; }
    bool operator==(const ReportState& o) const { return kind == o.kind && (kind != Kind::sent || id == o.id); }
};

// The observable fields, as the interface reads them.
struct AppState {
    Stage stage;
    UpdateMode mode = UpdateMode::automatic;
    double progress = 0;                       // 0 to 0.98 while building
    std::string statusText;
    std::optional<std::string> etaText;
    std::optional<std::string> currentFact;
    std::string profile;                       // empty: there is no profile
    std::optional<std::string> pendingProfile;
    std::int64_t newInsightCount = 0;
    std::optional<std::string> publishedURL;
    std::optional<double> lastPublished;       // seconds since the epoch
    bool publishing = false;
    ReportState reportState;
    // Linux additions: the database read, and a one-time notice (where the
    // write token is kept when no keyring answers, and the like).
    std::string databasePath;
    std::optional<std::string> notice;

    // The service holds exactly the text of `profile`. Meaningful only with
    // a `publishedURL`: "live" and "up to date" are shown only when true.
    bool publicTextCurrent = false;
    // The last visible build wrote the profile from the notes it took while
    // reading, because the model's summary failed.
    bool composedFromNotes = false;
    // Public pages deleted here that the service has not taken down yet (it
    // could not be reached); they are asked again until it answers.
    std::size_t deletionsOwed = 0;
    // Those owed pages are being asked for now.
    bool deletionTrying = false;
    // A page the user deleted is known to be gone from the service.
    bool publicPageRemoved = false;

    // Why the pending update waits: an automatic update whose new sentences
    // want a look before they go public. Absent for a manual-mode update.
    std::optional<std::string> pendingReason;
    // What the last automatic update changed, until the next build or approval.
    struct UpdateChange {
        std::vector<std::string> added;     // new sentences, as the profile has them
        std::vector<std::string> leftOut;   // sentences the update no longer has
        double time = 0;                    // seconds since the epoch
    };
    std::optional<UpdateChange> lastUpdate;

    // A file of the profile that could not be written, and why: what the
    // panel shows is then not saved yet. Absent once every write succeeded.
    std::optional<std::string> storeProblem;

    // The system's Ollama service, offered beside our own server until the
    // user chooses; the first build waits for the choice.
    std::optional<ServerOffer> serverOffer;

    // Where the claims of `profile` and of `pendingProfile` came from. They
    // never leave the computer: not published, reported or copied.
    std::vector<ClaimOrigin> origins;
    std::vector<ClaimOrigin> pendingOrigins;
    // The user's say over the claims: struck ones never come back, pinned
    // ones stay verbatim in every build.
    UserClaims userClaims;
};

// One message behind a claim, as the review window shows it.
struct SourceMessage {
    double date = 0;          // seconds since the epoch
    bool fromMe = false;
    std::string sender;       // "You", or the name the address book gives
    std::string text;
    bool backs = false;       // one of the lines the claim rests on
};
struct SourceExcerpt {
    std::string title;        // "From your chat with Rosa, March–June 2019 (3 messages)"
    std::vector<SourceMessage> messages;
};

// What "Upload Logs" and "Report it" would send, for the user to confirm.
struct ReportPreview {
    std::map<std::string, std::string> payload;   // the report's fields
    std::size_t payloadBytes = 0;                 // as sent (JSON)
    std::size_t modelLogBytes = 0;                // the model-call log, before compression
};

// What a build is asked for besides the messages to read.
struct BuildOptions {
    // Every answer asked of the model again, none taken from the cache: the
    // user's "Regenerate profile" asks for a new reading, not the last one.
    bool freshAnswers = false;
    // A background rebuild: when the extraction reads exactly these messages
    // again, the build ends there, before any model work, with
    // `sourceUnchanged` set.
    std::optional<MessagesMark> unchangedIf;
};

// Extraction, names, statistics and distillation of one build. The product
// uses buildProfile() below; tests may script the outcome instead.
// `onExtracted` is called once the messages are read and counted, before the
// distillation starts; both callbacks may be called from any thread.
using BuildFunction = std::function<Result<Distillation>(const std::string& databasePath,
                                                        const BuildOptions& options,
                                                        const DistillSink& onProgress,
                                                        const std::function<void()>& onExtracted,
                                                        std::stop_token stop)>;

class AppModel : public std::enable_shared_from_this<AppModel> {
public:
    // The platform, model client, call log and files must outlive every
    // background task the model started, which may still run after the model
    // is gone: stop the work (stopWork) and let background() finish before
    // destroying them.
    struct Dependencies {
        Platform& platform;
        Settings settings;         // the environment over the preferences
        ModelClient& model;
        Trajectory& log;
        FileSystem& files = FileSystem::real();
        BuildFunction build;       // empty: the real build
        // Where the model runs and which model, as the user chooses them;
        // null: `model` and the settings' model, unchangeable.
        ModelSelection* selection = nullptr;
        std::optional<ServerOffer> serverOffer = std::nullopt;   // shown until the user chooses
    };

    // The application's model: reads the settings and stored files, then
    // starts a build, access polling and the refresh loop as the stage asks.
    static std::shared_ptr<AppModel> create(Dependencies deps);
    // A display-only model for snapshots: it shows `state`, starts nothing and
    // writes nothing to the user's settings or files.
    static std::shared_ptr<AppModel> displayOnly(Dependencies deps, AppState state);

    ~AppModel();
    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    const AppState& state() const { return state_; }

    // Called after every change of the state, on the main thread.
    using Observer = std::function<void()>;
    int observe(Observer observer);
    void unobserve(int token);

    // --- actions (main thread) ---
    // The user's "Regenerate profile": a visible build in which the model is
    // asked everything afresh (no cached answer); nothing while building.
    void start();
    // Repeats what failed: the upload after a failed upload, the build
    // after a failed build.
    void retry();
    // Leaves a failed build for the profile there is, without building.
    void dismissFailure();
    void setMode(UpdateMode mode);      // stored under "updateMode"
    void startGrantPolling();
    void clearPending();
    void startRefreshLoop();
    void maybeRebuild();                // one refresh tick
    void lgtm();
    void saveProfileEdits();
    void copyInjectionBlock();
    // Publishes at the user's request: the first publish of a new link asks
    // once, and a link whose key is lost is replaced only when the user says so.
    void publish();
    void deleteProfile();
    // "Try now": the owed deletions of public pages are asked at once.
    void retryDeletions();
    // Something outside the model (the release feed) got an answer from the
    // service: it is reachable, so what is owed to it is asked now.
    void serviceAnswered();
    // From the deleted view: a new profile, or the wait for access.
    void buildNew();
    void reportFailure();
    void uploadLogs();
    ReportPreview previewReport(const std::string& trigger) const;
    // The review window's edits: the field at once, its file after a short
    // pause (and at once by saveEdits, when the window closes or the app quits).
    void editProfile(std::string text);
    void editPendingProfile(std::string text);
    void saveEdits();
    // The hand edits made so far become strikes and pins (the review window
    // calls it when it closes; every build and approval does it first).
    void foldEdits();
    // "Remove this": the claim leaves the text the review window shows (the
    // pending update while one waits) and goes on the struck list.
    void strikeClaim(const std::string& claimText);
    // A struck claim is no longer struck, and goes back into the profile.
    void restoreClaim(std::size_t index);
    // Forgets the struck claims (offered after a deletion).
    void forgetStruckClaims();
    // The messages behind a claim, read from the database at this moment,
    // handed to `done` on the main thread (nothing when the claim has no
    // source or the database cannot be read).
    void readSources(const ClaimOrigin& origin, std::function<void(std::vector<SourceExcerpt>)> done);
    // The Messages database the user chose (a chat.db or a backup folder);
    // stored under "databasePath", then access is checked again.
    void chooseDatabase(std::string path);
    // Where the model runs (the offer's buttons, Settings → Model):
    // remembered, and used from the next request on; a build held for the
    // choice starts.
    void chooseModelServer(const ModelServer& server);
    // The model to build with, remembered; one the server lacks is
    // downloaded at once, by a visible build.
    void chooseModel(const std::string& model, bool installed);
    // What Settings → Model shows, handed to `done` later on the main thread.
    void modelMenu(std::function<void(ModelMenu)> done);
    // Ends a visible build and the background work promptly (quit, delete).
    void stopWork();

    std::string stageDescription() const;

    // --- pure helpers ---
    static std::string snippet(const std::string& text, int wordLimit);
    static std::int64_t newSentenceCount(const std::string& oldText, const std::string& newText);
    // The sentences of `newText` that `oldText` lacks (headings and filler
    // lines are none), each as it stands in `newText`, in order.
    static std::vector<std::string> newSentences(const std::string& oldText, const std::string& newText);
    // The same as a person reads them: without bullet marks, each with its
    // full stop. The pending view lists these, and newSentenceCount counts them.
    static std::vector<std::string> listedSentences(const std::string& oldText, const std::string& newText);
    // An error as the panel shows it: without the program's prefixes.
    static std::string shownMessage(const Error& error);
    static std::string eta(double seconds);
    static constexpr const char* kInjectionPrefix =
        "Please remember the following about me and use it as standing context in our "
        "conversations. It was distilled from my own message history by Keelfold, reviewed and "
        "approved by me.\n\n";

private:
    struct Private;
    explicit AppModel(Dependencies deps);
    void changed();

    Dependencies deps_;
    AppState state_;
    std::unique_ptr<Private> p_;
};

// The real build: extraction (a chat.db or a backup folder), the name map,
// the statistics and the distillation. `now` is the present as the build
// sees it (seconds since the epoch). Blocks; call it off the main thread.
// `userClaims` are the user's struck and pinned claims for the harness
// (UserClaims::forHarness).
Result<Distillation> buildProfile(const Settings& settings, ModelClient& model, Trajectory& log,
                                 FileSystem& files, const std::string& databasePath, const BuildOptions& options,
                                 double now, const DistillSink& onProgress,
                                 const std::function<void()>& onExtracted, std::stop_token stop,
                                 const std::string& userClaims = {});

}  // namespace kf
