/*
 * Test fixture for the application model. It points every Settings path into a temporary folder,
 * stands in for the Messages database with a small text file, and replaces the real build with a
 * queue of scripted BuildSteps. Each build the model starts takes the next step under a mutex and
 * records its path and options, so tests script results in order and can check what was asked. The
 * PrintTo overloads give gtest readable names for Stage and ReportState.
 */
#include "AppFixture.h"

#include <unistd.h>

#include <ostream>

#include "support/Files.h"

namespace kf::test {

// The step calls onExtracted first, then replays the events in order, then ends with the scripted
// error or a Distillation holding the scripted text.
BuildStep reporting(std::vector<DistillEvent> events, Result<std::string> result) {
    return [events = std::move(events), result = std::move(result)](
               const DistillSink& onProgress, const std::function<void()>& onExtracted,
               std::stop_token) -> Result<Distillation> {
        onExtracted();
        for (const auto& e : events) onProgress(e);
        if (!result) return result.error();
        return Distillation{result.value(), {}, false};
    };
}

BuildStep returning(Result<std::string> result) { return reporting({}, std::move(result)); }

BuildStep returning(Distillation distillation) {
    return [distillation = std::move(distillation)](const DistillSink&, const std::function<void()>& onExtracted,
                                                    std::stop_token) -> Result<Distillation> {
        onExtracted();
        return distillation;
    };
}

AppFixture::AppFixture(ManualPlatform::Background background) : platform(background) {
    settings.home = temp.path();
    settings.tempDir = temp.file("tmp");
    settings.supportDir = temp.file("data/Keelfold");
    settings.databasePath = temp.file("chat.db");
    settings.addressBookDir = temp.file("AddressBook");
    settings.serviceURL = "http://127.0.0.1:9";   // the publishing tests point it at their fake
    // The trajectory log is created inside supportDir, so that folder must exist first.
    EXPECT_TRUE(Files::makeDirs(settings.supportDir));
    log = std::make_unique<Trajectory>(settings.supportDir);
    // This writes the database file, so the database counts as present from the start.
    setReadable(true);
}

AppModel::Dependencies AppFixture::dependencies(FileSystem& files) {
    AppModel::Dependencies deps{platform, settings, model, *log, files, {}};
    deps.build = [this](const std::string& path, const BuildOptions& options, const DistillSink& onProgress,
                        const std::function<void()>& onExtracted, std::stop_token stop) -> Result<Distillation> {
        BuildStep step;
        {
            // The lock covers only the bookkeeping and taking the step. The step itself runs
            // unlocked, so a step that waits on its stop token does not block other builds.
            std::lock_guard lock(buildsMutex);
            ++buildsRun;
            buildPaths.push_back(path);
            buildOptions.push_back(options);
            // Running out of scripted steps fails the test and returns an error instead of
            // hanging.
            if (builds.empty()) {
                ADD_FAILURE() << "an unscripted build ran";
                return Error{Error::Kind::system, 0, "unscripted build"};
            }
            step = std::move(builds.front());
            builds.pop_front();
        }
        return step(onProgress, onExtracted, stop);
    };
    return deps;
}

std::shared_ptr<AppModel> AppFixture::create() { return AppModel::create(dependencies()); }

void AppFixture::setReadable(bool readable) {
    if (readable) writeFile(settings.databasePath, "SQLite format 3");
    else ::unlink(settings.databasePath.c_str());
}

// Appending text changes the file's size and contents, as new messages would.
void AppFixture::messagesArrive() { writeFile(settings.databasePath, readFile(settings.databasePath) + " more"); }

bool AppFixture::fileExists(const std::string& name) const { return Files::exists(supportFile(name)); }

Stage stage(Stage::Kind kind) { return Stage::of(kind); }

}  // namespace kf::test

namespace kf {

void PrintTo(const Stage& stage, std::ostream* out) {
    // These tables are indexed by enum value, so their order must match the declarations of
    // Stage::Kind and of the failure cases.
    static const char* names[] = {"failed",   "needsGrant",    "accessLost", "building",
                                  "ready",    "live",          "updatePending", "deleted"};
    *out << names[static_cast<int>(stage.kind)];
    if (stage.is(Stage::Kind::failed)) {
        static const char* failures[] = {"[build]", "[upload]", "[database]", "[tooLarge]"};
        *out << failures[static_cast<int>(stage.failure)] << "(\"" << stage.message << "\")";
    }
}

void PrintTo(const ReportState& state, std::ostream* out) {
    static const char* names[] = {"sent", "idle", "sending", "failed"};
    *out << names[static_cast<int>(state.kind)];
    // Only a sent report prints its id.
    if (state.is(ReportState::Kind::sent)) *out << "(\"" << state.id << "\")";
}

}  // namespace kf
