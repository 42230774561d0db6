#pragma once
// A model on the manual platform, with scripted builds and a database that is
// readable exactly while its file exists (the tests run as root, for whom
// permission bits hide nothing).

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "TestPlatform.h"
#include "app/AppModel.h"
#include "app/ProfileStore.h"
#include "model/Trajectory.h"
#include "testsupport/TestSupport.h"

namespace kf::test {

// A model client for tests whose builds never reach the model.
class NoModel final : public ModelClient {
public:
    Status ensureServer(std::stop_token) override { return unused(); }
    Result<bool> hasModel(const std::string&, std::stop_token) override { return unused(); }
    Status pull(const std::string&, const PullProgress&, std::stop_token) override { return unused(); }
    Status warmup(const std::string&, std::stop_token) override { return unused(); }
    Result<std::string> generate(const std::string&, const std::string&, std::optional<int>,
                                 std::stop_token) override {
        return unused();
    }

private:
    static Error unused() { return Error{Error::Kind::system, 0, "no model in this test"}; }
};

// One scripted build: what it reports and how it ends.
using BuildStep = std::function<Result<Distillation>(const DistillSink& onProgress,
                                                    const std::function<void()>& onExtracted,
                                                    std::stop_token stop)>;

// A build that reports `events` after extraction and returns `result`.
BuildStep reporting(std::vector<DistillEvent> events, Result<std::string> result);
BuildStep returning(Result<std::string> result);
BuildStep returning(Distillation distillation);

class AppFixture : public ::testing::Test {
protected:
    explicit AppFixture(ManualPlatform::Background background = ManualPlatform::Background::queued);
    // Background threads finish before the call log and the rest go.
    ~AppFixture() override { platform.joinBackground(); }

    // The model with the fixture's platform, settings and scripted builds.
    std::shared_ptr<AppModel> create();
    AppModel::Dependencies dependencies(FileSystem& files = FileSystem::real());

    void setReadable(bool readable);
    // New messages: the database file changes, so the next due refresh reads it.
    void messagesArrive();
    ProfileStore store() const { return ProfileStore(settings.supportDir); }
    std::string supportFile(const std::string& name) const { return settings.supportDir + "/" + name; }
    bool fileExists(const std::string& name) const;

    // Builds run in order; a build with nothing scripted fails the test.
    std::deque<BuildStep> builds;
    int buildsRun = 0;
    std::vector<std::string> buildPaths;
    std::vector<BuildOptions> buildOptions;
    std::mutex buildsMutex;   // builds may run on threads of their own

    TempDir temp;
    ManualPlatform platform;
    NoModel model;
    Settings settings;
    std::unique_ptr<Trajectory> log;
};

Stage stage(Stage::Kind kind);

}  // namespace kf::test

namespace kf {
// Readable failure messages.
void PrintTo(const Stage& stage, std::ostream* out);
void PrintTo(const ReportState& state, std::ostream* out);
}  // namespace kf
