/*
 * Draws the app's vector marks with QPainter. paintGlyph fits each kind into the largest square
 * centred in its box and builds it from unit coordinates, either filling a solid path or stroking
 * an outline with a round pen scaled to the square. GlyphEngine wraps paintGlyph as a QIcon
 * engine, so glyph icons render at any size and device pixel ratio and are dimmed when disabled.
 * paintAppMark draws the boat on a blue tile in the light palette, and appIcon rasterises it at
 * fixed sizes. trayIcon puts a white mask, or the profile-card glyph when there is no mask, on a
 * blue badge.
 */
#include "ui/Glyphs.h"

#include <QIconEngine>
#include <QPainterPath>
#include <QPixmap>
#include <QtMath>

#include "ui/Theme.h"

namespace kf::ui {

namespace {

// Keeps glyphs undistorted in boxes that are not square; a 40×20 box at the origin gives a 20×20
// square at (10, 0).
QRectF squareIn(const QRectF& box) {
    qreal s = std::min(box.width(), box.height());
    return QRectF(box.center().x() - s / 2, box.center().y() - s / 2, s, s);
}

// Maps unit coordinates (0..1) into the square.
struct Unit {
    // Always built from squareIn in this file, so len() can scale by the width alone.
    QRectF r;
    QPointF at(qreal x, qreal y) const { return {r.left() + x * r.width(), r.top() + y * r.height()}; }
    qreal len(qreal v) const { return v * r.width(); }
};

// Eight teeth, each spanning 0.24 to 0.48 of the square from the centre, rotated in 45° steps;
// they overlap the 0.33-radius ring, so the union is one outline.
QPainterPath gearPath(const Unit& u) {
    QPainterPath teeth;
    const QPointF c = u.at(0.5, 0.5);
    const int n = 8;
    for (int i = 0; i < n; ++i) {
        QPainterPath tooth;
        tooth.addRoundedRect(QRectF(-u.len(0.075), -u.len(0.48), u.len(0.15), u.len(0.24)), u.len(0.03), u.len(0.03));
        QTransform t;
        t.translate(c.x(), c.y());
        t.rotate(360.0 * i / n);
        teeth.addPath(t.map(tooth));
    }
    QPainterPath ring;
    ring.addEllipse(c, u.len(0.33), u.len(0.33));
    // A wide hole keeps the gear light, as the header's other marks are.
    QPainterPath hole;
    hole.addEllipse(c, u.len(0.19), u.len(0.19));
    // The union comes first so that the hole cuts through the joined shape.
    return teeth.united(ring).subtracted(hole);
}

QPainterPath warningPath(const Unit& u) {
    QPainterPath tri;
    tri.moveTo(u.at(0.5, 0.06));
    tri.lineTo(u.at(0.97, 0.9));
    tri.lineTo(u.at(0.03, 0.9));
    tri.closeSubpath();
    // Rounded corners: stroke the outline with a round join and merge it in.
    QPainterPathStroker s;
    // The stroke adds 0.05 on each side of the outline, and the round join turns the sharp corners
    // into rounded ones once merged.
    s.setWidth(u.len(0.1));
    s.setJoinStyle(Qt::RoundJoin);
    QPainterPath shape = tri.united(s.createStroke(tri));
    QPainterPath mark;
    mark.addRoundedRect(QRectF(u.at(0.455, 0.33), u.at(0.545, 0.64)), u.len(0.04), u.len(0.04));
    mark.addEllipse(u.at(0.5, 0.75), u.len(0.055), u.len(0.055));
    // The exclamation bar and dot are cut out of the shape, so the background shows through them.
    return shape.subtracted(mark);
}

QPainterPath boltPath(const Unit& u) {
    QPainterPath p;
    p.moveTo(u.at(0.62, 0.0));
    p.lineTo(u.at(0.14, 0.58));
    p.lineTo(u.at(0.46, 0.58));
    p.lineTo(u.at(0.38, 1.0));
    p.lineTo(u.at(0.86, 0.4));
    p.lineTo(u.at(0.54, 0.4));
    p.closeSubpath();
    return p;
}

// The tab overlaps the body between 0.28 and 0.4, so the union has no seam.
QPainterPath folderPath(const Unit& u) {
    QPainterPath p;
    p.addRoundedRect(QRectF(u.at(0.04, 0.28), u.at(0.96, 0.86)), u.len(0.08), u.len(0.08));
    QPainterPath tab;
    tab.addRoundedRect(QRectF(u.at(0.04, 0.16), u.at(0.45, 0.4)), u.len(0.07), u.len(0.07));
    return p.united(tab);
}

class GlyphEngine : public QIconEngine {
public:
    GlyphEngine(GlyphKind kind, QColor color) : kind_(kind), color_(color) {}
    // Drawn one pixel inside the rect so antialiased edges are not clipped at the border; in
    // disabled mode the glyph is drawn at 40% alpha.
    void paint(QPainter* p, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        QColor c = color_;
        if (mode == QIcon::Disabled) c.setAlphaF(0.4);
        p->setRenderHint(QPainter::Antialiasing);
        paintGlyph(*p, kind_, QRectF(rect).adjusted(1, 1, -1, -1), c);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }
    // The pixmap has size × scale device pixels but is painted in logical units; at scale 2 a
    // 16×16 request gives 32×32 pixels. pixmap() uses scale 1.
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
        QPixmap pm(size * scale);
        pm.setDevicePixelRatio(scale);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        paint(&p, QRect(QPoint(0, 0), size), mode, state);
        return pm;
    }
    // Returns a new engine with the same kind and colour, so a copied icon draws the same glyph.
    QIconEngine* clone() const override { return new GlyphEngine(kind_, color_); }

private:
    GlyphKind kind_;
    QColor color_;
};

}  // namespace

void paintGlyph(QPainter& p, GlyphKind kind, const QRectF& box, const QColor& color) {
    const Unit u{squareIn(box)};
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // The default stroke is 0.11 of the square, never under 1 pixel (1.76 in a 16-wide box).
    // Filled kinds ignore the pen, and each stroked kind sets its own width.
    QPen pen(color, std::max<qreal>(1.0, u.len(0.11)), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    switch (kind) {
        case GlyphKind::gear:
            p.fillPath(gearPath(u), color);
            break;
        case GlyphKind::warning:
            p.fillPath(warningPath(u), color);
            break;
        case GlyphKind::bolt:
            p.fillPath(boltPath(u), color);
            break;
        case GlyphKind::folder:
            p.fillPath(folderPath(u), color);
            break;
        // The outline is a closed quadrilateral; the extra line from its inner corner to the nose
        // draws the fold.
        case GlyphKind::paperplane: {
            pen.setWidthF(std::max<qreal>(1.0, u.len(0.09)));
            p.setPen(pen);
            QPainterPath plane;
            plane.moveTo(u.at(0.06, 0.46));
            plane.lineTo(u.at(0.94, 0.08));
            plane.lineTo(u.at(0.6, 0.92));
            plane.lineTo(u.at(0.44, 0.58));
            plane.closeSubpath();
            p.drawPath(plane);
            p.drawLine(u.at(0.44, 0.58), u.at(0.94, 0.08));
            break;
        }
        case GlyphKind::checkmark: {
            // The check's stroke is the thickest, with a 1.2 minimum, so it stays legible when
            // small.
            pen.setWidthF(std::max<qreal>(1.2, u.len(0.15)));
            p.setPen(pen);
            QPainterPath check;
            check.moveTo(u.at(0.14, 0.54));
            check.lineTo(u.at(0.4, 0.8));
            check.lineTo(u.at(0.88, 0.22));
            p.drawPath(check);
            break;
        }
        case GlyphKind::clock: {
            pen.setWidthF(std::max<qreal>(1.0, u.len(0.09)));
            p.setPen(pen);
            p.drawEllipse(u.at(0.5, 0.5), u.len(0.42), u.len(0.42));
            p.drawLine(u.at(0.5, 0.5), u.at(0.5, 0.24));
            p.drawLine(u.at(0.5, 0.5), u.at(0.7, 0.6));
            break;
        }
        // The card outline is stroked, then the pen is removed so the head and shoulders are
        // filled, then the pen is restored for the two text lines.
        case GlyphKind::profileCard: {
            pen.setWidthF(std::max<qreal>(1.0, u.len(0.08)));
            p.setPen(pen);
            p.drawRoundedRect(QRectF(u.at(0.05, 0.17), u.at(0.95, 0.83)), u.len(0.1), u.len(0.1));
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawEllipse(u.at(0.3, 0.4), u.len(0.08), u.len(0.08));
            QPainterPath shoulders;
            shoulders.addRoundedRect(QRectF(u.at(0.17, 0.52), u.at(0.43, 0.68)), u.len(0.07), u.len(0.07));
            p.drawPath(shoulders);
            p.setPen(pen);
            p.drawLine(u.at(0.55, 0.4), u.at(0.8, 0.4));
            p.drawLine(u.at(0.55, 0.6), u.at(0.74, 0.6));
            break;
        }
    }
    // Restores the pen, brush and render hints so the caller's painter is unchanged.
    p.restore();
}

QIcon glyphIcon(GlyphKind kind, const QColor& color) { return QIcon(new GlyphEngine(kind, color)); }

void paintAppMark(QPainter& p, const QRectF& box) {
    // The mark is the same on every desktop: the light palette's colours.
    const Theme::Palette& t = Theme::palette(Theme::Variant::light);
    const Unit u{squareIn(box)};
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(u.at(0, 0), u.at(0, 1));
    g.setColorAt(0, t[Theme::blue].lighter(118));
    g.setColorAt(1, t[Theme::blue].darker(112));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(u.r, u.len(0.225), u.len(0.225));

    // The sail: a triangle folded along its diagonal, the fold a shade darker.
    QPainterPath sail;
    sail.moveTo(u.at(0.52, 0.17));
    sail.lineTo(u.at(0.52, 0.66));
    sail.lineTo(u.at(0.2, 0.66));
    sail.closeSubpath();
    p.setBrush(t[Theme::cream]);
    p.drawPath(sail);
    QPainterPath fold;
    fold.moveTo(u.at(0.57, 0.24));
    fold.lineTo(u.at(0.82, 0.66));
    fold.lineTo(u.at(0.57, 0.66));
    fold.closeSubpath();
    p.setBrush(t[Theme::cream].darker(112));
    p.drawPath(fold);
    // The hull with its keel.
    QPainterPath hull;
    hull.moveTo(u.at(0.14, 0.72));
    hull.lineTo(u.at(0.86, 0.72));
    hull.quadTo(u.at(0.74, 0.86), u.at(0.5, 0.86));
    hull.quadTo(u.at(0.26, 0.86), u.at(0.14, 0.72));
    hull.closeSubpath();
    p.setBrush(Qt::white);
    p.drawPath(hull);
    p.restore();
}

QIcon appIcon() {
    QIcon icon;
    // One pixmap for each listed size; QIcon chooses among them by the size requested.
    for (int s : {16, 22, 24, 32, 48, 64, 128, 256}) {
        QPixmap pm(s, s);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        paintAppMark(p, QRectF(0, 0, s, s));
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

QIcon trayIcon(const QImage& mask) {
    // The mask in white, once for every size.
    QImage white;
    // The image is filled with white, then DestinationIn keeps it only where the mask has alpha,
    // so only the mask's shape is used and its colours are ignored.
    if (!mask.isNull()) {
        white = QImage(mask.size(), QImage::Format_ARGB32_Premultiplied);
        white.fill(Qt::white);
        QPainter mp(&white);
        mp.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        mp.drawImage(0, 0, mask.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    }
    QIcon icon;
    for (int s : {16, 22, 24, 32, 44, 48, 64}) {
        QPixmap pm(s, s);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // The badge is inset by half a pixel on each side so its rounded edge stays inside the
        // pixmap.
        const QRectF badge(0.5, 0.5, s - 1.0, s - 1.0);
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::palette(Theme::Variant::light)[Theme::blue]);
        p.drawRoundedRect(badge, s * 0.22, s * 0.22);
        // The mask keeps its 18.5 × 14 proportions inside the badge.
        const QRectF inner = badge.adjusted(s * 0.16, s * 0.16, -s * 0.16, -s * 0.16);
        if (mask.isNull()) {
            paintGlyph(p, GlyphKind::profileCard, inner, Qt::white);
        } else {
            // With a 20.76 square, the fit is 20.76 wide and about 15.71 high (20.76 × 14 / 18.5),
            // centred vertically.
            QSizeF fit = QSizeF(18.5, 14).scaled(inner.size(), Qt::KeepAspectRatio);
            QRectF target(inner.center().x() - fit.width() / 2, inner.center().y() - fit.height() / 2,
                          fit.width(), fit.height());
            p.drawImage(target, white);
        }
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

}  // namespace kf::ui
