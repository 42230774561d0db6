#pragma once
// The few symbols the interface draws (gear, warning, paper plane, check
// mark, bolt, clock, globe, the profile card of the fallback icon), painted as
// vector shapes so they stay crisp at every scale.

#include <QColor>
#include <QIcon>
#include <QPainter>
#include <QRectF>

namespace kf::ui {

enum class GlyphKind { gear, warning, paperplane, checkmark, bolt, clock, profileCard, folder, globe };

// Draws `kind` filling `box` (kept square, centred) in `color`.
void paintGlyph(QPainter& p, GlyphKind kind, const QRectF& box, const QColor& color);

// An icon that paints the glyph at whatever size and pixel ratio is asked.
QIcon glyphIcon(GlyphKind kind, const QColor& color);

// The mark of the application: a folded sail over a keel, white on a blue
// rounded square. Used where no logo file is found.
void paintAppMark(QPainter& p, const QRectF& box);
QIcon appIcon();

// The tray icon: a monochrome mask (the menubar image, or the profile card
// when there is none) in white on a small blue badge, which reads on light
// and dark panels alike.
QIcon trayIcon(const QImage& mask);

}  // namespace kf::ui
