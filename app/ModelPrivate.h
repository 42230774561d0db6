#pragma once
// AppModel's inner state and steps, shared by the files that implement it
// (AppModel.cpp, BuildCycle.cpp, Refresh.cpp, Publishing.cpp, Reports.cpp).
// Everything here runs on the main thread unless it says otherwise.

#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/AppModel.h"
#include "app/ProfileStore.h"
#include "app/Secrets.h"
#include "app/SourceRecord.h"
#include "service/ServiceClient.h"

namespace kf {

namespace Prefs {
inline constexpr const char* updateMode = "updateMode";
inline constexpr const char* publishedURL = "publishedURL";
inline constexpr const char* profileID = "profileID";
inline constexpr const char* writeToken = "writeToken";
inline constexpr const char* lastPublished = "lastPublished";
inline constexpr const char* lastBuilt = "lastBuilt";
inline constexpr const char* newInsightCount = "newInsightCount";
inline constexpr const char* databasePath = "databasePath";
// Linux additions.
inline constexpr const char* publishConsent = "publishConsent";     // date: the user agreed to a public link
inline constexpr const char* profileDeleted = "profileDeleted";     // integer 1: deleted, build nothing
inline constexpr const char* secretFileNoticed = "secretFileNoticed";   // integer 1: told where the key is
inline constexpr const char* pendingReason = "pendingReason";   // string: why an automatic update waits
}  // namespace Prefs

// Runs `fn` with the model on the main thread, unless the model is gone by
// then. May be called from any thread.
template <class Fn>
void postToModel(Platform& platform, const std::weak_ptr<AppModel>& weak, Fn fn) {
    platform.post([weak, fn = std::move(fn)]() mutable {
        if (auto model = weak.lock()) fn(*model);
    });
}

// After a build, on the thread that ran it: the memory it freed goes back to
// the system.
void returnBuildMemory();

// One piece of background work whose result is wanted only while it is the
// current one: a replaced or discarded task's result is dropped.
struct Task {
    std::stop_source stop;
    bool discarded = false;   // main thread
};

struct AppModel::Private {
    explicit Private(AppModel& model);

    AppModel& m;
    std::map<int, Observer> observers;
    int nextToken = 1;
    bool displayOnly = false;

    ProfileStore store;
    ServiceClient service;
    Secrets secrets;

    // --- the internal fields.
    std::optional<std::string> profileID;
    std::optional<std::string> writeToken;
    std::optional<double> lastBuilt;
    std::optional<Publication> publication;   // what the service holds
    std::string base;          // the profile as a build (or an approval) made it
    std::string pendingBase;   // the pending update as its build made it
    std::vector<std::string> recentFacts;
    std::size_t factIndex = 0;
    std::unique_ptr<Timer> factTimer;
    std::unique_ptr<Timer> grantTimer;
    std::unique_ptr<Timer> refreshTimer;
    std::optional<double> downloadStart;   // the first download event of this build
    std::size_t chunkEvents = 0;            // chunk progress events of this build
    double chunksFrom = 0;                  // when this build's display began

    std::shared_ptr<Task> visibleBuild;   // the build `start()` began, while it runs
    std::shared_ptr<Task> rebuild;        // the background rebuild: `rebuilding`
    std::shared_ptr<Task> publishTask;    // the publish in flight
    std::shared_ptr<Task> deletionTask;   // the owed deletions being asked of the service
    // Public pages the user deleted that the service has not yet taken down,
    // oldest first; each stays until the service answers for it.
    struct OwedDeletion {
        std::string id;
        std::optional<std::string> token;
    };
    std::vector<OwedDeletion> owedDeletions;
    std::unique_ptr<Timer> deletionRetry;          // the next try while the service does not answer
    std::chrono::seconds deletionBackoff{60};      // doubles after every failed try, up to 30 min
    std::unique_ptr<Timer> publishRetry;  // a busy service is asked again
    std::stop_source network;             // reports and publishing, stopped on quit

    // --- the store's files (AppModel.cpp). A write that fails is shown with
    // its reason and its text kept, to be written again at the next write, tick
    // or close; nothing says it was saved until it was.
    std::map<std::string, std::string> unsaved;      // file -> text still to be written
    std::map<std::string, Error> writeErrors;        // file -> why it was not written
    // claims.json could not be read nor moved aside: it is never written over.
    bool claimsKeptDamaged = false;
    // The hand edits' save, a moment after the last keystroke.
    std::unique_ptr<Timer> editSave;

    void persist(const char* file, const std::string& text);
    void persistPublication();
    void unpersist(const char* file);
    void writeUnsaved();
    void showWriteErrors();
    // The edits typed so far, written now (a pause, closing the window,
    // quitting); false when none waited.
    bool saveEdits();
    void scheduleEditSave();
    void loadUserClaims();
    // The pending update's insights: the new sentences the panel lists.
    void countInsights();

    Platform& platform() const;
    Preferences& prefs() const;
    double now() const;
    bool databaseReadable() const;
    // The stage the profile's record puts it in: `live` once published.
    Stage restingStage() const;
    void setNotice(const std::string& text);
    // Says once, ever, that the write token is kept in a private file.
    void noticeKeyInFileOnce();

    // --- persisted fields (AppModel.cpp).
    void setProfileID(std::optional<std::string> id);
    void setWriteToken(std::optional<std::string> token);
    void setLastBuilt(std::optional<double> when);
    // A new profile text from a build or an approved update: it carries no
    // hand edits.
    void adoptBuiltProfile(std::string text, std::vector<ClaimOrigin> origins);
    void setPending(std::string text, std::vector<ClaimOrigin> origins);
    // What an automatic update changed, kept (and its file) for the panel and the review window.
    void setLastUpdate(std::optional<AppState::UpdateChange> change);
    // A build's text with the user's say applied: struck claims out, pins in.
    std::string withUserClaims(const std::string& text) const;
    std::vector<std::string> ownerNames() const;
    void saveUserClaims();
    void saveOrigins();
    void refreshPublicState();
    void initialise();
    void grantTick();
    // A visible build when the database can be read, else `needsGrant` and
    // access polling. A running build is replaced only when asked.
    void buildOrAwaitAccess(bool replaceRunningBuild);
    // A visible build; nothing while building. `freshAnswers`: no answer
    // comes from the cache (start(), the user's "Regenerate profile"); every
    // other visible build (the first, trying again) reuses what was paid for.
    void startVisibleBuild(bool freshAnswers);
    // Stops the task and drops its result.
    void discard(const std::shared_ptr<Task>& task);
    void stopBuilds();

    // --- build cycle (BuildCycle.cpp).
    BuildFunction buildFunction(double now) const;
    void launchVisibleBuild(bool freshAnswers);
    // A visible build that waits for the choice of server (its freshAnswers).
    std::optional<bool> heldBuild;
    void finishVisibleBuild(Result<Distillation> result, const std::optional<MessageSource::Stamp>& stamp);
    void applyBuildProgress(const DistillProgress& p);
    void startFactRotation();
    void advanceFact();
    void resetBuildDisplay();

    // --- refresh (Refresh.cpp).
    // `lastRead`: what the last build read, when the same is not worth a model's time.
    void launchRebuild(std::optional<MessageSource::Stamp> stamp, std::optional<MessagesMark> lastRead);
    void finishRebuild(const std::shared_ptr<Task>& task, Result<Distillation> result,
                       const std::optional<MessageSource::Stamp>& stamp);

    // --- what the last build read (SourceRecord.cpp).
    // The record, unless it was made with other models than today's (which
    // would read the same messages differently).
    std::optional<SourceRecord> recordedSource() const;
    // After a build that succeeded; without a stamp the record is dropped.
    void recordSource(const std::optional<MessageSource::Stamp>& stamp, const MessagesMark& mark);

    // --- publishing (Publishing.cpp).
    struct PublishOutcome;
    enum class Asked { byUser, automatically };
    // Publishes now; `replaceLink` creates a new link even with an id stored.
    void publishNow(Asked asked, bool replaceLink);
    void publishAsked(Asked asked);
    void finishPublish(const std::shared_ptr<Task>& task, const PublishOutcome& outcome);
    void failUpload(const Error& error);
    void storeRecord(const PublishedRecord& record);
    // The owed deletions of public pages, asked of the service now (one
    // batch at a time); what it does not answer for is asked again later.
    void settleOwedDeletions();
    struct DeletionAnswer;
    void finishOwedDeletions(const std::shared_ptr<Task>& task, const std::vector<DeletionAnswer>& answers);
    void loadOwedDeletions();
    void saveOwedDeletions();
    // Any answer of the service (not a transport failure) says it is
    // reachable again: what is owed is asked at once.
    void serviceAnswered(const Error* error);
    void removeLocalTraces();

    // --- reports (Reports.cpp).
    std::map<std::string, std::string> reportPayload(const std::string& trigger) const;
    std::string reportLog() const;
};

}  // namespace kf
