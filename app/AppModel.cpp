/*
 * Implements the model's actions and the private steps they share: reading preferences, secrets
 * and the stored profile files at creation, choosing the stage, and writing each change back. Most
 * actions update state_, call Private helpers to persist, poll or build, then call changed(),
 * which refreshes publicTextCurrent and tells a copy of the observers. File writes go through
 * persist(), which keeps failed files in unsaved and writeErrors, tries them again after the next
 * write that succeeds, and shows the first error as storeProblem. A display-only model returns
 * early from the editing, saving, polling and building actions.
 */
#include "app/AppModel.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "app/ModelPrivate.h"
#include "messages/MessageSource.h"
#include "support/Digest.h"
#include "support/Paths.h"

namespace kf {

namespace {

// While the stage is needsGrant or accessLost, grantTick runs at this period; it resets the timer
// itself once the database can be read or the stage has moved on.
constexpr auto kGrantPollInterval = std::chrono::milliseconds(2000);
// Edits are written this long after the last keystroke, not at every one.
constexpr auto kEditSavePause = std::chrono::milliseconds(1500);

// What a file of the store holds, in the user's words.
std::string whatFileHolds(const std::string& file) {
    // A profile file and its base share one phrase, as do the pending file and its base; any name
    // not listed here is shown as the file name itself.
    if (file == ProfileStore::kProfileFile || file == ProfileStore::kBaseFile) return "your profile";
    if (file == ProfileStore::kPendingFile || file == ProfileStore::kPendingBaseFile) return "the updated profile";
    if (file == ProfileStore::kUserClaimsFile) return "the claims you removed or wrote";
    if (file == ProfileStore::kOriginsFile) return "where your profile's claims came from";
    if (file == ProfileStore::kPublicationFile) return "the record of what you published";
    return file;
}

// The reason alone ("No space left on device"), without the path.
std::string reasonOf(const Error& error) {
    // A system error with a nonzero code becomes the C library's text for that code; any other
    // error, or a code of zero, keeps its own description.
    if (error.kind == Error::Kind::system && error.code) return std::strerror(error.code);
    return error.description;
}

// With keptAt, the notice names the path the damaged file was moved to; without it, the file stays
// in place, and claimsKeptDamaged keeps saveUserClaims from writing over it.
std::string damagedClaims(const std::optional<std::string>& keptAt) {
    std::string text = "Keelfold couldn't read the list of claims you removed or wrote (claims.json is damaged)";
    if (keptAt) return text + ", so it kept it aside as " + *keptAt +
                       ". Claims you removed may show up again; remove them once more.";
    return text + ", and it leaves the file as it is. Claims you removed may show up again until it can be read.";
}

// Used when Secrets reports memoryOnly: neither the keyring nor the file took the token, so it
// lives only in writeToken.
constexpr const char* kKeyringSessionOnly =
    "Keelfold couldn't store the link's key in the system keyring or in its own folder, so it is kept for "
    "this session only.";
// Used at start-up when a token found in the preferences could not be moved out, so the preference
// is kept.
constexpr const char* kKeyringNotMoved =
    "Keelfold couldn't move the link's key into the system keyring, so it stays in Keelfold's settings "
    "until it can.";

std::string keptInFile(const std::string& path) {
    return "No keyring answered, so Keelfold keeps the key to your public page in " + path +
           ", readable only by you. It moves into the keyring when one is available.";
}

}  // namespace

// Any mode but manual is stored as auto, which matches initialise(): there, anything but the
// string manual reads as automatic.
std::string rawValue(UpdateMode mode) { return mode == UpdateMode::manual ? "manual" : "auto"; }

// --- Private: shared steps -------------------------------------------------

AppModel::Private::Private(AppModel& model)
    : m(model),
      store(model.deps_.settings.supportDir, model.deps_.files),
      service(model.deps_.settings.serviceURL),
      secrets(model.deps_.platform.credentials(), model.deps_.settings.supportDir, model.deps_.files) {}

// Private holds only a reference to its AppModel, so these reach the dependencies through it.
Platform& AppModel::Private::platform() const { return m.deps_.platform; }
Preferences& AppModel::Private::prefs() const { return m.deps_.platform.preferences(); }
double AppModel::Private::now() const { return m.deps_.platform.now(); }

// Asked afresh on every call, with no cached answer, so a grant or a newly chosen database shows
// up at the next check.
bool AppModel::Private::databaseReadable() const { return MessageSource::canRead(m.state_.databasePath); }

// A pending update outranks live, and live needs only a published URL. Example: pendingProfile set
// and publishedURL set gives updatePending; neither set gives ready.
Stage AppModel::Private::restingStage() const {
    if (m.state_.pendingProfile) return Stage::of(Stage::Kind::updatePending);
    return Stage::of(m.state_.publishedURL ? Stage::Kind::live : Stage::Kind::ready);
}

// Only the earliest notice is kept: a later one is dropped while one is still set.
void AppModel::Private::setNotice(const std::string& text) {
    if (!m.state_.notice) m.state_.notice = text;
}

// The preference flag makes this once per installation, not once per run, even while the key stays
// in the file.
void AppModel::Private::noticeKeyInFileOnce() {
    if (prefs().integer(Prefs::secretFileNoticed)) return;
    setNotice(keptInFile(secrets.filePath(Secrets::kWriteToken)));
    prefs().setInteger(Prefs::secretFileNoticed, 1);
}

// Mirrored into preferences so that initialise() reads it back; an absent ID removes the key
// rather than storing an empty string.
void AppModel::Private::setProfileID(std::optional<std::string> id) {
    profileID = std::move(id);
    if (profileID) prefs().setString(Prefs::profileID, *profileID);
    else prefs().remove(Prefs::profileID);
}

// The token goes to the keyring, or to a private file when no keyring
// answers; the user is told once where it is.
void AppModel::Private::setWriteToken(std::optional<std::string> token) {
    writeToken = std::move(token);
    // Clearing the token also removes it from wherever Secrets kept it.
    if (!writeToken) {
        secrets.remove(Secrets::kWriteToken);
        return;
    }
    // Where Secrets kept the token decides the notice: none for the keyring, the once-only file
    // notice, or the session-only warning.
    switch (secrets.write(Secrets::kWriteToken, *writeToken)) {
        case Secrets::Kept::secureStore: break;
        case Secrets::Kept::file: noticeKeyInFileOnce(); break;
        case Secrets::Kept::memoryOnly: setNotice(kKeyringSessionOnly); break;
    }
}

// A fresh build becomes both the profile and its base, so the base holds the text before any hand
// edit. The previous lastUpdate record is dropped first, and origins are saved after both files.
void AppModel::Private::adoptBuiltProfile(std::string text, std::vector<ClaimOrigin> origins) {
    setLastUpdate(std::nullopt);
    m.state_.profile = std::move(text);
    m.state_.origins = std::move(origins);
    persist(ProfileStore::kProfileFile, m.state_.profile);
    base = m.state_.profile;
    persist(ProfileStore::kBaseFile, base);
    saveOrigins();
}

// The same for a waiting update: the pending text and its own base are written, then the origins
// file, which carries both origin lists.
void AppModel::Private::setPending(std::string text, std::vector<ClaimOrigin> origins) {
    AppState& s = m.state_;
    s.pendingProfile = std::move(text);
    s.pendingOrigins = std::move(origins);
    persist(ProfileStore::kPendingFile, *s.pendingProfile);
    pendingBase = *s.pendingProfile;
    persist(ProfileStore::kPendingBaseFile, pendingBase);
    saveOrigins();
}

void AppModel::Private::setLastUpdate(std::optional<AppState::UpdateChange> change) {
    AppState& s = m.state_;
    s.lastUpdate = std::move(change);
    if (!s.lastUpdate) {
        unpersist(ProfileStore::kLastUpdateFile);
        return;
    }
    // Invalid UTF-8 in a sentence is replaced during dump instead of making nlohmann throw, so a
    // single bad byte cannot abort the save.
    persist(ProfileStore::kLastUpdateFile,
            nlohmann::json{{"added", s.lastUpdate->added}, {"leftOut", s.lastUpdate->leftOut}, {"time", s.lastUpdate->time}}
                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The user's full name, when the system gives one, is the only owner name handed to UserClaims;
// none gives an empty list.
std::vector<std::string> AppModel::Private::ownerNames() const {
    auto name = Paths::userFullName();
    return name ? std::vector<std::string>{*name} : std::vector<std::string>{};
}

std::string AppModel::Private::withUserClaims(const std::string& text) const {
    return m.state_.userClaims.applyTo(text, ownerNames());
}

// The profile and pending files have their own store calls; every other name goes to saveFile.
// Each name is wrapped in std::string so the comparison is by contents, not by pointer.
void AppModel::Private::persist(const char* file, const std::string& text) {
    Status written = file == std::string(ProfileStore::kProfileFile)   ? store.save(text)
                     : file == std::string(ProfileStore::kPendingFile) ? store.savePending(text)
                                                                       : store.saveFile(file, text);
    if (written) {
        unsaved.erase(file);
        writeErrors.erase(file);
        // The disk takes writes again: what failed before goes now.
        if (!unsaved.empty()) writeUnsaved();
    } else {
        // The text is kept in unsaved so it can be written later, and this error replaces any
        // earlier one for the same file.
        unsaved[file] = text;
        writeErrors.insert_or_assign(file, written.error());
    }
    showWriteErrors();
}

void AppModel::Private::persistPublication() {
    // The publication record is not put in unsaved; writeUnsaved writes it again from publication
    // while its error is still recorded.
    Status written = store.savePublication(*publication);
    if (written) writeErrors.erase(ProfileStore::kPublicationFile);
    else writeErrors.insert_or_assign(ProfileStore::kPublicationFile, written.error());
    showWriteErrors();
}

// Removal also forgets any unsaved text and error for the file, so a later retry cannot bring back
// a file meant to be gone.
void AppModel::Private::unpersist(const char* file) {
    store.removeFile(file);
    unsaved.erase(file);
    writeErrors.erase(file);
    showWriteErrors();
}

void AppModel::Private::writeUnsaved() {
    // The map is moved out and cleared, because a moved-from map has no guaranteed contents; the
    // loop refills it with only the files that fail again.
    auto pending = std::move(unsaved);
    unsaved.clear();
    for (const auto& [file, text] : pending) {
        Status written = file == ProfileStore::kProfileFile   ? store.save(text)
                         : file == ProfileStore::kPendingFile ? store.savePending(text)
                                                              : store.saveFile(file.c_str(), text);
        if (written) writeErrors.erase(file);
        else {
            unsaved[file] = text;
            writeErrors.insert_or_assign(file, written.error());
        }
    }
    // The publication write is repeated only while its error stands and a record exists to write.
    if (writeErrors.count(ProfileStore::kPublicationFile) && publication) persistPublication();
    showWriteErrors();
}

// The first failure is said; the field changes only when what it says does
// (observers are told by the caller's change).
void AppModel::Private::showWriteErrors() {
    // storeProblem names the first entry writeErrors iterates, with the reason alone; an empty map
    // clears it.
    std::optional<std::string> problem;
    if (!writeErrors.empty()) {
        const auto& [file, error] = *writeErrors.begin();
        problem = "Keelfold couldn't save " + whatFileHolds(file) + " (" + reasonOf(error) +
                  "). What you see is kept while Keelfold runs and saved as soon as the disk allows.";
    }
    m.state_.storeProblem = std::move(problem);
}

void AppModel::Private::loadUserClaims() {
    // A missing claims file leaves userClaims as it was; a readable one replaces it.
    auto text = store.loadFile(ProfileStore::kUserClaimsFile);
    if (!text) return;
    if (auto claims = UserClaims::parse(*text)) {
        m.state_.userClaims = std::move(*claims);
        return;
    }
    // Damaged: moved aside and said, never replaced by an empty list.
    auto aside = store.setAside(ProfileStore::kUserClaimsFile, now());
    // If the file cannot be set aside, claimsKeptDamaged stays true for this run, so the damaged
    // file is never overwritten by the in-memory list.
    claimsKeptDamaged = !aside;
    setNotice(damagedClaims(aside ? std::optional(aside.value()) : std::nullopt));
}

// Counted only while an update waits, and the preference is written only when the count changes,
// so edits that leave it equal cost no write.
void AppModel::Private::countInsights() {
    AppState& s = m.state_;
    if (!s.pendingProfile) return;
    const std::int64_t count = AppModel::newSentenceCount(s.profile, *s.pendingProfile);
    if (count == s.newInsightCount) return;
    s.newInsightCount = count;
    prefs().setInteger(Prefs::newInsightCount, count);
}

// Each edit stores a new handle in editSave. The callback goes through the public saveEdits so
// observers are told, and the weak pointer keeps the timer from holding the model alive.
void AppModel::Private::scheduleEditSave() {
    std::weak_ptr<AppModel> weak = m.weak_from_this();
    editSave = platform().repeat(kEditSavePause, [weak] {
        if (auto model = weak.lock()) model->saveEdits();
    });
}

// editSave doubles as the sign that an edit waits: false means nothing to save. It is reset first,
// so a second call finds nothing. An empty profile is not written, so a blank text never replaces
// the stored file.
bool AppModel::Private::saveEdits() {
    if (!editSave) return false;
    editSave.reset();
    if (!m.state_.profile.empty()) persist(ProfileStore::kProfileFile, m.state_.profile);
    if (m.state_.pendingProfile) persist(ProfileStore::kPendingFile, *m.state_.pendingProfile);
    return true;
}

void AppModel::Private::saveUserClaims() {
    // While a damaged file could not be set aside, nothing is written over it.
    if (claimsKeptDamaged) return;
    if (m.state_.userClaims.empty()) unpersist(ProfileStore::kUserClaimsFile);
    else persist(ProfileStore::kUserClaimsFile, m.state_.userClaims.toJSON());
}

void AppModel::Private::saveOrigins() {
    const AppState& s = m.state_;
    // No claims, no file: a deleted profile leaves none behind.
    if (s.origins.empty() && s.pendingOrigins.empty()) {
        unpersist(ProfileStore::kOriginsFile);
        return;
    }
    // Each list is serialised by ClaimOrigins and parsed back, so both nest as JSON values under
    // profile and pending in one file.
    nlohmann::json all{{"profile", nlohmann::json::parse(ClaimOrigins::toJSON(s.origins))},
                       {"pending", nlohmann::json::parse(ClaimOrigins::toJSON(s.pendingOrigins))}};
    persist(ProfileStore::kOriginsFile, all.dump());
}

// Without the record of what was sent (lost, or never written), nothing
// says the page shows this text: it is not claimed to be current.
void AppModel::Private::refreshPublicState() {
    AppState& s = m.state_;
    // True only with a URL, a non-empty profile, a publication record, and a stored digest equal
    // to the hex digest of the profile as it is now; any hand edit changes that digest.
    s.publicTextCurrent =
        s.publishedURL && !s.profile.empty() && publication && publication->digest == Digest::hex(s.profile);
}

void AppModel::Private::setLastBuilt(std::optional<double> when) {
    lastBuilt = when;
    if (lastBuilt) prefs().setDate(Prefs::lastBuilt, *lastBuilt);
    else prefs().remove(Prefs::lastBuilt);
}

void AppModel::Private::initialise() {
    AppState& s = m.state_;
    Preferences& p = prefs();
    const Settings& settings = m.deps_.settings;

    // Only the stored string manual selects manual; a missing or other value means automatic.
    s.mode = p.string(Prefs::updateMode) == std::optional<std::string>("manual") ? UpdateMode::manual
                                                                                 : UpdateMode::automatic;
    auto chosen = p.string(Prefs::databasePath);
    // An empty stored path counts as none and falls back to the settings' database; a set one is
    // expanded against the settings' home.
    s.databasePath = chosen && !chosen->empty() ? Paths::expandTilde(*chosen, settings.home)
                                                : settings.databasePath;

    s.publishedURL = p.string(Prefs::publishedURL);
    profileID = p.string(Prefs::profileID);

    // The preference is read only when Secrets has no token.
    writeToken = secrets.read(Secrets::kWriteToken);
    if (!writeToken) {
        if (auto legacy = p.string(Prefs::writeToken)) {
            writeToken = legacy;
            // The preference goes only once the token is kept elsewhere: a
            // failed move must not lose the key to the published link.
            if (secrets.write(Secrets::kWriteToken, *legacy) != Secrets::Kept::memoryOnly)
                p.remove(Prefs::writeToken);
            else setNotice(kKeyringNotMoved);
        }
    }
    // Also for a token that was already in the file, so a user who never saw the notice learns
    // where the key is.
    if (writeToken && secrets.inFile(Secrets::kWriteToken)) noticeKeyInFileOnce();
    loadOwedDeletions();
    // The count shown is the number of deletions loaded here; settleOwedDeletions runs only at the
    // end.
    s.deletionsOwed = owedDeletions.size();

    lastBuilt = p.date(Prefs::lastBuilt);
    s.lastPublished = p.date(Prefs::lastPublished);
    publication = store.loadPublication();

    s.pendingProfile = store.loadPending();
    s.newInsightCount = p.integer(Prefs::newInsightCount).value_or(0);
    // The reason is restored only alongside a pending profile, so a leftover preference cannot
    // show without one.
    if (s.pendingProfile) s.pendingReason = p.string(Prefs::pendingReason);
    if (auto change = store.loadFile(ProfileStore::kLastUpdateFile)) {
        // Parsing with exceptions off yields a discarded value for bad text, which fails
        // is_object. A record without a numeric time is ignored; missing or malformed added and
        // leftOut lists become empty.
        auto record = nlohmann::json::parse(*change, nullptr, false);
        auto strings = [&](const char* key) {
            std::vector<std::string> out;
            if (record.is_object() && record.contains(key) && record[key].is_array())
                for (const auto& item : record[key])
                    if (item.is_string()) out.push_back(item.get<std::string>());
            return out;
        };
        if (record.is_object() && record.contains("time") && record["time"].is_number())
            s.lastUpdate = AppState::UpdateChange{strings("added"), strings("leftOut"), record["time"].get<double>()};
    }
    loadUserClaims();
    if (auto origins = store.loadFile(ProfileStore::kOriginsFile)) {
        auto all = nlohmann::json::parse(*origins, nullptr, false);
        if (all.is_object()) {
            // Each key is optional: a file with only profile leaves pendingOrigins empty.
            if (all.contains("profile")) s.origins = ClaimOrigins::parse(all["profile"].dump());
            if (all.contains("pending")) s.pendingOrigins = ClaimOrigins::parse(all["pending"].dump());
        }
    }

    s.serverOffer = m.deps_.serverOffer;
    // The stage is chosen in order: a stored profile rests, a recorded deletion waits, readable
    // messages build, and otherwise access is polled.
    if (auto profile = store.load()) {
        s.profile = std::move(*profile);
        // Without a record of the built text (an older install), the text
        // as it is has no hand edits yet.
        base = store.loadFile(ProfileStore::kBaseFile).value_or(s.profile);
        if (s.pendingProfile) pendingBase = store.loadFile(ProfileStore::kPendingBaseFile).value_or(*s.pendingProfile);
        countInsights();
        s.stage = restingStage();
    } else if (p.integer(Prefs::profileDeleted)) {
        // The user deleted the profile: a new one waits until they ask.
        s.stage = Stage::of(Stage::Kind::deleted);
    } else if (databaseReadable()) {
        // The first build starts without fresh answers, so cached model answers may be used.
        startVisibleBuild(false);
    } else {
        s.stage = Stage::of(Stage::Kind::needsGrant);
        m.startGrantPolling();
    }
    // These come last so they see the loaded state: the public flag, the refresh loop and the
    // deletions owed from before.
    refreshPublicState();
    m.startRefreshLoop();
    settleOwedDeletions();
}

// The poll stops itself once the stage leaves the waiting kinds. When lost access returns and a
// profile exists, the resting stage comes back without a build; otherwise a build starts.
void AppModel::Private::grantTick() {
    AppState& s = m.state_;
    if (!s.stage.is(Stage::Kind::needsGrant) && !s.stage.is(Stage::Kind::accessLost)) {
        grantTimer.reset();
        return;
    }
    if (!databaseReadable()) return;
    grantTimer.reset();
    if (s.stage.is(Stage::Kind::accessLost) && !s.profile.empty()) {
        s.stage = restingStage();
        m.changed();
        return;
    }
    startVisibleBuild(false);
}

// The stop request ends the work, and the flag tells whoever receives its result to drop it.
void AppModel::Private::discard(const std::shared_ptr<Task>& task) {
    if (!task) return;
    task->stop.request_stop();
    task->discarded = true;
}

void AppModel::Private::buildOrAwaitAccess(bool replaceRunningBuild) {
    if (databaseReadable()) {
        // start() does nothing while building, unless that stage is left first.
        if (replaceRunningBuild) m.state_.stage = Stage::of(Stage::Kind::ready);
        startVisibleBuild(false);
        return;
    }
    // With a profile, access was there once: it is lost, not yet to be granted.
    m.state_.stage = Stage::of(m.state_.profile.empty() ? Stage::Kind::needsGrant : Stage::Kind::accessLost);
    m.changed();
    m.startGrantPolling();
}

// Both builds stop promptly. The background rebuild's result is dropped; the
// visible build ends as stopped, so its stage does not stay `building`.
void AppModel::Private::stopBuilds() {
    // The visible build is only stopped, not discarded, so its result still arrives and ends the
    // stage.
    if (visibleBuild) visibleBuild->stop.request_stop();
    discard(rebuild);
}

// --- AppModel ----------------------------------------------------------------

AppModel::AppModel(Dependencies deps) : deps_(std::move(deps)), p_(std::make_unique<Private>(*this)) {}

AppModel::~AppModel() {
    // Edits waiting for their pause are written before the model goes.
    if (!p_->displayOnly) p_->saveEdits();
    // Nobody is left to take the results.
    p_->stopBuilds();
    // Network requests started with this stop source are asked to end.
    p_->network.request_stop();
}

// The constructor is private, so create() builds the shared_ptr itself; it exists before
// initialise(), whose timers need weak_from_this().
std::shared_ptr<AppModel> AppModel::create(Dependencies deps) {
    std::shared_ptr<AppModel> model(new AppModel(std::move(deps)));
    model->p_->initialise();
    return model;
}

// Without initialise(), no preference, file or secret is read and no timer or build starts.
std::shared_ptr<AppModel> AppModel::displayOnly(Dependencies deps, AppState state) {
    std::shared_ptr<AppModel> model(new AppModel(std::move(deps)));
    model->state_ = std::move(state);
    model->p_->displayOnly = true;
    return model;
}

int AppModel::observe(Observer observer) {
    // Each call takes the next token from nextToken, which unobserve later uses to remove just
    // that observer.
    int token = p_->nextToken++;
    p_->observers.emplace(token, std::move(observer));
    return token;
}

void AppModel::unobserve(int token) { p_->observers.erase(token); }

void AppModel::changed() {
    // A display-only model shows the state it was given.
    if (!p_->displayOnly) p_->refreshPublicState();
    // A copy: an observer may unsubscribe while being told.
    auto observers = p_->observers;
    for (auto& [token, observer] : observers) observer();
}

void AppModel::start() { p_->startVisibleBuild(true); }

void AppModel::Private::startVisibleBuild(bool freshAnswers) {
    AppState& s = m.state_;
    // Calls during a build are ignored, so a double click cannot start two builds.
    if (displayOnly || s.stage.is(Stage::Kind::building)) return;
    // Asking for a build ends the deleted state, so a restart no longer shows the deleted view.
    prefs().remove(Prefs::profileDeleted);
    // A pending update stays until this build succeeds: a failed build keeps it.
    // A build whose stage was left (retry with a profile) may still run, and
    // a background rebuild's result would only race this build's.
    discard(visibleBuild);
    discard(rebuild);
    s.stage = Stage::of(Stage::Kind::building);
    // The progress display is reset before observers are told, so they never see the last build's
    // figures under the building stage.
    s.progress = 0;
    s.statusText = "Reading your messages\u2026";
    s.etaText.reset();
    s.currentFact.reset();
    resetBuildDisplay();
    startFactRotation();
    m.changed();
    launchVisibleBuild(freshAnswers);
}

void AppModel::retry() {
    if (p_->displayOnly) return;
    // Any earlier report outcome is cleared before the retry.
    state_.reportState = ReportState::of(ReportState::Kind::idle);
    // After a failed upload, trying again uploads again; the profile stays.
    const Stage::Failure failure = state_.stage.failure;
    if (state_.stage.is(Stage::Kind::failed) &&
        (failure == Stage::Failure::upload || failure == Stage::Failure::tooLarge) && !state_.profile.empty()) {
        state_.stage = p_->restingStage();
        changed();
        p_->publishAsked(Private::Asked::byUser);
        return;
    }
    // After a failed build, trying again builds again.
    if (state_.stage.is(Stage::Kind::failed)) {
        p_->buildOrAwaitAccess(false);
        return;
    }
    // Not failed but a profile exists: the stage simply returns to rest.
    if (!state_.profile.empty()) {
        state_.stage = p_->restingStage();
        changed();
        return;
    }
    p_->buildOrAwaitAccess(false);
}

void AppModel::dismissFailure() {
    // Only a failed stage with a profile to return to can be dismissed; otherwise nothing changes.
    if (p_->displayOnly || !state_.stage.is(Stage::Kind::failed) || state_.profile.empty()) return;
    state_.reportState = ReportState::of(ReportState::Kind::idle);
    state_.stage = p_->restingStage();
    changed();
}

void AppModel::setMode(UpdateMode mode) {
    state_.mode = mode;
    // A sample model shows the change but stores nothing.
    if (!p_->displayOnly) p_->prefs().setString(Prefs::updateMode, rawValue(mode));
    changed();
}

void AppModel::startGrantPolling() {
    if (p_->displayOnly) return;
    std::weak_ptr<AppModel> weak = weak_from_this();
    // The old handle is reset before a new repeat is stored, so two polls are not left in
    // grantTimer at once.
    p_->grantTimer.reset();
    p_->grantTimer = p_->platform().repeat(kGrantPollInterval, [weak] {
        if (auto model = weak.lock()) model->p_->grantTick();
    });
}

// The pending text, its base, both files and its origins go; saveOrigins then rewrites the file
// with the profile's origins only, or removes it when those are empty too.
void AppModel::clearPending() {
    if (p_->displayOnly) return;
    state_.pendingProfile.reset();
    state_.pendingOrigins.clear();
    p_->pendingBase.clear();
    p_->unpersist(ProfileStore::kPendingFile);
    p_->unpersist(ProfileStore::kPendingBaseFile);
    p_->saveOrigins();
    state_.newInsightCount = 0;
    p_->prefs().remove(Prefs::newInsightCount);
    state_.pendingReason.reset();
    p_->prefs().remove(Prefs::pendingReason);
    changed();
}

void AppModel::editProfile(std::string text) {
    // Identical text returns early, so an unchanged text schedules no save and tells no observer.
    if (p_->displayOnly || text == state_.profile) return;
    state_.profile = std::move(text);
    p_->countInsights();
    p_->scheduleEditSave();
    changed();
}

void AppModel::editPendingProfile(std::string text) {
    // Ignored when no update waits, so an edit cannot create a pending profile.
    if (p_->displayOnly || !state_.pendingProfile || text == *state_.pendingProfile) return;
    state_.pendingProfile = std::move(text);
    p_->countInsights();
    p_->scheduleEditSave();
    changed();
}

void AppModel::saveEdits() {
    if (p_->displayOnly) return;
    if (p_->saveEdits()) changed();
}

void AppModel::chooseDatabase(std::string path) {
    if (p_->displayOnly) return;
    Preferences& prefs = p_->prefs();
    // An empty path forgets the choice and returns to the settings' default database.
    if (path.empty()) {
        prefs.remove(Prefs::databasePath);
        state_.databasePath = deps_.settings.databasePath;
    } else {
        prefs.setString(Prefs::databasePath, path);
        state_.databasePath = Paths::expandTilde(path, deps_.settings.home);
    }
    changed();
    // Access is checked again at once, as a poll or a refresh tick would.
    switch (state_.stage.kind) {
        case Stage::Kind::needsGrant:
        case Stage::Kind::accessLost:
            // Polling starts only when it is not running, then one tick checks at once rather than
            // after the interval.
            if (!p_->grantTimer) startGrantPolling();
            p_->grantTick();
            break;
        case Stage::Kind::failed:
            // A failed build is tried again on the chosen database.
            if (state_.stage.failure == Stage::Failure::build || state_.stage.failure == Stage::Failure::database)
                retry();
            break;
        case Stage::Kind::live:
        case Stage::Kind::ready:
        case Stage::Kind::updatePending:
            // A resting profile whose new database cannot be read becomes accessLost and polls
            // until it can.
            if (!p_->databaseReadable()) {
                state_.stage = Stage::of(Stage::Kind::accessLost);
                changed();
                startGrantPolling();
            }
            break;
        case Stage::Kind::building:
        case Stage::Kind::deleted:
            break;   // the next build reads the new choice
    }
}

void AppModel::stopWork() {
    // Nothing typed is lost on quit.
    saveEdits();
    // Files whose writes failed earlier get one more try before the work stops.
    if (!p_->unsaved.empty()) {
        p_->writeUnsaved();
        changed();
    }
    p_->stopBuilds();
    p_->network.request_stop();
    // Requests begun after this are not stopped by it.
    p_->network = std::stop_source();
}

}  // namespace kf
