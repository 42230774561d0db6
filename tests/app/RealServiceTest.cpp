// The application's publishing and reports against the real keelfold-server
// on a free port of 127.0.0.1: what the user publishes is the page a reader
// gets, and a report with its model-call log arrives whole.

#include <regex>

#include "AppFixture.h"
#include "ServerProcess.h"
#include "support/Files.h"
#include "testsupport/Gunzip.h"
#include "testsupport/MessagesFixture.h"

namespace kf::test {
namespace {

using Kind = Stage::Kind;

class RealService : public AppFixture {
protected:
    RealService() : server_(temp.file("service-data")) { settings.serviceURL = server_.baseURL(); }

    std::string page(const std::string& url) const {
        const std::string path = url.substr(server_.baseURL().size());
        return request(server_.port(), "GET", path + ".md").body;
    }
    int pageStatus(const std::string& url) const {
        return request(server_.port(), "GET", url.substr(server_.baseURL().size())).status;
    }

    ServerProcess server_;
};

TEST_F(RealService, PublishUpdateReportAndDelete) {
    ASSERT_TRUE(server_.ok()) << server_.log();
    writeFile(supportFile("profile.md"), "# Me\n\nI climb on weekends.\n");
    platform.prefs.setDate("lastBuilt", platform.clock);
    auto model = create();
    platform.settle();
    ASSERT_EQ(model->state().stage, stage(Kind::ready));

    // The first publish says the link is public, then creates the page and opens it.
    model->lgtm();
    EXPECT_TRUE(platform.answer(true));
    platform.settle();
    ASSERT_EQ(model->state().stage, stage(Kind::live)) << model->state().stage.message;
    const std::string url = model->state().publishedURL.value_or("");
    EXPECT_TRUE(std::regex_match(url, std::regex(server_.baseURL() + "/p/[0-9a-f]{30}"))) << url;
    EXPECT_EQ(platform.opened, std::vector<std::string>{url});
    EXPECT_TRUE(platform.keyring.token());
    EXPECT_EQ(page(url), "# Me\n\nI climb on weekends.\n");

    // An edit published again replaces the same page, with the stored token.
    model->editProfile("# Me\n\nI climb and I bake.\n");
    model->lgtm();
    platform.settle();
    EXPECT_EQ(model->state().publishedURL, url);
    EXPECT_EQ(page(url), "# Me\n\nI climb and I bake.\n");

    // Uploading the logs sends the report and the model-call log, compressed.
    log->record("gemma3:4b", "an excerpt", std::string("a fact"), std::nullopt, 12);
    log->flush();
    model->uploadLogs();
    platform.settle();
    ASSERT_EQ(platform.alerts.size(), 1u);
    EXPECT_EQ(platform.alerts[0].first, "Logs uploaded");
    std::vector<std::string> uploads = listFolder(temp.file("service-data/trajectories"));
    ASSERT_EQ(uploads.size(), 1u);
    auto gz = Files::read(temp.file("service-data/trajectories/" + uploads[0]));
    ASSERT_TRUE(gz);
    EXPECT_EQ(gunzip(*gz), log->combinedForUpload());

    // Deleting takes the page down at once, and builds nothing new.
    model->deleteProfile();
    platform.settle();
    EXPECT_EQ(pageStatus(url), 404);
    EXPECT_FALSE(platform.keyring.token());
    EXPECT_EQ(model->state().deletionsOwed, 0u);
    EXPECT_EQ(model->state().stage, stage(Kind::deleted));
}

}  // namespace
}  // namespace kf::test
