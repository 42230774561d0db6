// Publishing the profile to the web service, and deleting it everywhere.

#include "app/ModelPrivate.h"
#include "support/Strings.h"

namespace kf {

namespace {

std::string uploadFailed(const std::string& description) {
    return "Upload failed: " + description + ". Your profile is safe on this computer \u2014 try again.";
}

}  // namespace

struct AppModel::Private::PublishOutcome {
    std::optional<Error> error;
    std::optional<PublishedRecord> created;   // the service made a new profile
    bool openBrowser = false;                 // only on the first creation
};

void AppModel::publish() {
    if (p_->displayOnly || state_.publishing) return;
    state_.publishing = true;
    changed();

    auto task = std::make_shared<Task>();
    p_->publishTask = task;
    Platform& platform = p_->platform();
    std::weak_ptr<AppModel> weak = weak_from_this();
    platform.background([&platform, weak, task, service = p_->service, profile = state_.profile,
                         id = p_->profileID, token = p_->writeToken,
                         network = p_->network.get_token()] {
        Private::PublishOutcome outcome;
        auto create = [&] {
            auto record = service.createProfile(profile, network);
            if (record) outcome.created = std::move(record).value();
            else outcome.error = record.error();
        };
        if (id && token) {
            auto updated = service.updateProfile(*id, *token, profile, network);
            if (!updated) outcome.error = updated.error();
            // The stored id or token is no longer valid: a new link replaces it.
            else if (*updated == ServiceClient::Update::gone) create();
        } else {
            create();
            outcome.openBrowser = true;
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
                service.deleteProfile(*record.id, record.token);
            });
        return;
    }
    AppState& s = m.state_;
    publishTask.reset();
    s.publishing = false;
    if (outcome.error) {
        s.stage = Stage::failed(uploadFailed(outcome.error->description));
        m.changed();
        return;
    }
    if (outcome.created) {
        storeRecord(*outcome.created);
        if (outcome.openBrowser && Strings::isWebAddress(outcome.created->url)) platform().openURL(outcome.created->url);
    }
    s.lastPublished = now();
    prefs().setDate(Prefs::lastPublished, *s.lastPublished);
    s.stage = Stage::of(Stage::Kind::live);
    m.changed();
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
    if (p.publishTask) {
        p.publishTask->discarded = true;
        p.publishTask.reset();
        state_.publishing = false;
    }

    p.store.remove();
    clearPending();
    Preferences& prefs = p.prefs();
    for (const char* key : {Prefs::publishedURL, Prefs::profileID, Prefs::writeToken, Prefs::lastPublished,
                            Prefs::lastBuilt})
        prefs.remove(key);

    if (p.profileID)
        p.platform().background([service = p.service, id = *p.profileID, token = p.writeToken] {
            service.deleteProfile(id, token);
        });

    state_.publishedURL.reset();
    p.setProfileID(std::nullopt);
    p.setWriteToken(std::nullopt);
    state_.lastPublished.reset();
    p.setLastBuilt(std::nullopt);
    state_.profile.clear();
    p.buildOrAwaitAccess(true);
}

}  // namespace kf
