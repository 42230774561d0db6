// Times one refresh tick of the application model when nothing is due (the
// profile is live and was built a minute ago), against one extraction of the
// same history, for a Messages database file and for an iPhone backup folder:
//   app_bench [messages] [runs]
// A sample history of `messages` rows (default 20000) is generated into a
// scratch folder first. Each run times 10,000 ticks; medians are printed.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "TestPlatform.h"
#include "app/AppModel.h"
#include "app/ProfileStore.h"
#include "messages/MessageSource.h"
#include "model/Trajectory.h"
#include "tools/SampleGen.h"

namespace {

using Clock = std::chrono::steady_clock;
// Each run's total is divided by this count, spreading the clock-read overhead over many ticks.
constexpr int kTicksPerRun = 10000;

// Takes the upper middle value when the count is even. The vector is taken by value, so the
// caller's order is kept.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double secondsOf(const std::function<void()>& fn) {
    const auto start = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A model client that a tick with nothing due never reaches.
class Unused final : public kf::ModelClient {
    // Every method answers with this system error. The check after timing confirms that no tick
    // started work.
    kf::Error no() { return kf::Error{kf::Error::Kind::system, 0, "unused"}; }
public:
    kf::Status ensureServer(std::stop_token) override { return no(); }
    kf::Result<bool> hasModel(const std::string&, std::stop_token) override { return no(); }
    kf::Status pull(const std::string&, const PullProgress&, std::stop_token) override { return no(); }
    kf::Status warmup(const std::string&, std::stop_token) override { return no(); }
    kf::Result<std::string> generate(const std::string&, const std::string&, std::optional<int>,
                                     std::stop_token) override {
        return no();
    }
};

// sqlite3_open creates the file if it is absent. The handle is closed even when opening failed.
// The result is false if either the open or the script failed.
bool exec(const std::string& db, const std::string& sql) {
    sqlite3* h = nullptr;
    bool ok = sqlite3_open(db.c_str(), &h) == SQLITE_OK &&
              sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(h);
    return ok;
}

// The database as an iPhone backup stores it: under its hashed name, listed in Manifest.db.
std::string makeBackup(const std::string& folder, const std::string& db) {
    const std::string id = "3d0d7e5fb2ce288813306e4d4636395e047a3d28";
    // The copy sits in a subfolder named after the first two characters of its id.
    std::filesystem::create_directories(folder + "/3d");
    std::filesystem::copy_file(db, folder + "/3d/" + id);
    std::string sql = "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, "
                      "file BLOB);\nINSERT INTO Files VALUES ('" + id + "', 'HomeDomain', 'Library/SMS/sms.db', 1, NULL);\n";
    // A real manifest lists every backed-up file; give the lookup a realistic table.
    sql += "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
           "INSERT INTO Files SELECT printf('%040x', i), 'AppDomain-x', 'Library/f' || i, 1, NULL FROM n;";
    // Without the manifest the backup run means nothing, so the process exits.
    if (!exec(folder + "/Manifest.db", sql)) std::exit(1);
    return folder;
}

void benchmark(const char* label, const std::string& database, const std::string& scratch, int runs) {
    kf::test::ManualPlatform platform;
    kf::Settings settings;
    settings.home = scratch;
    settings.tempDir = scratch + "/tmp";
    // Each label gets its own support folder, so the two benchmarks never share profile state.
    settings.supportDir = scratch + "/support-" + label;
    settings.databasePath = database;
    settings.addressBookDir = scratch + "/no-address-book";
    (void)kf::ProfileStore(settings.supportDir).save("# Profile\nA live profile.\n");
    platform.prefs.setString("publishedURL", "https://example.test/p/1");
    platform.prefs.setDate("lastBuilt", platform.clock - 60);
    kf::Trajectory log(settings.supportDir);
    Unused model;
    auto app = kf::AppModel::create({platform, settings, model, log, kf::FileSystem::real(), {}});
    // Runs the startup work queued on the manual platform before the stage is checked.
    platform.drain();
    // A model in any other stage would time different work per tick, so the run is aborted.
    if (!app->state().stage.is(kf::Stage::Kind::live)) {
        std::fprintf(stderr, "%s: the model is not live\n", label);
        std::exit(1);
    }

    std::vector<double> perTick, extraction;
    for (int r = 0; r < runs; ++r) {
        perTick.push_back(secondsOf([&] {
            for (int i = 0; i < kTicksPerRun; ++i) app->maybeRebuild();
        }) / kTicksPerRun);
    }
    // A pending background job or a changed stage means some tick did real work, so the timing
    // would not be of an idle tick.
    if (platform.pendingBackground() != 0 || !app->state().stage.is(kf::Stage::Kind::live)) {
        std::fprintf(stderr, "%s: a tick started work\n", label);
        std::exit(1);
    }
    // Extraction is timed at least three times, or half as many times as the ticks when that is
    // more.
    for (int r = 0; r < std::max(3, runs / 2); ++r)
        extraction.push_back(secondsOf([&] {
            if (!kf::MessageSource::load(database, settings.addressBookDir, settings.tempDir)) std::exit(1);
        }));
    const double tick = median(perTick), extract = median(extraction);
    // The ratio is how many idle ticks cost as much as one extraction.
    std::printf("%-14s tick %8.2f us   extraction %9.2f ms   ratio %8.0fx\n", label, tick * 1e6, extract * 1e3,
                extract / tick);
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering makes each result line appear as soon as it is printed, even when output is
    // piped.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::int64_t messages = argc > 1 ? std::atoll(argv[1]) : 20000;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
    // mkdtemp replaces the trailing X's in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/kf-app-bench-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) return 1;
    const std::string scratch = made;

    kf::sample::GenOptions options;
    options.dbPath = scratch + "/chat.db";
    options.addressBookPath = scratch + "/ab/AddressBook-v22.abcddb";
    options.messages = messages;
    if (!kf::sample::SampleGen::generate(options)) return 1;
    std::printf("%lld messages, %d runs of %d ticks\n", static_cast<long long>(messages), runs, kTicksPerRun);

    benchmark("chat.db", options.dbPath, scratch, runs);
    // The backup is built from the same database, so both lines measure the same history.
    benchmark("backup folder", makeBackup(scratch + "/backup", options.dbPath), scratch, runs);
    std::filesystem::remove_all(scratch);
    return 0;
}
