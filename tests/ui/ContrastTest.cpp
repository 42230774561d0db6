// Contrast of every colour pair the views draw, in each palette variant,
// worked out from the palette itself: 4.5:1 for text, 3:1 for the edges of
// controls and bars and for the focus ring.

#include <gtest/gtest.h>

#include <QPalette>

#include "ui/Theme.h"

namespace kf::test {
namespace {

using ui::Theme::Role;
using ui::Theme::Variant;

// One row of the table: the role drawn in front, the role behind it, the least ratio the pair must
// reach and a description of where the views draw it, which is printed only when the check fails.
struct Pair {
    Role fg;
    Role bg;
    double least;
    const char* where;
};

// Used as a row's least value. A pair drawn both as text and as an edge, such as link on cream,
// gets one row per threshold, so the stricter 4.5 is what it must really meet.
constexpr double kText = 4.5;
constexpr double kControl = 3.0;

// What is drawn on what. A new view that draws a new pair adds it here.
const Pair kPairs[] = {
    {Role::ink, Role::cream, kText, "panel text, step texts, status, title"},
    {Role::ink, Role::card, kText, "the review editor's text"},
    {Role::body, Role::cream, kText, "profile snippet"},
    {Role::muted, Role::cream, kText, "captions, hints, mode and report lines, progress figures"},
    {Role::fact, Role::cream, kText, "insight, failure reason"},
    {Role::fact, Role::card, kText, "published link in its card"},
    {Role::link, Role::cream, kText, "\" see more\", the Copy button's label"},
    {Role::green, Role::cream, kText, "live caption"},
    {Role::orange, Role::cream, kText, "\"Something went wrong\""},
    {Role::danger, Role::cream, kText, "\"Delete profile\""},
    {Role::onBlue, Role::blue, kText, "labels of filled buttons, step numbers"},
    {Role::noticeText, Role::noticeFill, kText, "notice and access-lost card"},
    {Role::outline, Role::cream, kControl, "ghost button outline, progress track edge, panel edge"},
    {Role::outline, Role::card, kControl, "review editor's scroll handle"},
    {Role::blue, Role::cream, kControl, "filled buttons' edge"},
    {Role::link, Role::track, kControl, "progress fill on its track"},
    {Role::green, Role::track, kControl, "complete progress fill"},
    {Role::link, Role::cream, kControl, "focus ring on the background"},
    {Role::onBlue, Role::blue, kControl, "focus ring inside a filled button"},
    {Role::orange, Role::noticeFill, kControl, "warning sign in the notice card"},
    {Role::orange, Role::cream, kControl, "warning sign of the failure"},
    {Role::green, Role::cream, kControl, "live dot, sent check mark"},
    {Role::muted, Role::cream, kControl, "glyphs of the mode and report lines"},
};

// All 23 rows in all three variants gives 69 comparisons.
TEST(Contrast, EveryPairTheViewsDrawPassesInEveryVariant) {
    for (Variant v : {Variant::light, Variant::dark, Variant::highContrast}) {
        // The palette is indexed by role, so each row's two roles look up the actual colours of
        // this variant.
        const ui::Theme::Palette& p = ui::Theme::palette(v);
        for (const Pair& pair : kPairs) {
            // The foreground colour is passed first and the background second, in the same order
            // as the row.
            const double ratio = ui::Theme::contrast(p[pair.fg], p[pair.bg]);
            // EXPECT rather than ASSERT, so one failing pair does not hide the rest; the message
            // names the variant, both roles, the place and the measured ratio.
            EXPECT_GE(ratio, pair.least) << ui::Theme::name(v) << ": " << ui::Theme::name(pair.fg) << " on "
                                         << ui::Theme::name(pair.bg) << " (" << pair.where << ") is " << ratio;
        }
    }
}

// Pins contrast() to the WCAG scale at both ends: black on white is the largest possible ratio,
// 21, and a colour on itself is 1. The 1e-9 tolerance leaves no room for a scale that is off by
// rounding.
TEST(Contrast, RatiosAreWcagFigures) {
    EXPECT_NEAR(ui::Theme::contrast(Qt::black, Qt::white), 21.0, 1e-9);
    EXPECT_NEAR(ui::Theme::contrast(Qt::white, Qt::white), 1.0, 1e-9);
    // The original muted grey on cream, as measured before it was darkened.
    EXPECT_NEAR(ui::Theme::contrast(QColor(0x8D8574), QColor(0xFAF6EC)), 3.39, 0.01);
}

// Guards the light palette against a role being swapped for a different colour while it is tuned
// for contrast.
TEST(Contrast, TheLightPaletteKeepsItsHues) {
    // Darkened, not recoloured: each changed value keeps the hue it had.
    const struct {
        // The role whose light-palette colour is checked.
        Role role;
        // The colour the role is compared against for hue and lightness.
        QColor before;
    } changed[] = {{Role::muted, QColor(0x8D8574)}, {Role::blue, QColor(0x0A7BF5)}, {Role::green, QColor(0x2C8A4A)},
                   {Role::orange, QColor(0xC2622A)}};
    for (const auto& c : changed) {
        const QColor now = ui::Theme::palette(Variant::light)[c.role];
        // hslHueF runs from 0 to 1, so a tolerance of 0.01 allows about 3.6 degrees of hue drift.
        EXPECT_NEAR(now.hslHueF(), c.before.hslHueF(), 0.01) << ui::Theme::name(c.role);
        // Strictly lower HSL lightness: the current colour must be darker than the listed one.
        EXPECT_LT(now.lightnessF(), c.before.lightnessF()) << ui::Theme::name(c.role);
    }
}

// Only Window and WindowText are set. Every other role keeps the default QPalette value, so the
// variant is chosen from the window and text colours alone.
TEST(Theme, FollowsTheDesktopPalette) {
    // Builds a palette from the default one with the two roles overridden and returns the variant
    // the theme picks for it.
    auto desktop = [](QColor window, QColor text) {
        QPalette p;
        p.setColor(QPalette::Window, window);
        p.setColor(QPalette::WindowText, text);
        return ui::Theme::desktopVariant(p);
    };
    EXPECT_EQ(desktop(QColor(0xEFEFEF), Qt::black), Variant::light);   // Qt's own light palette
    EXPECT_EQ(desktop(QColor(0xEFF0F1), QColor(0x232629)), Variant::light);
    // A dark grey window with near-white text is plain dark, not high contrast.
    EXPECT_EQ(desktop(QColor(0x2A2E32), QColor(0xFCFCFC)), Variant::dark);
    // Pure black and pure white count as high contrast whichever of the two is the text, as the
    // next line checks with the roles swapped.
    EXPECT_EQ(desktop(Qt::black, Qt::white), Variant::highContrast);
    EXPECT_EQ(desktop(Qt::white, Qt::black), Variant::highContrast);

    // The names parsed are lowercase and hyphenated, as a command line or setting would give them.
    EXPECT_EQ(ui::Theme::parseVariant("high-contrast"), Variant::highContrast);
    EXPECT_EQ(ui::Theme::parseVariant("dark"), Variant::dark);
    // Matching is case-sensitive, so a capitalised name is rejected and yields no variant.
    EXPECT_EQ(ui::Theme::parseVariant("Dark"), std::nullopt);
}

}  // namespace
}  // namespace kf::test
