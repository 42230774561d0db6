#include "ui/Theme.h"

namespace kf::ui::Theme {

namespace {
// Inter is the nearest Debian face to the system font the layout was drawn
// with; DejaVu Sans stands in where it is missing, and the colour emoji
// face supplies the rocket of the approve button.
const QStringList kSans{"Inter", "DejaVu Sans", "Noto Color Emoji"};
const QStringList kMono{"DejaVu Sans Mono", "Noto Color Emoji"};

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

QFont font(qreal size, Weight weight, bool italic) {
    QFont f;
    f.setFamilies(kSans);
    f.setStyleHint(QFont::SansSerif);
    f.setPointSizeF(size * 0.75);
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
    f.setPointSizeF(size * 0.75);
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

QString colorName(const QColor& c) { return c.name(QColor::HexRgb); }

}  // namespace kf::ui::Theme
