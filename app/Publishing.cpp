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

const char* kPageRemoved = "Your deleted profile\u2019s public page is now removed from the service.";

// The longest wait between two tries of an owed deletion.
constexpr int kLongestDeletionBackoff = 30 * 60;   // seconds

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
        // service is owed its removal too, until the service answers for it.
        if (outcome.created && outcome.created->id) {
            owedDeletions.push_back({*outcome.created->id, outcome.created->token});
            saveOwedDeletions();
            m.changed();
            settleOwedDeletions();
        }
        return;
    }
    AppState& s = m.state_;
    publishTask.reset();
    s.publishing = false;
    serviceAnswered(outcome.error ? &*outcome.error : nullptr);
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
    persistPublication();
    s.stage = s.pendingProfile ? Stage::of(Stage::Kind::updatePending) : Stage::of(Stage::Kind::live);
    m.changed();
}

void AppModel::Private::failUpload(const Error& error) {
    // Too large: sending the same text again cannot help.
    const bool tooLarge = error.kind == Error::Kind::refused && error.code == 413;
    m.state_.stage = Stage::failed(uploadFailed(error), tooLarge ? Stage::Failure::tooLarge : Stage::Failure::upload);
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

    state_.publicPageRemoved = false;
    // The service owes the page's removal until it answers; the record
    // outlives a restart (and the token it needs goes with it). Pages
    // deleted earlier and still owed stay on the list.
    if (p.profileID) {
        const std::string id = *p.profileID;
        std::erase_if(p.owedDeletions, [&](const Private::OwedDeletion& owed) { return owed.id == id; });
        p.owedDeletions.push_back({id, p.writeToken});
        p.saveOwedDeletions();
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
    p.deletionBackoff = std::chrono::seconds(60);
    p.settleOwedDeletions();
}

void AppModel::buildNew() {
    if (p_->displayOnly || !state_.stage.is(Stage::Kind::deleted)) return;
    p_->buildOrAwaitAccess(false);
}

// Everything on this computer that came from the messages.
void AppModel::Private::removeLocalTraces() {
    unpersist(ProfileStore::kProfileFile);
    unpersist(ProfileStore::kPublicationFile);
    unpersist(ProfileStore::kBaseFile);
    m.state_.lastUpdate.reset();
    unpersist(ProfileStore::kLastUpdateFile);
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

struct AppModel::Private::DeletionAnswer {
    std::string id;
    enum class Kind { gone, keyRefused, unanswered } kind = Kind::unanswered;
};

void AppModel::Private::loadOwedDeletions() {
    owedDeletions.clear();
    auto kept = secrets.read(Secrets::kDeletionPending);
    if (!kept) return;
    auto record = nlohmann::json::parse(*kept, nullptr, false);
    // Older versions kept one deletion as an object.
    if (record.is_object()) record = nlohmann::json::array({record});
    if (!record.is_array()) return;
    for (const auto& item : record) {
        if (!item.is_object()) continue;
        auto id = item.find("id");
        if (id == item.end() || !id->is_string()) continue;   // nobody can act on it
        OwedDeletion owed{id->get<std::string>(), std::nullopt};
        if (auto t = item.find("token"); t != item.end() && t->is_string()) owed.token = t->get<std::string>();
        owedDeletions.push_back(std::move(owed));
    }
}

void AppModel::Private::saveOwedDeletions() {
    AppState& s = m.state_;
    s.deletionsOwed = owedDeletions.size();
    if (owedDeletions.empty()) {
        secrets.remove(Secrets::kDeletionPending);
        return;
    }
    nlohmann::json record = nlohmann::json::array();
    for (const OwedDeletion& owed : owedDeletions) {
        nlohmann::json item{{"id", owed.id}};
        if (owed.token) item["token"] = *owed.token;
        record.push_back(std::move(item));
    }
    // A record kept in memory alone is still asked for while the app runs.
    (void)secrets.write(Secrets::kDeletionPending, record.dump());
}

void AppModel::retryDeletions() {
    if (p_->displayOnly) return;
    p_->deletionBackoff = std::chrono::seconds(60);
    p_->settleOwedDeletions();
}

void AppModel::serviceAnswered() {
    if (p_->displayOnly) return;
    p_->serviceAnswered(nullptr);
}

void AppModel::Private::serviceAnswered(const Error* error) {
    if (error && error->kind != Error::Kind::refused && error->kind != Error::Kind::decoding) return;
    if (owedDeletions.empty() || deletionTask) return;
    deletionBackoff = std::chrono::seconds(60);
    settleOwedDeletions();
}

void AppModel::Private::settleOwedDeletions() {
    if (displayOnly || deletionTask || owedDeletions.empty()) return;
    deletionRetry.reset();
    AppState& s = m.state_;
    s.deletionTrying = true;
    m.changed();

    auto task = std::make_shared<Task>();
    deletionTask = task;
    Platform& platform = this->platform();
    std::weak_ptr<AppModel> weak = m.weak_from_this();
    platform.background([&platform, weak, task, service = service, owed = owedDeletions,
                         network = network.get_token()] {
        std::vector<DeletionAnswer> answers;
        for (const OwedDeletion& page : owed) {
            auto result = service.deleteProfile(page.id, page.token, network);
            DeletionAnswer answer{page.id, DeletionAnswer::Kind::unanswered};
            if (result)
                answer.kind = *result == ServiceClient::Deletion::keyRefused ? DeletionAnswer::Kind::keyRefused
                                                                             : DeletionAnswer::Kind::gone;
            answers.push_back(answer);
            // Not reachable: the others would fail the same way.
            if (!result && result.error().kind != Error::Kind::refused) break;
        }
        postToModel(platform, weak, [task, answers = std::move(answers)](AppModel& model) {
            model.p_->finishOwedDeletions(task, answers);
        });
    });
}

void AppModel::Private::finishOwedDeletions(const std::shared_ptr<Task>& task,
                                            const std::vector<DeletionAnswer>& answers) {
    if (deletionTask != task) return;
    deletionTask.reset();
    AppState& s = m.state_;
    s.deletionTrying = false;
    bool unanswered = answers.empty();
    bool removed = false;
    for (const DeletionAnswer& answer : answers) {
        if (answer.kind == DeletionAnswer::Kind::unanswered) {
            unanswered = true;
            continue;
        }
        std::erase_if(owedDeletions, [&](const OwedDeletion& owed) { return owed.id == answer.id; });
        if (answer.kind == DeletionAnswer::Kind::keyRefused) setNotice(kDeletionRefused);
        else removed = true;
    }
    saveOwedDeletions();
    if (removed && owedDeletions.empty()) {
        s.publicPageRemoved = true;
        // Once a new profile is shown, only a notice can say so.
        if (!s.stage.is(Stage::Kind::deleted)) setNotice(kPageRemoved);
    }
    m.changed();
    if (owedDeletions.empty()) {
        deletionBackoff = std::chrono::seconds(60);
        return;
    }
    // Pages owed since this batch began are asked at once.
    if (!unanswered) {
        settleOwedDeletions();
        return;
    }
    std::weak_ptr<AppModel> weak = m.weak_from_this();
    deletionRetry = platform().repeat(deletionBackoff, [weak] {
        auto model = weak.lock();
        if (!model) return;
        model->p_->deletionRetry.reset();
        model->p_->settleOwedDeletions();
    });
    deletionBackoff = std::min(deletionBackoff * 2, std::chrono::seconds(kLongestDeletionBackoff));
}

}  // namespace kf
