// The theme's controls: the progress fill, captions, pressed looks, facts.

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "ui/Controls.h"
#include "ui/Theme.h"

namespace kf::test {
namespace {

// Shorthand for a role's colour in the light palette, the colour the drawing checks below compare
// against.
QColor light(ui::Theme::Role role) { return ui::Theme::palette(ui::Theme::Variant::light)[role]; }

// Renders a widget into an image at twice its logical size, so test pixel coordinates are doubled.
// Pixel (100, 7) of a 200 by 7 widget is logical (50, 3.5).
QImage draw(QWidget& w, QSize size) {
    w.resize(size);
    // Premultiplied ARGB with device pixel ratio 2 lets the render take its high-DPI path.
    QImage img(size * 2, QImage::Format_ARGB32_Premultiplied);
    img.setDevicePixelRatio(2);
    // Cream is filled first, so any see-through part of the widget shows the panel background. The
    // pressed-button check depends on this when it expects a blend towards cream.
    img.fill(light(ui::Theme::cream));
    w.render(&img);
    return img;
}

TEST(ProgressBar, FillIsTheValuesShareWithAStubAndNoOverflow) {
    struct Case {
        double value;
        qreal width;
    };
    for (const Case& c : {Case{0, 10}, Case{-0.5, 10}, Case{0.02, 10}, Case{0.5, 154}, Case{1, 308}, Case{1.5, 308}})
        EXPECT_DOUBLE_EQ(ui::ProgressBar::fillWidth(308, c.value), c.width) << c.value;
}

// At value 0.5 the fill covers the left 100 logical px. Pixel x 100 (logical 50) falls inside it
// and x 300 (logical 150) on the bare track; row 7 is the bar's vertical middle.
TEST(ProgressBar, CompleteIsGreenAndPartialBlue) {
    ui::ProgressBar bar;
    bar.setValue(0.5);
    QImage partial = draw(bar, {200, 7});
    EXPECT_EQ(partial.pixelColor(100, 7), light(ui::Theme::link));    // inside the fill
    EXPECT_EQ(partial.pixelColor(300, 7), light(ui::Theme::track));   // beyond it
    // Only the completion flag changes, at the same value, so the colour switch comes from
    // completeness alone.
    bar.setComplete(true);
    EXPECT_EQ(draw(bar, {200, 7}).pixelColor(100, 7), light(ui::Theme::green));
}

// Upper-casing the whole text must leave U+00B7 in place, since it has no upper-case form.
TEST(Caption, UpperCaseKeepsTheMiddleDot) {
    ui::Caption c("Live \u00b7 auto-updating", ui::Theme::green);
    EXPECT_EQ(c.text(), "LIVE \u00b7 AUTO-UPDATING");
}

// Pixel (20, 20) is logical (10, 10), well inside the primary button's fill.
TEST(Button, PressedDimsTheFillOrOnlyTheOutline) {
    ui::Button primary("Go", ui::Button::Style::primary);
    const QColor up = draw(primary, {120, 40}).pixelColor(20, 20);
    primary.setDown(true);
    const QColor down = draw(primary, {120, 40}).pixelColor(20, 20);
    EXPECT_EQ(up, light(ui::Theme::blue));
    EXPECT_NE(down, up);
    // Red is the channel used because the blue fill has less of it than cream, so blending towards
    // the background raises it.
    EXPECT_GT(down.red(), up.red());   // blended towards the cream behind it

    ui::Button ghost("Copy", ui::Button::Style::ghost, ui::Theme::blue);
    QImage ghostUp = draw(ghost, {120, 40});
    ghost.setDown(true);
    QImage ghostDown = draw(ghost, {120, 40});
    // Pixel (120, 2) is logical (60, 1), on the top edge of a 120 by 40 ghost button, where only
    // the outline is drawn. Pixel (120, 40) is its middle.
    EXPECT_NE(ghostUp.pixelColor(120, 2), ghostDown.pixelColor(120, 2));    // the outline at the top edge
    EXPECT_EQ(ghostUp.pixelColor(120, 40), ghostDown.pixelColor(120, 40));  // inside: untouched
}

// A single short line still reports 34 px, a floor on the height. The long text is six repeats of
// a sentence, so at 300 px it must be cut to three lines, the last ending in U+2026.
TEST(FactView, AtMostThreeLinesEndingInAnEllipsisAndAtLeast34High) {
    ui::FactView fact;
    fact.setText("Short fact");
    EXPECT_EQ(fact.lines(300), QStringList{"Short fact"});
    EXPECT_EQ(fact.heightForWidth(300), 34);

    fact.setText(QString("You plan long weekend rides with a tight group of training friends. ").repeated(6));
    const QStringList lines = fact.lines(300);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[2].endsWith(QChar(0x2026))) << lines[2].toStdString();
    EXPECT_GT(fact.heightForWidth(300), 34);
}

// The path has no spaces, so fitting 150 px forces breaks inside words. At least three single-line
// heights, less 2 px of slack, must result, while plainText keeps every character.
TEST(TextBlock, WrapsWithinItsWidthWithoutCuttingText) {
    const QString text = "Waiting for a readable database at /a/very/long/path/that/has/no/spaces/at/all/chat.db";
    ui::TextBlock block(text, ui::Theme::font(11.5), ui::Theme::muted);
    const int oneLine = ui::TextBlock("x", ui::Theme::font(11.5), ui::Theme::muted).heightForWidth(300);
    EXPECT_GE(block.heightForWidth(150), 3 * oneLine - 2);
    EXPECT_EQ(block.plainText(), text);
}

// With large text a link wraps at its spaces where its row has no room; it
// is never cut ("Show the expected fo…").
TEST(TextLink, WrapsWhereItHasNoRoomAndIsNeverCut) {
    // The whole-line width comes from sizeHint.
    ui::TextLink link("Show the expected folder", ui::Theme::muted, 24);
    const int whole = link.sizeHint().width();
    EXPECT_EQ(link.lines(whole), QStringList{"Show the expected folder"});
    EXPECT_EQ(link.heightForWidth(whole), link.sizeHint().height());
    // At two thirds of the whole width the words no longer fit on one row. They split at a space
    // into exactly two lines, which join back into the original text.
    const QStringList two = link.lines(whole * 2 / 3);
    ASSERT_EQ(two.size(), 2);
    EXPECT_EQ(two.join(' '), "Show the expected folder");
    EXPECT_GT(link.heightForWidth(whole * 2 / 3), link.sizeHint().height());
    // It may be as narrow as its longest word, no narrower.
    EXPECT_LT(link.minimumSizeHint().width(), whole);
    EXPECT_EQ(link.lines(link.minimumSizeHint().width()).join(' '), "Show the expected folder");
}

}  // namespace
}  // namespace kf::test
