#include "entry/Snapshot.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLayout>
#include <QMenu>
#include <QScreen>
#include <QAbstractButton>
#include <QPlainTextEdit>
#include <QTemporaryFile>
#include <QTextCursor>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "app/AppModel.h"
#include "model/OllamaClient.h"
#include "model/Trajectory.h"
#include "support/Files.h"
#include "ui/Actions.h"
#include "ui/Controls.h"
#include "ui/DisplayPlatform.h"
#include "ui/MenuContent.h"
#include "ui/ModelMenuView.h"
#include "ui/ReviewWindow.h"

namespace kf::Snapshot {

namespace {

constexpr int kPanelWidth = 340;
constexpr int kMinHeight = 80;
constexpr int kReviewWidth = 900;   // the text and, beside it, its sources
constexpr int kReviewHeight = 560;
constexpr qreal kPixelRatio = 2;   // unless QT_SCALE_FACTOR asks for another

// Short enough that the panel's 60-word snippet holds all of it, so the
// pending picture shows the changed interests line.
constexpr const char* kSampleProfile =
    "# Your Profile\n"
    "\n"
    "## Life right now\n"
    "You live in Portland and design products at a small studio.\n"
    "\n"
    "## How you communicate\n"
    "You write short, warm messages and reply fast.\n"
    "\n"
    "## People who matter\n"
    "Your sister Maya and your training partner Jonah hear from you most.\n"
    "\n"
    "## What you're into\n"
    "Triathlon training, specialty coffee and an old steel road bike.\n";

constexpr std::string_view kSampleLinkId = "3f9a2c71e4b85d06a9c1f27e4d8b60";
static_assert(kSampleLinkId.size() == 30);

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

std::string samplePending() { return replaced(kSampleProfile, "Triathlon training", "Half-Ironman training (this fall!)"); }

// The update of the review window's picture: one sentence new, one
// rewritten, one gone.
std::string sampleChangedUpdate() {
    std::string text = replaced(samplePending(), "Your sister Maya and your training partner Jonah hear from you most.",
                                "Your training partner Jonah hears from you most, often before sunrise.");
    return replaced(text, "You write short, warm messages and reply fast.",
                    "You write short, warm messages and reply fast. You sign off with a bike emoji.");
}

constexpr const char* kModelStopped =
    "The local model stopped answering during the build (11 of 16 excerpts of your messages unread). Your "
    "previous profile is kept.";

// A day in 2024 at noon UTC, as seconds since the epoch.
double day2024(int month, int day) {
    static constexpr int kDaysBefore[] = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335};   // a leap year
    return 1704067200.0 + (kDaysBefore[month - 1] + day - 1) * 86400.0 + 43200;
}

ClaimOrigin origin(std::string text, std::vector<std::pair<std::string, std::string>> chats) {
    ClaimOrigin o;
    o.text = std::move(text);
    for (auto& [key, name] : chats) o.sources.push_back({key, name, "2024-03-02", "2024-06-20", {}});
    return o;
}

// Where the sample's sentences came from, and the messages behind them.
std::vector<ClaimOrigin> sampleOrigins(const std::string& interests) {
    return {origin("You live in Portland and design products at a small studio.", {{"+15035550142", "Maya"}}),
            origin(interests, {{"+15035550177", "Jonah"}, {"+15035550142", "Maya"}}),
            origin("You write short, warm messages and reply fast.", {})};
}

std::map<std::string, std::vector<SourceExcerpt>> sampleExcerpts() {
    const std::vector<SourceExcerpt> training = {
        {"From your chat with Jonah, March\u2013June 2024 (3 messages)",
         {{day2024(3, 9), false, "Jonah", "Brick session Saturday? 40k on the bike, then a 5k off it", true},
          {day2024(3, 9), true, "You", "In. The old steel bike is holding up better than my legs", true},
          {day2024(6, 2), true, "You", "Signed up for the sprint triathlon in August!", true}}},
        {"From your chat with Maya, May 2024 (1 message)",
         {{day2024(5, 14), true, "You", "Found a specialty coffee place next to the studio, you have to come", true}}}};
    return {{"You live in Portland and design products at a small studio.",
             {{"From your chat with Maya, March\u2013April 2024 (2 messages)",
               {{day2024(3, 2), true, "You", "First week at the studio done, Portland rain and all", true},
                {day2024(4, 11), false, "Maya", "How is the design job treating you?", true}}}}},
            {"Triathlon training, specialty coffee and an old steel road bike.", training},
            {"Half-Ironman training (this fall!), specialty coffee and an old steel road bike.", training}};
}

// The shell of a picture: nothing can be asked or opened in it.
class StillShell final : public ui::Shell {
public:
    void checkForUpdates() override {}
    void showAbout() override {}
    void quit() override {}
    std::optional<std::string> askForDatabase(const std::string&) override { return std::nullopt; }
    bool confirm(const ui::Question&) override { return false; }
};

struct Sample {
    const char* name;
    AppState state;
};

std::vector<Sample> samples(const Settings& settings, double now) {
    const std::string link = settings.serviceURL + "/p/" + std::string(kSampleLinkId);
    auto with = [&](Stage::Kind kind, auto&& fill) {
        AppState s;
        s.stage = Stage::of(kind);
        s.databasePath = settings.databasePath;
        fill(s);
        return s;
    };
    auto none = [](AppState&) {};
    using K = Stage::Kind;
    std::vector<Sample> out;
    out.push_back({"01-grant", with(K::needsGrant, none)});
    out.push_back({"01b-access-lost", with(K::accessLost, [](AppState& s) { s.profile = kSampleProfile; })});
    out.push_back({"02-building-download", with(K::building, [](AppState& s) {
                       s.progress = 0.28;
                       s.statusText = "Downloading the local model\u2026";
                       s.etaText = "~2 min";
                       s.currentFact = "142,318 messages across 9.4 years of history";
                   })});
    out.push_back({"03-building-distill", with(K::building, [](AppState& s) {
                       s.progress = 0.81;
                       s.statusText = "Distilling your profile\u2026";
                       s.etaText = "~40s";
                       s.currentFact = "You plan long weekend rides with a tight group of training friends";
                   })});
    out.push_back({"04-ready", with(K::ready, [](AppState& s) {
                       s.profile = kSampleProfile;
                       s.mode = UpdateMode::automatic;
                   })});
    out.push_back({"05-live-auto", with(K::live, [&](AppState& s) {
                       s.profile = kSampleProfile;
                       s.mode = UpdateMode::automatic;
                       s.publishedURL = link;
                       s.lastPublished = now - 120;
                       s.publicTextCurrent = true;
                   })});
    out.push_back({"06-update-pending", with(K::updatePending, [](AppState& s) {
                       s.profile = kSampleProfile;
                       s.pendingProfile = samplePending();
                       s.newInsightCount = 3;
                       s.mode = UpdateMode::manual;
                   })});
    out.push_back({"07-live-manual", with(K::live, [&](AppState& s) {
                       s.profile = kSampleProfile;
                       s.mode = UpdateMode::manual;
                       s.publishedURL = link;
                       s.publicTextCurrent = true;
                   })});
    AppState failed;
    failed.stage = Stage::failed(
        "Upload failed: the network connection was lost. Your profile is safe on this computer \u2014 try again.",
        Stage::Failure::upload);
    failed.profile = kSampleProfile;
    failed.databasePath = settings.databasePath;
    out.push_back({"08-failed", failed});
    out.push_back({"10-not-yet-published", with(K::live, [&](AppState& s) {
                       s.profile = kSampleProfile;
                       s.mode = UpdateMode::manual;
                       s.publishedURL = link;
                       s.lastPublished = now - 3 * 86400;
                   })});
    out.push_back({"11-deletion-pending", with(K::deleted, [&](AppState& s) {
                       s.deletionsOwed = 1;
                       s.userClaims.struck = {{"You are training for a marathon in the fall.", "What you're into", now - 86400},
                                              {"You are moving to Seattle next year.", "Life right now", now - 3600}};
                   })});
    AppState modelFailed;
    modelFailed.stage = Stage::failed(kModelStopped);
    modelFailed.profile = kSampleProfile;
    modelFailed.databasePath = settings.databasePath;
    out.push_back({"12-model-failed", modelFailed});
    out.push_back({"13-rebuilt-from-notes", with(K::ready, [&](AppState& s) {
                       s.profile = samplePending();
                       s.mode = UpdateMode::automatic;
                       s.composedFromNotes = true;
                       s.publishedURL = link;
                       s.lastPublished = now - 7200;
                   })});
    out.push_back({"14-rebuilding-live", with(K::building, [&](AppState& s) {
                       s.profile = kSampleProfile;
                       s.progress = 0.42;
                       s.statusText = "Distilling your profile\u2026";
                       s.etaText = "~3 min";
                       s.currentFact = "You plan long weekend rides with a tight group of training friends";
                       s.mode = UpdateMode::automatic;
                       s.publishedURL = link;
                       s.lastPublished = now - 7200;
                       s.publicTextCurrent = true;
                   })});
    // An automatic update held for a look, beside the live page.
    out.push_back({"17-update-held", with(K::updatePending, [&](AppState& s) {
                       s.profile = kSampleProfile;
                       s.pendingProfile = sampleChangedUpdate();
                       s.newInsightCount = 2;
                       s.pendingReason = "1 new sentence mentions someone else: look before it goes public";
                       s.mode = UpdateMode::automatic;
                       s.publishedURL = link;
                       s.lastPublished = now - 86400;
                       s.publicTextCurrent = true;
                   })});
    // What the last automatic update changed.
    out.push_back({"18-live-auto-updated", with(K::live, [&](AppState& s) {
                       s.profile = samplePending();
                       s.mode = UpdateMode::automatic;
                       s.publishedURL = link;
                       s.lastPublished = now - 300;
                       s.publicTextCurrent = true;
                       s.lastUpdate = AppState::UpdateChange{
                           {"You are training for a half-Ironman this fall.", "You sign off with a bike emoji."},
                           {"You are training for a marathon in the fall.", "You play the cello."}, now - 300};
                   })});
    // An old page still owed its removal beside a new profile, and a profile the disk refused.
    out.push_back({"19-owed-beside-profile", with(K::ready, [&](AppState& s) {
                       s.profile = kSampleProfile;
                       s.deletionsOwed = 1;
                   })});
    // A new profile building while the old page is still owed its removal.
    out.push_back({"19b-building-owed", with(K::building, [&](AppState& s) {
                       s.progress = 0.42;
                       s.statusText = "Distilling your profile\u2026";
                       s.etaText = "~3 min";
                       s.currentFact = "You plan long weekend rides with a tight group of training friends";
                       s.deletionsOwed = 1;
                   })});
    out.push_back({"20-store-problem", with(K::ready, [&](AppState& s) {
                       s.profile = kSampleProfile;
                       s.storeProblem = "Keelfold couldn't save your profile (No space left on device). What you see "
                                        "is kept while Keelfold runs and saved as soon as the disk allows.";
                   })});
    out.push_back({"21-page-removed", with(K::deleted, [&](AppState& s) { s.publicPageRemoved = true; })});
    AppState badFile;
    badFile.stage = Stage::failed("This file is not a Messages database (not an SQLite database)", Stage::Failure::database);
    badFile.databasePath = settings.databasePath;
    out.push_back({"22-not-a-database", badFile});
    return out;
}

// The first start on a computer with the system's Ollama service.
AppState offerSample(const Settings& settings) {
    AppState s;
    s.stage = Stage::of(Stage::Kind::building);
    s.databasePath = settings.databasePath;
    s.statusText = "Choose where the model runs\u2026";
    s.serverOffer = ServerOffer{"Use the Ollama service on this computer: gemma3:4b is already there",
                                "Your prompts then go to that service, a program the administrator installed, "
                                "instead of Keelfold\u2019s own model server."};
    return s;
}

// Settings → Model on an 8 GB laptop with the service and two models.
ModelMenu sampleModelMenu() {
    ModelMenu menu;
    menu.server = ModelServer{ModelServer::Kind::systemService, {}};
    menu.serviceThere = true;
    menu.models = ModelCatalog::entries({{"gemma3:4b", 3338801804LL}, {"llama3.2:3b", 2019393189LL}},
                                        ModelCatalog::recommended(8ull << 30), "gemma3:4b");
    return menu;
}

// The review windows: the plain one, one with the sources of the selected
// sentence and the removed claims, and a pending update with its changes.
struct ReviewSample {
    const char* name;
    AppState state;
    std::string select;      // the sentence the cursor is put in
    bool showStruck = false;
};

std::vector<ReviewSample> reviewSamples(double now) {
    std::vector<ReviewSample> out;
    AppState plain;
    plain.stage = Stage::of(Stage::Kind::ready);
    plain.profile = kSampleProfile;
    out.push_back({"09-review-window", plain, {}});

    AppState sources = plain;
    sources.profile = replaced(kSampleProfile, "## What you're into\n",
                               "## What you're into\n- Saturday mornings belong to the farmers market.\n");
    sources.origins = sampleOrigins("Triathlon training, specialty coffee and an old steel road bike.");
    sources.userClaims.pinned = {{"- Saturday mornings belong to the farmers market.", "What you're into", now - 86400}};
    sources.userClaims.struck = {{"You are training for a marathon in the fall.", "What you're into", now - 5 * 86400},
                                 {"You are moving to Seattle next year.", "Life right now", now - 86400}};
    out.push_back({"15-review-with-sources", sources, "Triathlon training", true});

    AppState pending;
    pending.stage = Stage::of(Stage::Kind::updatePending);
    pending.profile = kSampleProfile;
    pending.pendingProfile = sampleChangedUpdate();
    pending.newInsightCount = 3;
    pending.mode = UpdateMode::manual;
    pending.pendingOrigins = sampleOrigins("Half-Ironman training (this fall!), specialty coffee and an old steel road bike.");
    out.push_back({"16-pending-update-with-changes", pending, "Half-Ironman"});

    AppState held = pending;
    held.mode = UpdateMode::automatic;
    held.newInsightCount = 2;
    held.pendingReason = "1 new sentence mentions someone else: look before it goes public";
    out.push_back({"16b-review-held", held, "Half-Ironman"});

    AppState updated = plain;
    updated.stage = Stage::of(Stage::Kind::live);
    updated.profile = sampleChangedUpdate();
    updated.publishedURL = "https://keelfold.app/p/sample";
    updated.lastUpdate = AppState::UpdateChange{{"You sign off with a bike emoji."},
                                                {"Your sister Maya and your training partner Jonah hear from you most."},
                                                now - 300};
    out.push_back({"23-review-after-auto-update", updated, {}});
    return out;
}

// The sample models' actions: the model's own, except that the messages
// behind a claim come from the samples above, not from a database.
class SampleActions final : public ui::ModelActions {
public:
    using ui::ModelActions::ModelActions;
    void readSources(const ClaimOrigin& origin, std::function<void(std::vector<SourceExcerpt>)> done) override {
        static const auto excerpts = sampleExcerpts();
        auto it = excerpts.find(origin.text);
        done(it == excerpts.end() ? std::vector<SourceExcerpt>{} : it->second);
    }
};

std::string outputDir(const std::vector<std::string>& args) {
    // The argument after the mode switch, as the command line was typed.
    if (args.size() > 1 && !args[1].empty() && args[1][0] != '-') return args[1];
    return "ui-snapshots";
}

// "--theme VARIANT", else KF_THEME, else light: the pictures look the same
// whatever the desktop is set to unless a variant is asked for.
std::optional<ui::Theme::Variant> variant(const std::vector<std::string>& args) {
    std::string asked;
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--theme") asked = args[i + 1];
    if (asked.empty())
        if (const char* v = std::getenv("KF_THEME")) asked = v;
    if (asked.empty()) return ui::Theme::Variant::light;
    return ui::Theme::parseVariant(asked);
}

// The pixels per point: what the environment makes of the screen for Qt
// (QT_SCALE_FACTOR, QT_FONT_DPI), else 2.
qreal pixelRatio() {
    if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR") || qEnvironmentVariableIntValue("QT_FONT_DPI") > 0)
        return QGuiApplication::primaryScreen()->devicePixelRatio();
    return kPixelRatio;
}

// "--font-size PT": the desktop's text size to draw with (as a desktop
// setting it would reach the application font).
std::optional<double> fontSize(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--font-size") {
            const double pt = std::atof(args[i + 1].c_str());
            if (pt >= 4 && pt <= 72) return pt;
        }
    return std::nullopt;
}

// Draws `view` `width` points wide and `height` high (or as high as it
// needs, at least 80) at a pixel ratio of 2 into a PNG at `path`, and prints
// the result line. Never throws.
void render(QWidget& view, int width, std::optional<int> height, qreal ratio, const std::string& path) {
    auto fitting = [&] { return view.hasHeightForWidth() ? view.heightForWidth(width) : view.sizeHint().height(); };
    int h = height ? *height : std::max(kMinHeight, fitting());
    // Shown to nobody, but shown: resize and layout events then reach every
    // child (a text area decides about its scroll bar only then).
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.resize(width, h);
    view.show();
    QCoreApplication::sendPostedEvents();
    if (view.layout()) view.layout()->activate();
    if (!height) {
        const int again = fitting();
        if (again > h) {
            h = again;
            view.resize(width, h);
            if (view.layout()) view.layout()->activate();
        }
    }
    QImage image((QSizeF(width, h) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) {
        std::printf("snapshot failed: %s\n", path.c_str());
        return;
    }
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::white);
    view.render(&image);

    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) {
        std::printf("png encode failed: %s\n", path.c_str());
        return;
    }
    // Whole or not at all: the picture replaces an older one atomically.
    if (auto written = Files::writeAtomic(path, std::string_view(png.constData(), static_cast<std::size_t>(png.size())), 0644);
        !written) {
        std::fprintf(stderr, "error: %s\n", written.error().description.c_str());
        return;
    }
    std::printf("  %s (%d\u00d7%d)\n", path.c_str(), width, h);
}

}  // namespace

int run(const std::vector<std::string>& args, const Settings& settings) {
    // Off-screen whatever the session has: no display is needed, and every
    // run draws the same pictures. The off-screen screen does not read
    // QT_FONT_DPI itself: a font dpi asked for there is handed to it as its
    // logical dpi, which scales the pictures as it scales a desktop.
    QTemporaryFile screenConfig;
    const int fontDpi = qEnvironmentVariableIntValue("QT_FONT_DPI");
    if (fontDpi > 0 && screenConfig.open()) {
        screenConfig.write(QStringLiteral("{\"screens\": [{\"name\": \"snapshot\", \"x\": 0, \"y\": 0, \"width\": 1280, "
                                          "\"height\": 800, \"logicalDpi\": %1, \"logicalBaseDpi\": 96, \"dpr\": 1}]}")
                               .arg(fontDpi)
                               .toUtf8());
        screenConfig.flush();
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(screenConfig.fileName()));
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // The off-screen platform says for every window that it cannot pass size
    // hints on; that is expected here and only hides the output lines.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (text.contains(QLatin1String("propagateSizeHints")) || text.contains(QLatin1String("XDG_RUNTIME_DIR")))
            return;
        if (type != QtDebugMsg) std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    });
    int argc = 1;
    char name[] = "keelfold";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    const auto theme = variant(args);
    if (!theme) {
        std::fprintf(stderr, "error: the theme is one of light, dark, high-contrast\n");
        return 2;
    }
    if (auto pt = fontSize(args)) {
        QFont f = QApplication::font();
        f.setPointSizeF(*pt);
        QApplication::setFont(f);
    }
    const qreal ratio = pixelRatio();
    const std::string dir = outputDir(args);
    (void)Files::makeDirs(dir, 0755);

    // Sample models draw from memory only: their platform keeps preferences
    // and the token in memory, and nothing is ever called on the model client.
    ui::DisplayPlatform platform;
    Trajectory trajectory(settings.supportDir);
    OllamaClient::Config config;
    config.supportDir = settings.supportDir;
    OllamaClient client(config, trajectory);
    StillShell shell;
    auto sampleModel = [&](AppState state) {
        return AppModel::displayOnly({platform, settings, client, trajectory, FileSystem::real(), {}}, std::move(state));
    };

    std::vector<Sample> panels = samples(settings, platform.now());
    std::vector<ReviewSample> reviews = reviewSamples(platform.now());
    auto drawPanel = [&](const Sample& sample) {
        auto model = sampleModel(sample.state);
        SampleActions actions(*model);
        ui::MenuContent panel({*model, actions, platform, shell, settings.home, *theme});
        render(panel, kPanelWidth, std::nullopt, ratio, dir + "/" + sample.name + ".png");
    };
    auto drawReview = [&](const ReviewSample& sample) {
        auto model = sampleModel(sample.state);
        SampleActions actions(*model);
        ui::ReviewWindow review({*model, actions, platform, shell, settings.home, *theme});
        if (!sample.select.empty()) {
            QTextCursor cursor = review.editor()->textCursor();
            cursor.setPosition(static_cast<int>(review.editor()->toPlainText().indexOf(QString::fromStdString(sample.select))));
            review.editor()->setTextCursor(cursor);
        }
        if (sample.showStruck)
            if (auto* toggle = review.findChild<QAbstractButton*>("struckToggle")) toggle->click();
        render(review, kReviewWidth, kReviewHeight, ratio, dir + "/" + sample.name + ".png");
    };
    // In the order of their names.
    for (std::size_t i = 0; i < 9; ++i) drawPanel(panels[i]);
    drawReview(reviews[0]);
    for (std::size_t i = 9; i < panels.size(); ++i) drawPanel(panels[i]);
    for (std::size_t i = 1; i < reviews.size(); ++i) drawReview(reviews[i]);
    // Where the model runs: the first build waits for the user's choice.
    drawPanel({"24-model-server-offer", offerSample(settings)});
    {
        auto model = sampleModel(AppState{});
        SampleActions actions(*model);
        QMenu menu;
        ui::styleMenu(&menu);
        ui::Theme::setVariant(&menu, *theme);
        ui::ModelMenuView::fill(&menu, sampleModelMenu(), actions);
        menu.ensurePolished();
        render(menu, menu.sizeHint().width(), menu.sizeHint().height(), ratio, dir + "/25-settings-model.png");
    }
    std::printf("snapshots written to %s/\n", dir.c_str());
    std::fflush(stdout);
    return 0;
}

}  // namespace kf::Snapshot
