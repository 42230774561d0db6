#include "ui/Controls.h"

#include <QAbstractTextDocumentLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QTimer>
#include <QVariantAnimation>

#include <cmath>

#include "ui/Theme.h"

namespace kf::ui {

namespace {

constexpr qreal kCorner = 7;     // buttons
constexpr qreal kOutline = 1.5;  // ghost buttons

void paintSpinner(QPainter& p, const QRectF& box, const QColor& color, int phase) {
    // Twelve spokes, the brightest one moving round.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c = box.center();
    const qreal r = std::min(box.width(), box.height()) / 2;
    for (int i = 0; i < 12; ++i) {
        QColor spoke = color;
        spoke.setAlphaF(0.25 + 0.75 * ((i + 12 - phase % 12) % 12) / 11.0);
        QPen pen(spoke, std::max<qreal>(1.0, r * 0.22), Qt::SolidLine, Qt::RoundCap);
        p.setPen(pen);
        const qreal a = qDegreesToRadians(30.0 * i - 90);
        p.drawLine(QPointF(c.x() + std::cos(a) * r * 0.45, c.y() + std::sin(a) * r * 0.45),
                   QPointF(c.x() + std::cos(a) * r * 0.9, c.y() + std::sin(a) * r * 0.9));
    }
    p.restore();
}

}  // namespace

// --- Caption

Caption::Caption(const QString& text, const QColor& color, QWidget* parent) : QLabel(text.toUpper(), parent) {
    QFont f = Theme::font(11.5, Theme::Weight::semibold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    setFont(f);
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, color);
    setPalette(pal);
    setTextFormat(Qt::PlainText);
}

// --- ProgressBar

ProgressBar::ProgressBar(QWidget* parent) : QWidget(parent), animation_(new QVariantAnimation(this)) {
    setFixedHeight(7);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    animation_->setDuration(300);
    animation_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        shown_ = v.toDouble();
        update();
    });
}

void ProgressBar::setValue(double value) {
    if (value == value_) return;
    const double from = shown_;
    value_ = value;
    animation_->stop();
    if (isVisible()) {
        animation_->setStartValue(from);
        animation_->setEndValue(value);
        animation_->start();
    } else {
        shown_ = value;
        update();
    }
}

void ProgressBar::setComplete(bool complete) {
    complete_ = complete;
    update();
}

qreal ProgressBar::fillWidth(qreal barWidth, double value) {
    qreal w = value > 1 ? barWidth : barWidth * value;
    return std::max<qreal>(w, 10);
}

void ProgressBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QRectF bar(0, 0, width(), height());
    const qreal r = bar.height() / 2;
    p.setBrush(Theme::track);
    p.drawRoundedRect(bar, r, r);
    p.setBrush(complete_ ? Theme::green : Theme::blue);
    p.drawRoundedRect(QRectF(0, 0, std::min<qreal>(fillWidth(bar.width(), shown_), bar.width()), bar.height()), r, r);
}

// --- Button

Button::Button(const QString& text, Style style, const QColor& tint, QWidget* parent)
    : QAbstractButton(parent), style_(style), tint_(tint.isValid() ? tint : Theme::blue) {
    setText(text);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(style == Style::primary ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QFont Button::labelFont() const {
    return Theme::font(style_ == Style::primary ? 14 : 13, Theme::Weight::semibold);
}

void Button::setBusy(bool busy, const QString& busyText) {
    busy_ = busy;
    busyText_ = busyText;
    setEnabled(!busy);
    if (busy && !spin_) {
        spin_ = new QTimer(this);
        spin_->setInterval(80);
        connect(spin_, &QTimer::timeout, this, [this] {
            ++phase_;
            update();
        });
    }
    if (spin_) busy ? spin_->start() : spin_->stop();
    updateGeometry();
    update();
}

QSize Button::sizeHint() const {
    QFontMetricsF fm(labelFont());
    const qreal vertical = style_ == Style::primary ? 11 : 8;
    const qreal textWidth = fm.horizontalAdvance(busy_ ? busyText_ : text()) + (busy_ ? 22 : 0);
    return QSize(int(std::ceil(textWidth + 26)), int(std::ceil(fm.height() + 2 * vertical)));
}

void Button::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(kOutline / 2, kOutline / 2, -kOutline / 2, -kOutline / 2);
    const bool pressed = isDown();
    QColor labelColor = Qt::white;
    if (style_ == Style::ghost) {
        QColor outline = Theme::line;
        outline.setAlphaF(pressed ? 0.6 : 1.0);
        p.setPen(QPen(outline, kOutline));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(r, kCorner, kCorner);
        labelColor = tint_;
    } else {
        QColor fill = Theme::blue;
        fill.setAlphaF(pressed ? 0.85 : 1.0);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(QRectF(rect()), kCorner, kCorner);
    }
    if (hasFocus()) {
        QColor ring = Theme::blue;
        ring.setAlphaF(0.35);
        p.setPen(QPen(ring, 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), kCorner - 1, kCorner - 1);
    }
    p.setFont(labelFont());
    p.setPen(labelColor);
    if (busy_) {
        QFontMetricsF fm(labelFont());
        const qreal spinner = 14, gap = 8;
        const qreal total = spinner + gap + fm.horizontalAdvance(busyText_);
        const qreal x = (width() - total) / 2;
        paintSpinner(p, QRectF(x, (height() - spinner) / 2, spinner, spinner), labelColor, phase_);
        p.drawText(QRectF(x + spinner + gap, 0, width() - x - spinner - gap, height()),
                   Qt::AlignVCenter | Qt::AlignLeft, busyText_);
    } else {
        p.drawText(rect(), Qt::AlignCenter, text());
    }
}

// --- TextLink

TextLink::TextLink(const QString& text, const QColor& color, qreal size, QWidget* parent)
    : QAbstractButton(parent), color_(color), size_(size) {
    setText(text);
    setFont(Theme::font(size, Theme::Weight::semibold));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (menu_) popUpMenuBelow(this, menu_);
    });
}

void TextLink::setMenu(QMenu* menu) { menu_ = menu; }

QSize TextLink::sizeHint() const {
    QFontMetricsF fm(font());
    // As high as a label of the same font, so that both sit on one line;
    // the dotted underline lies within the descent.
    return QSize(int(std::ceil(fm.horizontalAdvance(text()))) + 1, int(std::ceil(fm.height())));
}

void TextLink::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QFontMetricsF fm(font());
    QColor c = color_;
    if (isDown()) c.setAlphaF(0.7);
    p.setPen(c);
    p.setFont(font());
    p.drawText(QPointF(0, fm.ascent()), text());
    QPen dots(Theme::line, 1.2, Qt::CustomDashLine, Qt::RoundCap);
    dots.setDashPattern({0.1, 2.2});
    p.setPen(dots);
    const qreal y = std::min(fm.ascent() + 2.2, fm.height() - 0.6);
    p.drawLine(QPointF(0.6, y), QPointF(fm.horizontalAdvance(text()), y));
    if (hasFocus()) {
        QColor ring = Theme::blue;
        ring.setAlphaF(0.35);
        p.setPen(QPen(ring, 1.5));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 3, 3);
    }
}

// --- IconMenuButton

IconMenuButton::IconMenuButton(GlyphKind kind, const QColor& color, qreal size, QMenu* menu, QWidget* parent)
    : QAbstractButton(parent), kind_(kind), color_(color), size_(size), menu_(menu) {
    setAttribute(Qt::WA_Hover);   // repaint as the pointer comes and goes
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (menu_) popUpMenuBelow(this, menu_);
    });
}

QSize IconMenuButton::sizeHint() const {
    const int s = int(std::ceil(size_ * 1.25)) + 8;
    return {s, s};
}

void IconMenuButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (isDown() || underMouse()) {
        QColor hover = Theme::line;
        hover.setAlphaF(isDown() ? 0.9 : 0.55);
        p.setPen(Qt::NoPen);
        p.setBrush(hover);
        p.drawRoundedRect(QRectF(rect()), 6, 6);
    }
    const qreal g = size_ * 1.15;
    paintGlyph(p, kind_, QRectF((width() - g) / 2, (height() - g) / 2, g, g), color_);
}

// --- Glyph

Glyph::Glyph(GlyphKind kind, const QColor& color, qreal size, QWidget* parent)
    : QWidget(parent), kind_(kind), color_(color), size_(size) {
    setFixedSize(sizeHint());
}

QSize Glyph::sizeHint() const {
    const int s = int(std::ceil(size_));
    return {s, s};
}

void Glyph::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintGlyph(p, kind_, QRectF(rect()), color_);
}

// --- Dot

Dot::Dot(const QColor& color, qreal diameter, const QString& label, QWidget* parent)
    : QWidget(parent), color_(color), diameter_(diameter), label_(label) {
    setFixedSize(sizeHint());
}

QSize Dot::sizeHint() const {
    const int s = int(std::ceil(diameter_));
    return {s, s};
}

void Dot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color_);
    p.drawEllipse(QRectF(0, 0, diameter_, diameter_));
    if (!label_.isEmpty()) {
        p.setPen(Qt::white);
        p.setFont(Theme::font(11, Theme::Weight::bold));
        p.drawText(QRectF(0, 0, diameter_, diameter_), Qt::AlignCenter, label_);
    }
}

// --- Spinner

Spinner::Spinner(qreal size, const QColor& color, QWidget* parent)
    : QWidget(parent), size_(size), color_(color), timer_(new QTimer(this)) {
    setFixedSize(sizeHint());
    timer_->setInterval(80);
    connect(timer_, &QTimer::timeout, this, [this] {
        ++phase_;
        update();
    });
}

QSize Spinner::sizeHint() const {
    const int s = int(std::ceil(size_));
    return {s, s};
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintSpinner(p, QRectF(rect()), color_, phase_);
}

void Spinner::showEvent(QShowEvent*) { timer_->start(); }
void Spinner::hideEvent(QHideEvent*) { timer_->stop(); }

// --- Divider

Divider::Divider(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Divider::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Theme::line);
}

// --- TextBlock

TextBlock::TextBlock(const QString& html, const QFont& font, const QColor& color, qreal lineSpacing, QWidget* parent)
    : QWidget(parent), color_(color), lineSpacing_(lineSpacing) {
    doc_.setDocumentMargin(0);
    doc_.setDefaultFont(font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    doc_.setDefaultTextOption(option);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setMouseTracking(true);
    setHtml(html);
}

void TextBlock::setHtml(const QString& html) {
    doc_.setHtml(html);
    applyFormat();
    updateGeometry();
    update();
}

void TextBlock::applyFormat() {
    if (lineSpacing_ <= 0) return;
    QTextCursor cursor(&doc_);
    cursor.select(QTextCursor::Document);
    QTextBlockFormat format;
    format.setLineHeight(lineSpacing_, QTextBlockFormat::LineDistanceHeight);
    cursor.mergeBlockFormat(format);
}

QStringList TextBlock::links() const {
    QStringList out;
    for (QTextBlock b = doc_.begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isAnchor()) out << it.fragment().charFormat().anchorHref();
    return out;
}

int TextBlock::heightForWidth(int width) const {
    doc_.setTextWidth(width);
    return int(std::ceil(doc_.size().height()));
}

QSize TextBlock::sizeHint() const {
    doc_.setTextWidth(-1);
    const int ideal = int(std::ceil(doc_.idealWidth()));
    const int w = std::min(ideal, 300);
    return QSize(w, heightForWidth(w));
}

QSize TextBlock::minimumSizeHint() const { return QSize(40, heightForWidth(width() > 0 ? width() : 300)); }

void TextBlock::resizeEvent(QResizeEvent*) { doc_.setTextWidth(width()); }

void TextBlock::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    doc_.setTextWidth(width());
    QAbstractTextDocumentLayout::PaintContext ctx;
    ctx.palette.setColor(QPalette::Text, color_);
    ctx.palette.setColor(QPalette::Link, Theme::blue);
    doc_.documentLayout()->draw(&p, ctx);
}

QString TextBlock::anchorAt(const QPoint& pos) const {
    doc_.setTextWidth(width());
    return doc_.documentLayout()->anchorAt(pos);
}

void TextBlock::mouseMoveEvent(QMouseEvent* e) {
    setCursor(anchorAt(e->position().toPoint()).isEmpty() ? Qt::ArrowCursor : Qt::PointingHandCursor);
}

void TextBlock::mousePressEvent(QMouseEvent* e) { pressedAnchor_ = anchorAt(e->position().toPoint()); }

void TextBlock::mouseReleaseEvent(QMouseEvent* e) {
    const QString anchor = anchorAt(e->position().toPoint());
    if (!anchor.isEmpty() && anchor == pressedAnchor_) emit linkActivated(anchor);
    pressedAnchor_.clear();
}

// --- FactView

FactView::FactView(QWidget* parent) : QWidget(parent), animation_(new QVariantAnimation(this)) {
    setFont(Theme::font(13.5, Theme::Weight::regular, true));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    animation_->setDuration(450);
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    animation_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        fade_ = v.toReal();
        update();
    });
}

void FactView::setText(const QString& text) {
    if (text == text_) return;
    previous_ = text_;
    text_ = text;
    animation_->stop();
    if (isVisible() && !previous_.isEmpty()) {
        fade_ = 0;
        animation_->start();
    } else {
        fade_ = 1;
    }
    updateGeometry();
    update();
}

QStringList FactView::lines(qreal width) const { return linesOf(text_, width); }

QStringList FactView::linesOf(const QString& text, qreal width) const {
    QStringList out;
    if (text.isEmpty() || width <= 0) return out;
    QTextLayout layout(text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QList<QTextLine> all;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        all << line;
    }
    layout.endLayout();
    for (int i = 0; i < all.size() && i < kMaxLines; ++i) {
        const QTextLine& line = all[i];
        if (i == kMaxLines - 1 && all.size() > kMaxLines) {
            QString last = QFontMetricsF(font()).elidedText(text.mid(line.textStart()).simplified(), Qt::ElideRight, width);
            // "until it …" reads as a gap: the ellipsis follows the last word.
            if (last.endsWith(QString(" ") + QChar(0x2026))) last.remove(last.size() - 2, 1);
            out << last;
        } else {
            out << text.mid(line.textStart(), line.textLength()).trimmed();
        }
    }
    return out;
}

int FactView::heightForWidth(int width) const {
    const qreal lineHeight = QFontMetricsF(font()).lineSpacing();
    return std::max(kMinHeight, int(std::ceil(lines(width).size() * lineHeight)));
}

QSize FactView::sizeHint() const { return QSize(300, heightForWidth(300)); }

void FactView::paintText(QPainter& p, const QString& text, qreal opacity) {
    if (text.isEmpty() || opacity <= 0) return;
    const QStringList shown = linesOf(text, width());
    QFontMetricsF fm(font());
    p.setOpacity(opacity);
    p.setPen(Theme::fact);
    p.setFont(font());
    qreal y = fm.ascent();
    for (const QString& line : shown) {
        p.drawText(QPointF(0, y), line);
        y += fm.lineSpacing();
    }
}

void FactView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    paintText(p, previous_, 1 - fade_);
    paintText(p, text_, fade_);
}

// --- menus

void popUpMenuBelow(QWidget* anchor, QMenu* menu) {
    menu->popup(anchor->mapToGlobal(QPoint(0, anchor->height() + 2)));
}

void styleMenu(QMenu* menu) {
    menu->setFont(Theme::font(13));
    menu->setToolTipsVisible(true);
}

}  // namespace kf::ui
