// The executable's interface modes, run as a user would, with no display:
// `--snapshot`, and the tray application where there is no screen.

#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>

#include "support/Files.h"
#include "testsupport/TestSupport.h"

namespace kf::test {
namespace {

// In the order they are written: the panels, the plain review window, the
// life cycle's panels, the review windows with sources and changes, then the
// choice of where the model runs and Settings → Model.
const std::vector<std::string> kPictures = {
    "01-grant", "01b-access-lost", "02-building-download", "03-building-distill", "04-ready", "05-live-auto",
    "06-update-pending", "07-live-manual", "08-failed", "09-review-window", "10-not-yet-published",
    "11-deletion-pending", "12-model-failed", "13-rebuilt-from-notes", "14-rebuilding-live", "17-update-held",
    "18-live-auto-updated", "19-owed-beside-profile", "19b-building-owed",
    "20-store-problem", "21-page-removed", "22-not-a-database",
    "15-review-with-sources", "16-pending-update-with-changes", "16b-review-held", "23-review-after-auto-update",
    "24-model-server-offer", "25-settings-model"};

bool isReview(const std::string& name) {
    return name == "09-review-window" || name == "15-review-with-sources" ||
           name == "16-pending-update-with-changes" || name == "16b-review-held" ||
           name == "23-review-after-auto-update";
}

// keelfold with `args` in `cwd`, for a throwaway user with no display.
struct AppRun {
    TempDir home;
    ProcessResult result;
    AppRun(std::vector<std::string> args, const std::string& cwd,
           std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
        args.insert(args.begin(), KF_KEELFOLD_PATH);
        env.insert(env.end(), {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
                               {"QT_QPA_PLATFORM", std::nullopt}, {"HOME", home.path()},
                               {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt},
                               {"KF_SERVICE_URL", "https://profiles.example"}, {"KF_THEME", std::nullopt},
                               {"QT_SCALE_FACTOR", std::nullopt}, {"QT_FONT_DPI", std::nullopt}});
        // (The first of a name wins: the case's own settings over these.)
        result = run(args, {env.begin(), env.end()}, cwd);
    }
};

TEST(Snapshot, WritesEveryStateAtTwiceThePixelsAndSaysSo) {
    TempDir cwd;
    AppRun r({"--snapshot", "out/shots"}, cwd.path());
    ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
    const std::vector<std::string> lines = [&] {
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t nl; (nl = r.result.out.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(r.result.out.substr(start, nl - start));
        return out;
    }();
    ASSERT_EQ(lines.size(), kPictures.size() + 1) << r.result.out;

    std::vector<int> heights;
    for (std::size_t i = 0; i < kPictures.size(); ++i) {
        const std::string path = "out/shots/" + kPictures[i] + ".png";
        QImage image(QString::fromStdString(cwd.file(path)));
        ASSERT_FALSE(image.isNull()) << path;
        if (isReview(kPictures[i])) {
            // The text with its sources beside it.
            EXPECT_EQ(image.size(), QSize(1800, 1120)) << path;
            EXPECT_EQ(lines[i], "  " + path + " (900\u00d7560)");
            continue;
        }
        if (kPictures[i] == "25-settings-model") {
            // The menu at its own size: wide enough for its longest item.
            EXPECT_GT(image.width(), 300) << path;
            EXPECT_GT(image.height(), 200) << path;
            continue;
        }
        EXPECT_EQ(image.width(), 680) << path;
        EXPECT_GE(image.height(), 160) << path;
        EXPECT_EQ(image.height() % 2, 0) << path;
        EXPECT_EQ(lines[i], "  " + path + " (340\u00d7" + std::to_string(image.height() / 2) + ")");
        heights.push_back(image.height());
    }
    EXPECT_EQ(lines.back(), "snapshots written to out/shots/");
    // The states differ in height: building is shorter than onboarding.
    EXPECT_LT(heights[2], heights[0]);

    // Nothing of the user's changed: no preferences, no support folder, no login item.
    EXPECT_FALSE(Files::exists(r.home.file(".config/Keelfold")));
    EXPECT_FALSE(Files::exists(r.home.file(".config/autostart")));
    EXPECT_FALSE(Files::exists(r.home.file(".local/share/Keelfold")));

    // A second run replaces the same files.
    AppRun again({"--snapshot", "out/shots"}, cwd.path());
    EXPECT_EQ(again.result.exitCode, 0);
    EXPECT_EQ(again.result.out.size(), r.result.out.size());
}

TEST(Snapshot, DrawsTheThemeTheScaleAndTheTextSizeAskedFor) {
    TempDir cwd;
    const QColor darkCream = QColor::fromRgb(0x1E1B16), hcBlack = QColor::fromRgb(0x000000), cream = QColor::fromRgb(0xFAF6EC);
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
        int width;            // of a panel, in pixels
        QColor background;    // its corner
        bool tallerText;      // the failure body grows with the text
    } cases[] = {
        {"dark", {"--snapshot", "dark", "--theme", "dark"}, {}, 680, darkCream, false},
        {"contrast", {"--snapshot", "hc"}, {{"KF_THEME", "high-contrast"}}, 680, hcBlack, false},
        {"scale", {"--snapshot", "scale"}, {{"QT_SCALE_FACTOR", "1.5"}}, 510, cream, false},
        {"fontDpi", {"--snapshot", "dpi"}, {{"QT_FONT_DPI", "144"}}, 510, cream, false},
        {"text", {"--snapshot", "text", "--font-size", "20"}, {}, 680, cream, true},
    };
    AppRun plain({"--snapshot", "plain"}, cwd.path());
    const int plainHeight = QImage(QString::fromStdString(cwd.file("plain/08-failed.png"))).height();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppRun r(c.args, cwd.path(), c.env);
        ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
        QImage failed(QString::fromStdString(cwd.file(c.args[1] + "/08-failed.png")));
        ASSERT_FALSE(failed.isNull());
        EXPECT_EQ(failed.width(), c.width);
        EXPECT_EQ(failed.pixelColor(3, 3), c.background);
        if (c.tallerText) {
            EXPECT_GT(failed.height(), plainHeight * 3 / 2);
        }
    }
    AppRun wrong({"--snapshot", "x", "--theme", "purple"}, cwd.path());
    EXPECT_EQ(wrong.result.exitCode, 2);
    EXPECT_NE(wrong.result.err.find("light, dark, high-contrast"), std::string::npos);
}

TEST(Snapshot, FolderDefaultsToUiSnapshots) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--snapshot"}, std::vector<std::string>{"--snapshot", "-x"}}) {
        TempDir cwd;
        AppRun r(args, cwd.path());
        ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
        EXPECT_TRUE(Files::isRegularFile(cwd.file("ui-snapshots/08-failed.png")));
        EXPECT_NE(r.result.out.find("snapshots written to ui-snapshots/\n"), std::string::npos);
    }
}

TEST(Snapshot, AnUnwritableFolderFailsEachPictureButStillCloses) {
    TempDir cwd;
    writeFile(cwd.file("blocked"), "a file where the folder should be");
    AppRun r({"--snapshot", "blocked"}, cwd.path());
    EXPECT_EQ(r.result.exitCode, 0);
    EXPECT_EQ(r.result.out, "snapshots written to blocked/\n");
    EXPECT_NE(r.result.err.find("blocked/01-grant.png"), std::string::npos) << r.result.err;
}

TEST(TrayApplication, WithoutADisplaySaysSoInOneLine) {
    TempDir cwd;
    AppRun r({}, cwd.path());
    EXPECT_EQ(r.result.exitCode, 1);
    EXPECT_EQ(r.result.out, "");
    EXPECT_EQ(std::count(r.result.err.begin(), r.result.err.end(), '\n'), 1) << r.result.err;
    EXPECT_NE(r.result.err.find("--headless"), std::string::npos);
}

}  // namespace
}  // namespace kf::test
