// Publishing the profile to the web service, and deleting it everywhere.

#include <nlohmann/json.hpp>

#include "app/ModelPrivate.h"
#include "harness/HarnessRuntime.h"
#include "model/AnswerCache.h"
#include "support/Digest.h"
#include "support/Strings.h"

namespace kf {

namespace {

// A busy service is asked again after this long.
constexpr auto kBusyRetryInterval = std::chrono::seconds(60);

std::string uploadFailed(const Error& error) {
    // The service's refusals are whole sentences that say what happened and
    // what comes next.
    if (error.kind == Error::Kind::refused) return error.description + ".";
    return "Upload failed: " + error.description + ". Your profile is safe on this computer \u2014 try again.";
}

bool isBusy(const Error& error) { return error.kind == Error::Kind::refused && error.code == 429; }

Error keyRefused() { return ServiceReplies::refusal(401, ""); }

const Question kConsent{"Publish your profile?",
                        "Anyone with the link can read this profile. You can update or delete it later.", "Publish",
                        "Cancel", true};

const Question kKeyLost{
    "Publish to a new link?",
    "Keelfold no longer has the key to your public page, so it can't update the page there. Publish to a new "
    "link instead? The old page stays online.",
    "Publish to a new link"};

const Question kKeyRefused{
    "Publish to a new link?",
    "The service no longer accepts this link's key, so Keelfold can't update your public page. Publish to a new "
    "link instead? The old page stays online.",
    "Publish to a new link"};

const char* kDeletionRefused =
    "The service no longer accepts this link's key, so it did not take your public page down.";

}  // namespace

struct AppModel::Private::PublishOutcome {
    Asked asked = Asked::byUser;
    std::string digest;                       // of the text that was sent
    std::optional<Error> error;
    std::optional<PublishedRecord> created;   // the service made a new profile
    bool openBrowser = false;                 // only for a new link the user asked for
    bool keyRefused = false;                  // the page's key no longer opens it
};

void AppModel::publish() {
    if (p_->displayOnly) return;
    p_->publishAsked(Private::Asked::byUser);
}

void AppModel::Private::publishAsked(Asked asked) {
    AppState& s = m.state_;
    if (s.publishing) return;
    // An id without its key: going ahead makes a second public page, so
    // only the user may decide that; an automatic update stops here.
    const bool keyLost = profileID && !writeToken;
    if (asked == Asked::automatically) {
        if (keyLost) failUpload(keyRefused());
        else publishNow(asked, false);
        return;
    }
    std::weak_ptr<AppModel> weak = m.weak_from_this();
    if (keyLost) {
        platform().ask(kKeyLost, [weak](bool accepted) {
            if (auto model = weak.lock(); model && accepted) model->p_->publishNow(Asked::byUser, true);
        });
        return;
    }
    // The first publish of a new link says, once, that it is public.
    if (!s.publishedURL && !prefs().date(Prefs::publishConsent)) {
        platform().ask(kConsent, [weak](bool accepted) {
            auto model = weak.lock();
            if (!model || !accepted) return;
            model->p_->prefs().setDate(Prefs::publishConsent, model->p_->now());
            model->p_->publishNow(Asked::byUser, false);
        });
        return;
    }
    publishNow(asked, false);
}

void AppModel::Private::publishNow(Asked asked, bool replaceLink) {
    AppState& s = m.state_;
    if (displayOnly || s.publishing) return;
    publishRetry.reset();
    s.publishing = true;
    m.changed();

    auto task = std::make_shared<Task>();
    publishTask = task;
    Platform& platform = this->platform();
    std::weak_ptr<AppModel> weak = m.weak_from_this();
    std::optional<std::string> id = replaceLink ? std::nullopt : profileID;
    platform.background([&platform, weak, task, asked, service = service, profile = s.profile, id,
                         token = writeToken, network = network.get_token()] {
        PublishOutcome outcome;
        outcome.asked = asked;
        outcome.digest = Digest::hex(profile);
        auto create = [&] {
            auto record = service.createProfile(profile, network);
            if (record) outcome.created = std::move(record).value();
            else outcome.error = record.error();
        };
        if (id && token) {
            auto updated = service.updateProfile(*id, *token, profile, network);
            if (!updated) outcome.error = updated.error();
            // The page is gone: a new link takes its place.
            else if (*updated == ServiceClient::Update::gone) create();
            else if (*updated == ServiceClient::Update::keyRefused) outcome.keyRefused = true;
        } else {
            create();
            outcome.openBrowser = asked == Asked::byUser;
        }
        postToModel(platform, weak, [task, outcome = std::move(outcome)](AppModel& model) {
            model.p_->finishPublish(task, outcome);
        });
    });
}

void AppModel::Private::finishPublish(const std::shared_ptr<Task>& task, const PublishOutcome& outcome) {
    if (publishTask != task || task->discarded) {
        // The profile was deleted meanwhile: what this publish created on the
        // service goes too.
        if (outcome.created && outcome.created->id)
            platform().background([service = service, record = *outcome.created] {
                (void)service.deleteProfile(*record.id, record.token);
            });
        return;
    }
    AppState& s = m.state_;
    publishTask.reset();
    s.publishing = false;
    if (outcome.keyRefused) {
        if (outcome.asked == Asked::automatically) {
            failUpload(keyRefused());
            return;
        }
        m.changed();
        std::weak_ptr<AppModel> weak = m.weak_from_this();
        platform().ask(kKeyRefused, [weak](bool accepted) {
            if (auto model = weak.lock(); model && accepted) model->p_->publishNow(Asked::byUser, true);
        });
        return;
    }
    if (outcome.error) {
        failUpload(*outcome.error);
        return;
    }
    if (outcome.created) {
        storeRecord(*outcome.created);
        if (outcome.openBrowser && Strings::isWebAddress(outcome.created->url)) platform().openURL(outcome.created->url);
    }
    s.lastPublished = now();
    prefs().setDate(Prefs::lastPublished, *s.lastPublished);
    publication = Publication{outcome.digest, *s.lastPublished};
    store.savePublication(*publication);
    s.stage = s.pendingProfile ? Stage::of(Stage::Kind::updatePending) : Stage::of(Stage::Kind::live);
    m.changed();
}

void AppModel::Private::failUpload(const Error& error) {
    m.state_.stage = Stage::failed(uploadFailed(error), Stage::Failure::upload);
    m.changed();
    if (!isBusy(error)) return;
    // The one-shot retry stops itself; a newer publish or a deletion drops it.
    std::weak_ptr<AppModel> weak = m.weak_from_this();
    publishRetry = platform().repeat(kBusyRetryInterval, [weak] {
        auto model = weak.lock();
        if (!model) return;
        Private& p = *model->p_;
        p.publishRetry.reset();
        const Stage& stage = model->state_.stage;
        if (!stage.is(Stage::Kind::failed) || stage.failure != Stage::Failure::upload) return;
        model->state_.stage = p.restingStage();
        model->changed();
        p.publishAsked(Asked::automatically);
    });
}

void AppModel::Private::storeRecord(const PublishedRecord& record) {
    m.state_.publishedURL = record.url;
    prefs().setString(Prefs::publishedURL, record.url);
    setProfileID(record.id);
    setWriteToken(record.token);
}

void AppModel::deleteProfile() {
    if (p_->displayOnly) return;
    Private& p = *p_;
    // Nothing that is running may bring the profile back.
    p.discard(p.visibleBuild);
    p.discard(p.rebuild);
    p.factTimer.reset();
    p.publishRetry.reset();
    if (p.publishTask) {
        p.publishTask->discarded = true;
        p.publishTask.reset();
        state_.publishing = false;
    }

    // The service still owes the page's removal until it answers; the
    // record outlives a restart (and the token it needs goes with it).
    if (p.profileID) {
        nlohmann::json owed{{"id", *p.profileID}};
        if (p.writeToken) owed["token"] = *p.writeToken;
        p.owedDeletion = owed.dump();
        (void)p.secrets.write(Secrets::kDeletionPending, *p.owedDeletion);
        state_.deletionOwed = true;
    }

    p.removeLocalTraces();
    Preferences& prefs = p.prefs();
    for (const char* key : {Prefs::publishedURL, Prefs::profileID, Prefs::writeToken, Prefs::lastPublished,
                            Prefs::lastBuilt, Prefs::publishConsent})
        prefs.remove(key);

    state_.publishedURL.reset();
    p.setProfileID(std::nullopt);
    p.setWriteToken(std::nullopt);
    state_.lastPublished.reset();
    p.setLastBuilt(std::nullopt);
    p.publication.reset();
    state_.profile.clear();
    state_.composedFromNotes = false;
    // A new profile is built only when the user asks for one, after a
    // restart too.
    prefs.setInteger(Prefs::profileDeleted, 1);
    state_.stage = Stage::of(Stage::Kind::deleted);
    changed();
    p.settleOwedDeletion();
}

void AppModel::buildNew() {
    if (p_->displayOnly || !state_.stage.is(Stage::Kind::deleted)) return;
    p_->buildOrAwaitAccess(false);
}

// Everything on this computer that came from the messages.
void AppModel::Private::removeLocalTraces() {
    store.remove();
    store.removePublication();
    store.removeFile(ProfileStore::kBaseFile);
    m.state_.origins.clear();
    base.clear();
    // The pending update with its base, and the sources file now that no claims are left.
    m.clearPending();
    // Pins are sentences of the profile and go with it; the struck claims
    // stay until the user says to forget them, so a new profile leaves them out too.
    m.state_.userClaims.pinned.clear();
    saveUserClaims();
    m.deps_.log.clear();
    HarnessRuntime::removeLogs(m.deps_.settings.supportDir, m.deps_.files);
    SourceRecord::remove(m.deps_.settings.supportDir, m.deps_.files);
    AnswerCache::removeAll(m.deps_.settings.supportDir);
}

void AppModel::Private::settleOwedDeletion() {
    if (deletionTask) return;
    if (!owedDeletion) owedDeletion = secrets.read(Secrets::kDeletionPending);
    AppState& s = m.state_;
    auto owed = owedDeletion ? nlohmann::json::parse(*owedDeletion, nullptr, false) : nlohmann::json();
    auto id = owed.is_object() ? owed.find("id") : owed.end();
    if (!owed.is_object() || id == owed.end() || !id->is_string()) {
        // Nothing owed, or a record nobody can act on.
        if (owedDeletion) secrets.remove(Secrets::kDeletionPending);
        owedDeletion.reset();
        if (s.deletionOwed) {
            s.deletionOwed = false;
            m.changed();
        }
        return;
    }
    std::optional<std::string> token;
    if (auto t = owed.find("token"); t != owed.end() && t->is_string()) token = t->get<std::string>();

    auto task = std::make_shared<Task>();
    deletionTask = task;
    Platform& platform = this->platform();
    std::weak_ptr<AppModel> weak = m.weak_from_this();
    platform.background([&platform, weak, task, service = service, id = id->get<std::string>(), token,
                         network = network.get_token()] {
        auto result = service.deleteProfile(id, token, network);
        postToModel(platform, weak, [task, result = std::move(result)](AppModel& model) {
            Private& p = *model.p_;
            if (p.deletionTask != task) return;
            p.deletionTask.reset();
            // Unreachable, busy or failing: asked again at the next start or tick.
            if (!result) return;
            p.secrets.remove(Secrets::kDeletionPending);
            p.owedDeletion.reset();
            model.state_.deletionOwed = false;
            if (*result == ServiceClient::Deletion::keyRefused) p.setNotice(kDeletionRefused);
            model.changed();
        });
    });
}

}  // namespace kf
