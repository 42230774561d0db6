#pragma once
// The warm palette of the interface in three variants (light, dark and high
// contrast, of the same hues), and the type scale.
//
// Views name colours by role (`Theme::muted`, `Theme::blue`, ...); a role
// becomes a colour only when it is drawn, from the variant of the view it
// is drawn in (the nearest parent that carries one, light when none does).
// So a widget built anywhere draws right in every variant, and a view
// switches variant in place when the desktop does.

#include <QColor>
#include <QFont>
#include <array>
#include <optional>
#include <string_view>

class QPalette;
class QWidget;

namespace kf::ui::Theme {

enum class Variant { light, dark, highContrast };

enum class Role {
    cream,       // panel and review window background, button bar
    card,        // link card, text editor
    ink,         // default text
    muted,       // captions, hints, secondary text, mode line, report line
    line,        // dividers, card outlines, dotted underlines (decoration)
    outline,     // the edge of a control or a bar, where it must be seen
    blue,        // filled buttons, step circles, hint dots
    link,        // blue on the background: links, the progress fill, the focus ring
    onBlue,      // text and marks on a blue fill
    green,       // complete progress, live, report sent
    track,       // progress bar track
    fact,        // facts during a build, the failure message, the published link
    body,        // profile snippet
    orange,      // warnings
    danger,      // "Delete profile"
    noticeText,  // the notice card
    noticeFill,
    noticeLine,
    mark,        // behind the sentences new in an update (review window)
    current,     // behind the sentence whose sources are shown (review window)
};
inline constexpr int kRoleCount = static_cast<int>(Role::current) + 1;

// The roles under the palette's own names, so call sites read as before.
using enum Role;

struct Palette {
    std::array<QColor, kRoleCount> colors;
    const QColor& operator[](Role r) const { return colors[static_cast<std::size_t>(r)]; }
};

const Palette& palette(Variant variant);
const char* name(Role role);
const char* name(Variant variant);
// "light", "dark", "high-contrast"; nothing for any other text.
std::optional<Variant> parseVariant(std::string_view text);

// WCAG 2.1 contrast ratio of two opaque colours, 1 to 21.
double contrast(const QColor& a, const QColor& b);

// The variant a desktop palette asks for: dark when its text is lighter than
// its windows, high contrast when the two are (nearly) black and white.
Variant desktopVariant(const QPalette& desktop);

// The variant `widget` draws in, and a role's colour there.
Variant variantOf(const QWidget* widget);
QColor color(const QWidget* widget, Role role);
// Makes `root` and everything in it draw in `variant`; widgets that keep a
// colour in their QPalette are told by a StyleChange event.
void setVariant(QWidget* root, Variant variant);

// Sizes are in points of a 96 dpi screen (one point is one logical pixel
// there), so a 13 is the same 13 the layout widths were designed around.
// A desktop that asks for larger text gets it: by its dpi (everything grows
// alike), and by its text size, when that is above the usual 10 points (the
// text grows within the same widths; textScale() is the factor).
qreal textScale();
enum class Weight { regular, medium, semibold, bold, light };
QFont font(qreal size, Weight weight = Weight::regular, bool italic = false);
QFont monoFont(qreal size);

// A colour for the small HTML pieces the views compose.
QString colorName(const QColor& c);

}  // namespace kf::ui::Theme
