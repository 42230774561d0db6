#pragma once
// The fixed, warm, light palette and the type scale of the interface. The
// colours do not follow the desktop's light or dark appearance.

#include <QColor>
#include <QFont>

namespace kf::ui::Theme {

inline const QColor cream{250, 246, 236};    // panel and review window background
inline const QColor card{255, 253, 246};     // link card, text editor
inline const QColor ink{43, 38, 32};         // default text
inline const QColor muted{141, 133, 116};    // captions, hints, secondary text
inline const QColor line{231, 220, 194};     // dividers, outlines, dotted underlines
inline const QColor blue{10, 123, 245};      // buttons, step circles, progress fill, links
inline const QColor green{44, 138, 74};      // complete progress, live, report sent
inline const QColor track{236, 227, 205};    // progress track
inline const QColor fact{108, 99, 83};       // facts, failure message, published link
inline const QColor body{74, 66, 55};        // profile snippet
inline const QColor orange{194, 98, 42};     // warnings
inline const QColor danger{179, 84, 63};     // "Delete profile"
inline const QColor noticeText{122, 90, 52};
inline const QColor noticeFill{247, 234, 217};
inline const QColor noticeLine{236, 211, 179};

// Sizes are in points of a 96 dpi screen (one point is one logical pixel
// there), so a 13 is the same 13 the layout widths were designed around,
// and a desktop that asks for larger text gets it.
enum class Weight { regular, medium, semibold, bold, light };
QFont font(qreal size, Weight weight = Weight::regular, bool italic = false);
QFont monoFont(qreal size);

// Whole text runs in a colour, for the small HTML pieces the views compose.
QString colorName(const QColor& c);

}  // namespace kf::ui::Theme
