// Publishing and deleting against the fake web service over real HTTP on
// 127.0.0.1.

#include <chrono>

#include <nlohmann/json.hpp>

#include "AppFixture.h"
#include "FakeService.h"
#include "FaultServer.h"

namespace kf::test {
namespace {

using Kind = Stage::Kind;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kProfile = "# Me\nI climb on weekends.\n";
constexpr const char* kBadAnswer =
    "Upload failed: the server's answer was not understood. Your profile is safe on this computer \u2014 try again.";

FakeService::Reply jsonReply(int status, const json& body) { return {status, body.dump(), "application/json", 0}; }

json created(const std::string& id, const std::optional<std::string>& token = "tok-" + std::string("new")) {
    json body{{"url", "https://example.test/p/" + id}, {"id", id}};
    if (token) body["token"] = *token;
    return body;
}

class Publishing : public AppFixture {
protected:
    Publishing() {
        // service is a member, so it is constructed before this body runs and its baseURL is valid
        // here.
        settings.serviceURL = service.baseURL();
        // The first publish's question has its own tests.
        platform.prefs.setDate("publishConsent", platform.clock);
    }

    // A stored profile with, optionally, the record of an earlier publish.
    std::shared_ptr<AppModel> modelWith(std::optional<std::string> id, std::optional<std::string> token) {
        writeFile(supportFile("profile.md"), kProfile);
        platform.prefs.setDate("lastBuilt", platform.clock);
        // Consent is set again because tests clear all prefs between cases.
        platform.prefs.setDate("publishConsent", platform.clock);
        if (id) {
            platform.prefs.setString("profileID", *id);
            platform.prefs.setString("publishedURL", "https://example.test/p/" + *id);
        }
        // The token is erased first so a token from an earlier case cannot leak into this one.
        platform.keyring.secrets.erase("writeToken");
        if (token) platform.keyring.secrets["writeToken"] = *token;
        auto model = create();
        platform.drain();
        return model;
    }

    void publishAndSettle(AppModel& model) {
        model.publish();
        // publishing is set synchronously by publish and cleared only when the request's result
        // has been handled.
        EXPECT_TRUE(model.state().publishing);
        platform.settle();
        EXPECT_FALSE(model.state().publishing);
    }

    FakeService service;
};

TEST_F(Publishing, AStoredRecordIsUpdatedWithExactlyOnePut) {
    service.reply("PUT", "/api/profiles/p1", {200, "{}", "application/json", 0});
    auto model = modelWith("p1", "secret-token");
    // Moving the clock on by 60 s shows lastPublished is the time of the publish, not of creation.
    platform.clock += 60;
    publishAndSettle(*model);

    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].path, "/api/profiles/p1");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret-token");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // The body is exactly one field, "profile", holding the stored text.
    EXPECT_EQ(json::parse(requests[0].body), (json{{"profile", kProfile}}));
    EXPECT_EQ(model->state().stage, stage(Kind::live));
    EXPECT_EQ(model->state().lastPublished, platform.clock);
    EXPECT_EQ(platform.prefs.date("lastPublished"), platform.clock);
    EXPECT_TRUE(platform.opened.empty());
}

TEST_F(Publishing, AnUnknownRecordIsCreatedAnewWithoutOpeningTheBrowser) {
    {
        // A 404 on the update makes the client create a new record by POST instead.
        service.reply("PUT", "/api/profiles/old", {404, "", "text/plain", 0});
        service.reply("POST", "/api/profiles", jsonReply(200, created("fresh")));
        auto model = modelWith("old", "old-token");
        publishAndSettle(*model);
        EXPECT_EQ(model->state().stage, stage(Kind::live));
        EXPECT_EQ(model->state().publishedURL, "https://example.test/p/fresh");
        EXPECT_EQ(platform.prefs.string("publishedURL"), "https://example.test/p/fresh");
        EXPECT_EQ(platform.prefs.string("profileID"), "fresh");
        EXPECT_EQ(platform.keyring.token(), "tok-new");
        EXPECT_FALSE(platform.prefs.has("writeToken"));
        EXPECT_TRUE(platform.opened.empty());
    }
}

TEST_F(Publishing, TheFirstPublishCreatesTheProfileAndOpensItsLink) {
    for (bool withToken : {true, false}) {
        SCOPED_TRACE(withToken ? "token stored" : "no token");
        service.reply("POST", "/api/profiles", jsonReply(200, created("first")));
        platform.opened.clear();
        // An id without a token cannot update: it creates, once the user agrees.
        auto model = modelWith(withToken ? std::nullopt : std::optional<std::string>("orphan"),
                               withToken ? std::optional<std::string>("unused") : std::nullopt);
        model->publish();
        if (!withToken) {
            // answer returns true only if a question was waiting.
            EXPECT_TRUE(platform.answer(true));
        }
        platform.settle();
        EXPECT_EQ(model->state().stage, stage(Kind::live));
        EXPECT_EQ(platform.opened, std::vector<std::string>{"https://example.test/p/first"});
        // The orphan id is never updated, since there is no token to send.
        EXPECT_EQ(service.count("PUT", "/api/profiles/orphan"), 0u);
    }
    EXPECT_EQ(service.count("POST", "/api/profiles"), 2u);

    // A link that is no web address is kept but never opened.
    service.reply("POST", "/api/profiles", jsonReply(200, json{{"url", "file:///etc/passwd"}, {"id", "f"}}));
    platform.opened.clear();
    platform.prefs.values.clear();
    auto model = modelWith(std::nullopt, std::nullopt);
    publishAndSettle(*model);
    EXPECT_EQ(model->state().stage, stage(Kind::live));
    EXPECT_EQ(model->state().publishedURL, "file:///etc/passwd");
    EXPECT_TRUE(platform.opened.empty());
}

TEST_F(Publishing, ARecordWithoutATokenIsCreatedAgainNextTime) {
    // A created record without a token leaves profileID set and the keyring empty.
    service.reply("POST", "/api/profiles", jsonReply(200, created("t1", std::nullopt)));
    auto model = modelWith(std::nullopt, std::nullopt);
    publishAndSettle(*model);
    EXPECT_EQ(platform.prefs.string("profileID"), "t1");
    EXPECT_FALSE(platform.keyring.token());
    model->publish();
    // With an id but no token, the next publish asks for a new link and creates again.
    EXPECT_TRUE(platform.answer(true));   // a new link for the one without a key
    platform.settle();
    EXPECT_EQ(service.count("POST", "/api/profiles"), 2u);
    // Two requests in all, both POSTs: no update was tried in between.
    EXPECT_EQ(service.requests().size(), 2u);
}

TEST_F(Publishing, BadAnswersFailWithNothingStored) {
    struct Case {
        const char* name;
        std::optional<std::string> id;
        FakeService::Reply put, post;
        // Most cases fail with this default message; the 500 case overrides it.
        std::string message = kBadAnswer;
    } cases[] = {
        {"created with 201", std::nullopt, {}, jsonReply(201, created("x"))},
        {"no url", std::nullopt, {}, jsonReply(200, json{{"id", "x"}, {"token", "t"}})},
        {"an id that is a number", std::nullopt, {}, jsonReply(200, json{{"url", "https://e.test/x"}, {"id", 5}})},
        {"not JSON", std::nullopt, {}, {200, "<html>", "text/html", 0}},
        {"an array", std::nullopt, {}, {200, "[\"https://e.test/x\"]", "application/json", 0}},
        {"update refused otherwise", "p1", {500, "", "text/plain", 0}, {},
         "The service had a problem (500); your profile is safe on this computer."},
        {"re-creation fails", "p1", {404, "", "text/plain", 0}, jsonReply(200, json{{"url", 7}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Prefs are cleared so each case starts from only what modelWith stores.
        platform.prefs.values.clear();
        service.reply("PUT", "/api/profiles/p1", c.put);
        service.reply("POST", "/api/profiles", c.post);
        auto model = modelWith(c.id, c.id ? std::optional<std::string>("tok") : std::nullopt);
        // The count of prefs must be the same after the failed publish: nothing partial is stored.
        const auto before = platform.prefs.values.size();
        publishAndSettle(*model);
        EXPECT_EQ(model->state().stage, Stage::failed(c.message, Stage::Failure::upload));
        EXPECT_EQ(platform.prefs.values.size(), before);
        EXPECT_FALSE(platform.prefs.has("lastPublished"));
        EXPECT_EQ(platform.prefs.string("profileID"), c.id);
        EXPECT_EQ(platform.keyring.token(), c.id ? std::optional<std::string>("tok") : std::nullopt);
        EXPECT_EQ(model->state().publishedURL,
                  c.id ? std::optional<std::string>("https://example.test/p/" + *c.id) : std::nullopt);
        EXPECT_EQ(readFile(supportFile("profile.md")), kProfile);
        EXPECT_TRUE(platform.opened.empty());
        // Dismissing returns to live when a record exists, and to ready otherwise.
        model->dismissFailure();
        EXPECT_EQ(model->state().stage, stage(c.id ? Kind::live : Kind::ready));
    }
}

TEST_F(Publishing, AnUnreachableServiceIsSaidInPlainWords) {
    // Nothing listens on port 1, so the connection fails.
    settings.serviceURL = "http://127.0.0.1:1";
    auto model = modelWith(std::nullopt, std::nullopt);
    publishAndSettle(*model);
    EXPECT_EQ(model->state().stage,
              Stage::failed("Upload failed: the server couldn't be reached. Your profile is safe on this computer "
                            "\u2014 try again.",
                            Stage::Failure::upload));
}

TEST_F(Publishing, AnAnswerCutShortStoresNothing) {
    // The part that arrives is a whole, valid record: only the cut says it is not the answer.
    const std::string answer = created("cut").dump();
    // Both scripts deliver the valid record only in part, once by closing early and once by a
    // reset in the body.
    for (const auto& script : {FaultServer::cutShort(answer), FaultServer::resetMidBody(answer)}) {
        FaultServer server(script);
        // The base URL of the fault server replaces the fake service for this round.
        settings.serviceURL = server.url("");
        platform.prefs.values.clear();
        auto model = modelWith(std::nullopt, std::nullopt);
        publishAndSettle(*model);
        EXPECT_EQ(model->state().stage,
                  Stage::failed("Upload failed: the network connection was lost. Your profile is safe on this "
                                "computer \u2014 try again.",
                                Stage::Failure::upload));
        EXPECT_FALSE(platform.prefs.has("profileID"));
        EXPECT_FALSE(platform.prefs.has("publishedURL"));
        EXPECT_FALSE(platform.prefs.has("lastPublished"));
        EXPECT_FALSE(platform.keyring.token());
        EXPECT_FALSE(model->state().publishedURL);
        EXPECT_TRUE(platform.opened.empty());
    }
}

TEST_F(Publishing, TwoQuickPublishesSendOneRequest) {
    service.reply("PUT", "/api/profiles/p1", {200, "{}", "application/json", 0});
    auto model = modelWith("p1", "tok");
    model->publish();
    model->publish();
    model->lgtm();
    platform.settle();
    EXPECT_EQ(service.requests().size(), 1u);
    EXPECT_FALSE(model->state().publishing);
}

TEST_F(Publishing, IdsAreOnePathSegment) {
    // The reply is registered under the decoded path, while target below holds the raw form the
    // client sent.
    service.reply("PUT", "/api/profiles/a/../b?x", {200, "{}", "application/json", 0});
    auto model = modelWith("a/../b?x", "tok");
    publishAndSettle(*model);
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The id is escaped as one segment: "/" becomes %2F and "?" becomes %3F, while "." stays, so
    // "a/../b?x" cannot climb the path or start a query.
    EXPECT_EQ(requests[0].target, "/api/profiles/a%2F..%2Fb%3Fx");
    EXPECT_EQ(model->state().stage, stage(Kind::live));
}

TEST_F(Publishing, AMigratedTokenIsUsedForTheNextUpdate) {
    service.reply("PUT", "/api/profiles/m1", {200, "{}", "application/json", 0});
    // A token under "writeToken" in the prefs is moved into the keyring when the model is created
    // and removed from the prefs.
    platform.prefs.setString("writeToken", "from-preferences");
    auto model = modelWith("m1", std::nullopt);
    // modelWith cleared the keyring before creation; the preference moved in.
    EXPECT_EQ(platform.keyring.token(), "from-preferences");
    EXPECT_FALSE(platform.prefs.has("writeToken"));
    publishAndSettle(*model);
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].header("Authorization"), "Bearer from-preferences");
}

TEST_F(Publishing, DeletingClearsEverythingAndAsksTheServiceOnce) {
    // Each round sends one DELETE, so two arrive in all, whether the message database can be read
    // or not.
    for (bool readable : {true, false}) {
        SCOPED_TRACE(readable ? "database readable" : "database unreadable");
        platform.prefs.values.clear();
        platform.prefs.setDate("publishConsent", platform.clock);
        service.reply("DELETE", "/api/profiles/d1", {200, "", "text/plain", 0});
        writeFile(supportFile("pending.md"), "# Pending\n");
        platform.prefs.setInteger("newInsightCount", 2);
        platform.prefs.setDate("lastPublished", platform.clock);
        auto model = modelWith("d1", "del-token");
        // Readability changes after creation, so the deletion must not depend on reading the
        // database.
        setReadable(readable);
        model->deleteProfile();
        EXPECT_EQ(model->state().stage, stage(Kind::deleted));
        EXPECT_EQ(model->state().profile, "");
        EXPECT_FALSE(model->state().publishedURL);
        EXPECT_FALSE(model->state().lastPublished);
        EXPECT_FALSE(model->state().pendingProfile);
        EXPECT_FALSE(fileExists("profile.md"));
        EXPECT_FALSE(fileExists("pending.md"));
        EXPECT_FALSE(platform.keyring.token());
        // Every key is gone, publishConsent included, so a later publish asks again.
        for (const char* key : {"publishedURL", "profileID", "writeToken", "lastPublished", "lastBuilt",
                                "newInsightCount", "publishConsent"})
            EXPECT_FALSE(platform.prefs.has(key)) << key;
        EXPECT_EQ(platform.liveTimers(2000ms), 0u);
        platform.settle();
        EXPECT_EQ(model->state().stage, stage(Kind::deleted));
        // No build starts after deletion, even once pending work has settled.
        EXPECT_EQ(buildsRun, 0);
    }
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "DELETE");
        EXPECT_EQ(r.path, "/api/profiles/d1");
        EXPECT_EQ(r.header("Authorization"), "Bearer del-token");
        EXPECT_EQ(r.body, "");
    }
}

TEST_F(Publishing, DeletingWithoutAnIdSendsNothing) {
    // With no stored id there is no record to delete on the service.
    auto model = modelWith(std::nullopt, std::nullopt);
    setReadable(false);
    model->deleteProfile();
    platform.settle();
    EXPECT_EQ(model->state().stage, stage(Kind::deleted));
    EXPECT_EQ(model->state().deletionsOwed, 0u);
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(Publishing, APublishOvertakenByDeletionLeavesNothingOnTheService) {
    service.reply("POST", "/api/profiles", jsonReply(200, created("late")));
    service.reply("DELETE", "/api/profiles/late", {200, "", "text/plain", 0});
    auto model = modelWith(std::nullopt, std::nullopt);
    setReadable(false);
    model->publish();
    // Deleting while the create is in flight clears publishing at once; the POST still completes
    // and its new record is then deleted with the token it returned.
    model->deleteProfile();
    EXPECT_FALSE(model->state().publishing);
    platform.settle();
    EXPECT_EQ(model->state().stage, stage(Kind::deleted));
    EXPECT_FALSE(model->state().publishedURL);
    EXPECT_FALSE(platform.prefs.has("profileID"));
    EXPECT_FALSE(platform.keyring.token());
    EXPECT_TRUE(platform.opened.empty());
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "DELETE");
    EXPECT_EQ(requests[1].path, "/api/profiles/late");
    // The DELETE uses the token from the create's answer, which was never stored.
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok-new");
    // Settled: nothing is owed any more.
    EXPECT_EQ(model->state().deletionsOwed, 0u);
    // Nothing is left under "deletionPending" once the service took the page down.
    EXPECT_FALSE(platform.keyring.secrets.count("deletionPending"));
}

TEST_F(Publishing, APageMadeByAnOvertakenPublishIsOwedUntilTheServiceTakesItDown) {
    service.reply("POST", "/api/profiles", jsonReply(200, created("late")));
    // A 503 keeps the deletion owed.
    service.reply("DELETE", "/api/profiles/late", {503, "down", "text/plain", 0});
    auto model = modelWith(std::nullopt, std::nullopt);
    setReadable(false);
    model->publish();
    model->deleteProfile();
    platform.settle();
    // The page the publish made is not forgotten: it is owed, with its key.
    EXPECT_EQ(model->state().deletionsOwed, 1u);
    // The owed deletion is kept in the keyring as a JSON array of id and token, so it can still be
    // sent later.
    EXPECT_EQ(json::parse(platform.keyring.secrets.at("deletionPending")),
              json::array({{{"id", "late"}, {"token", "tok-new"}}}));
    // A 404 counts as gone, so the next attempt settles the debt.
    service.reply("DELETE", "/api/profiles/late", {404, "{}", "application/json", 0});
    // Sixty seconds later the owed DELETE is retried, making two in all.
    platform.advance(60);
    platform.settle();
    EXPECT_EQ(model->state().deletionsOwed, 0u);
    EXPECT_EQ(service.count("DELETE", "/api/profiles/late"), 2u);
}

}  // namespace
}  // namespace kf::test
