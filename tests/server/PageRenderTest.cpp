// A published page as a reader's browser shows it: headless Chromium renders
// it to PNG (tests/server/render_page.sh), and the picture must hold a page.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "Png.h"
#include "ServerProcess.h"
#include "testsupport/TestSupport.h"

using namespace kf::test;

namespace {

// Publishes a sample profile through the server's API, renders the returned URL with headless
// Chromium in a light scheme at 1024x1400 and a dark one at 390x1200, and checks each PNG: its
// width, more than 50 distinct colours, an ink share between 20 and 600 per mille, and a
// background luminance below 60 for dark or above 200 for light. haveChromium looks for an
// executable at three fixed paths, and the test skips when none is found.
bool haveChromium() {
    for (const char* c : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"})
        if (::access(c, X_OK) == 0) return true;
    return false;
}

// Weights the red, green and blue bytes of a 0xRRGGBB pixel with the Rec. 709 coefficients, giving
// 0 for black and about 255 for white.
double luminance(std::uint32_t rgb) {
    return 0.2126 * ((rgb >> 16) & 0xff) + 0.7152 * ((rgb >> 8) & 0xff) + 0.0722 * (rgb & 0xff);
}

// Pixels that differ clearly from the page's background (its top-left
// corner), in thousandths of the picture.
int inkPerMille(const Image& img) {
    double bg = luminance(img.at(0, 0));
    std::size_t ink = 0;
    for (auto p : img.pixels)
        if (std::abs(luminance(p) - bg) > 40) ++ink;
    // Integer division rounds down: 30,000 ink pixels in a 1000 by 1000 picture give 30.
    return static_cast<int>(ink * 1000 / img.pixels.size());
}

}  // namespace

TEST(PageRender, APublishedPageRendersAsAReadablePageInLightAndDark) {
    if (!haveChromium()) GTEST_SKIP() << "Chromium is not installed (apt-get install chromium)";
    TempDir dir;
    ServerProcess server(dir.file("data"));
    ASSERT_TRUE(server.ok()) << server.log();
    std::string text = readFile(sourceDir() + "/tests/server/sample-profile.md");
    ASSERT_FALSE(text.empty());
    Reply made = request(server.port(), "POST", "/api/profiles", nlohmann::json{{"profile", text}}.dump());
    ASSERT_EQ(made.status, 200) << made.body;
    std::string url = nlohmann::json::parse(made.body)["url"];

    struct Case {
        const char* scheme;
        const char* size;
        int width;
        bool darkBackground;
    } cases[] = {{"light", "1024x1400", 1024, false}, {"dark", "390x1200", 390, true}};
    for (const auto& c : cases) {
        std::string png = dir.file(std::string("page-") + c.scheme + ".png");
        auto r = run({sourceDir() + "/tests/server/render_page.sh", url, png, c.scheme, c.size}, {}, dir.path(), 120);
        ASSERT_EQ(r.exitCode, 0) << c.scheme << ": " << r.err;
        auto img = readPng(png);
        ASSERT_TRUE(img) << "not a PNG we can read: " << png;
        EXPECT_EQ(img->width, c.width);

        std::set<std::uint32_t> colours(img->pixels.begin(), img->pixels.end());
        EXPECT_GT(colours.size(), 50u) << c.scheme << ": the page is blank or nearly so";
        int ink = inkPerMille(*img);
        EXPECT_GT(ink, 20) << c.scheme << ": too little text on the page";
        EXPECT_LT(ink, 600) << c.scheme << ": the page is mostly foreground";
        double bg = luminance(img->at(0, 0));
        if (c.darkBackground) EXPECT_LT(bg, 60) << "dark mode keeps a light background";
        else EXPECT_GT(bg, 200) << "light mode has a dark background";
    }
}
