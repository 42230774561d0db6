#include "ui/Theme.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QVariant>
#include <QWidget>
#include <cmath>

namespace kf::ui::Theme {

namespace {

// Inter is the nearest Debian face to the system font the layout was drawn
// with; DejaVu Sans stands in where it is missing, and the colour emoji
// face supplies the rocket of the approve button.
const QStringList kSans{"Inter", "DejaVu Sans", "Noto Color Emoji"};
const QStringList kMono{"DejaVu Sans Mono", "Noto Color Emoji"};

constexpr const char* kVariantProperty = "kfThemeVariant";

Palette make(std::initializer_list<std::pair<Role, QRgb>> values) {
    Palette p;
    for (const auto& [role, rgb] : values) p.colors[static_cast<std::size_t>(role)] = QColor::fromRgb(rgb);
    return p;
}

// Every text reaches 4.5:1 and every control edge, bar and focus ring 3:1
// against what it is drawn on (tests/ui/ContrastTest.cpp lists the pairs).
// The light values are the original warm palette, with the few that fell
// short made darker at the same hue.
const Palette kLight = make({
    {Role::cream, 0xFAF6EC},
    {Role::card, 0xFFFDF6},
    {Role::ink, 0x2B2620},
    {Role::muted, 0x777062},   // was #8D8574 (3.39:1 on cream)
    {Role::line, 0xE7DCC2},
    {Role::outline, 0x8D8574},
    {Role::blue, 0x096FDC},    // was #0A7BF5 (white on it 4.07:1)
    {Role::link, 0x096FDC},
    {Role::onBlue, 0xFFFFFF},
    {Role::green, 0x298145},   // was #2C8A4A (4.02:1 on cream)
    {Role::track, 0xECE3CD},
    {Role::fact, 0x6C6353},
    {Role::body, 0x4A4237},
    {Role::orange, 0xB05926},  // was #C2622A (3.83:1 on cream)
    {Role::danger, 0xB3543F},
    {Role::noticeText, 0x7A5A34},
    {Role::noticeFill, 0xF7EAD9},
    {Role::noticeLine, 0xECD3B3},
});

// The same hues on a warm near-black.
const Palette kDark = make({
    {Role::cream, 0x1E1B16},
    {Role::card, 0x28241E},
    {Role::ink, 0xF4EFE3},
    {Role::muted, 0xADA491},
    {Role::line, 0x3B352B},
    {Role::outline, 0x8A806D},
    {Role::blue, 0x1F6AD6},
    {Role::link, 0x70B0FF},
    {Role::onBlue, 0xFFFFFF},
    {Role::green, 0x5DBE7E},
    {Role::track, 0x332E25},
    {Role::fact, 0xD2C8B3},
    {Role::body, 0xE6DECF},
    {Role::orange, 0xEE955C},
    {Role::danger, 0xF08C76},
    {Role::noticeText, 0xF2D4AE},
    {Role::noticeFill, 0x3A2B1C},
    {Role::noticeLine, 0x6E5233},
});

// Black and white with bright hues; edges that are decoration elsewhere
// are drawn strongly here.
const Palette kHighContrast = make({
    {Role::cream, 0x000000},
    {Role::card, 0x0D0C0A},
    {Role::ink, 0xFFFFFF},
    {Role::muted, 0xE0D9CA},
    {Role::line, 0x8F8676},
    {Role::outline, 0xE0D9CA},
    {Role::blue, 0x1A5FD0},
    {Role::link, 0x94CBFF},
    {Role::onBlue, 0xFFFFFF},
    {Role::green, 0x7FE39A},
    {Role::track, 0x2A2620},
    {Role::fact, 0xF2ECDF},
    {Role::body, 0xFFFFFF},
    {Role::orange, 0xFFB070},
    {Role::danger, 0xFFA38F},
    {Role::noticeText, 0xFFE4C2},
    {Role::noticeFill, 0x1F160C},
    {Role::noticeLine, 0xFFB070},
});

double channel(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

double luminance(const QColor& c) {
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

QFont::Weight qtWeight(Weight w) {
    switch (w) {
        case Weight::light: return QFont::Light;
        case Weight::medium: return QFont::Medium;
        case Weight::semibold: return QFont::DemiBold;
        case Weight::bold: return QFont::Bold;
        case Weight::regular: break;
    }
    return QFont::Normal;
}

}  // namespace

const Palette& palette(Variant variant) {
    switch (variant) {
        case Variant::dark: return kDark;
        case Variant::highContrast: return kHighContrast;
        case Variant::light: break;
    }
    return kLight;
}

const char* name(Role role) {
    static constexpr std::array<const char*, kRoleCount> names{
        "cream", "card",  "ink",  "muted", "line",   "outline", "blue",       "link",       "onBlue",
        "green", "track", "fact", "body",  "orange", "danger",  "noticeText", "noticeFill", "noticeLine"};
    return names[static_cast<std::size_t>(role)];
}

const char* name(Variant variant) {
    switch (variant) {
        case Variant::dark: return "dark";
        case Variant::highContrast: return "high-contrast";
        case Variant::light: break;
    }
    return "light";
}

std::optional<Variant> parseVariant(std::string_view text) {
    for (Variant v : {Variant::light, Variant::dark, Variant::highContrast})
        if (text == name(v)) return v;
    return std::nullopt;
}

double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Variant desktopVariant(const QPalette& desktop) {
    const QColor window = desktop.color(QPalette::Active, QPalette::Window);
    const QColor text = desktop.color(QPalette::Active, QPalette::WindowText);
    // Qt's own light palette (#EFEFEF on black) is 18:1; high-contrast
    // themes are pure black and white, 21:1.
    if (contrast(window, text) >= 19.5) return Variant::highContrast;
    return luminance(text) > luminance(window) ? Variant::dark : Variant::light;
}

Variant variantOf(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        const QVariant v = w->property(kVariantProperty);
        if (v.isValid()) return static_cast<Variant>(v.toInt());
    }
    return Variant::light;
}

QColor color(const QWidget* widget, Role role) { return palette(variantOf(widget))[role]; }

void setVariant(QWidget* root, Variant variant) {
    const QVariant before = root->property(kVariantProperty);
    root->setProperty(kVariantProperty, static_cast<int>(variant));
    if (before.isValid() && before.toInt() == static_cast<int>(variant)) return;
    QList<QWidget*> all = root->findChildren<QWidget*>();
    all.prepend(root);
    for (QWidget* w : all) {
        QEvent changed(QEvent::StyleChange);
        QCoreApplication::sendEvent(w, &changed);
        w->update();
    }
}

qreal textScale() {
    // The size most desktops set for their text; Qt's own default is 9.
    constexpr qreal kUsualDesktopSize = 10;
    const qreal desktop = QGuiApplication::font().pointSizeF();
    return desktop > kUsualDesktopSize ? desktop / kUsualDesktopSize : 1.0;
}

QFont font(qreal size, Weight weight, bool italic) {
    QFont f;
    f.setFamilies(kSans);
    f.setStyleHint(QFont::SansSerif);
    f.setPointSizeF(size * 0.75 * textScale());
    f.setWeight(qtWeight(weight));
    f.setItalic(italic);
    f.setHintingPreference(QFont::PreferNoHinting);   // the same shapes at every scale
    return f;
}

QFont monoFont(qreal size) {
    QFont f;
    f.setFamilies(kMono);
    f.setStyleHint(QFont::Monospace);
    f.setFixedPitch(true);
    f.setPointSizeF(size * 0.75 * textScale());
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

QString colorName(const QColor& c) { return c.name(QColor::HexRgb); }

}  // namespace kf::ui::Theme
