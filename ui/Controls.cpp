/*
 * Small painted Qt controls for the panel and windows: labels and captions, a progress bar,
 * buttons, text links, icon menu buttons, glyphs, dots, spinners, dividers, rich text blocks whose
 * links the keyboard can reach, and a line of changing text that crossfades, plus two menu
 * helpers. Every control looks up its colours from Theme by role while painting, so a change of
 * variant shows on the next repaint. Pressable is the base of the clickable ones: Enter clicks and
 * a focus ring is drawn only while it has focus. TextBlock makes one LinkArea child per link
 * fragment of its document; the areas share the block's focusedLink_ and emit the block's
 * linkActivated, while the block itself handles the pointer.
 */
#include "ui/Controls.h"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QKeyEvent>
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

#include "ui/Access.h"
#include "ui/Texts.h"
#include "ui/Theme.h"

namespace kf::ui {

namespace {

// Corner radius of both button styles; their focus rings use kCorner - 1 (ghost) and kCorner - 2
// (primary) so the ring follows the button's curve.
constexpr qreal kCorner = 7;     // buttons
// Pen width of the ghost outline; the ghost rectangle is inset by half of it so the whole stroke
// stays inside the widget.
constexpr qreal kOutline = 1.5;  // ghost buttons

// Spokes are numbered clockwise from the top (30 degrees each, starting at -90 with y pointing
// down), run from 45% to 90% of the radius, and are 22% of the radius thick but never under one
// pixel.
void paintSpinner(QPainter& p, const QRectF& box, const QColor& color, int phase) {
    // Twelve spokes, the brightest one moving round.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c = box.center();
    // Half the smaller side, so the wheel stays round in a box that is not square.
    const qreal r = std::min(box.width(), box.height()) / 2;
    for (int i = 0; i < 12; ++i) {
        QColor spoke = color;
        // Alpha runs from 0.25 to 1.0 by each spoke's distance behind the phase. At phase 0, spoke
        // 0 gets 0.25 and spoke 11 gets 1.0; at phase 1, spoke 0 is the brightest. Each tick
        // therefore moves the brightest spoke one step clockwise.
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

// --- Label

Label::Label(const QString& text, const QFont& font, Theme::Role color, QWidget* parent)
    : QLabel(text, parent), color_(color) {
    setTextFormat(Qt::PlainText);
    setFont(font);
    setWordWrap(true);
}

QSize Label::sizeHint() const {
    // QLabel's own hint for wrapping text is a narrow block; this one is
    // the text on one line.
    const QMargins m = contentsMargins();
    // The text's one-line advance plus the contents margins, twice the QLabel margin, and one
    // pixel for rounding.
    const int w = QFontMetrics(font()).horizontalAdvance(text()) + m.left() + m.right() + 2 * margin() + 1;
    // The height is whatever QLabel needs to show the text at that width.
    return {w, heightForWidth(w)};
}

bool Label::event(QEvent* e) {
    // Polish: now in its view, before it is first shown. StyleChange: the
    // view changed variant.
    if (e->type() == QEvent::Polish || e->type() == QEvent::StyleChange) applyColor();
    return QLabel::event(e);
}

void Label::applyColor() {
    const QColor c = Theme::color(this, color_);
    // Returns early when the colour is already right, so repeated polish and style events don't
    // set a new palette each time.
    if (palette().color(QPalette::WindowText) == c) return;
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, c);
    setPalette(pal);
}

// --- Caption

Caption::Caption(const QString& text, Theme::Role color, QWidget* parent)
    : Label(text.toUpper(), [] {
          QFont f = Theme::font(11.5, Theme::Weight::semibold);
          // Absolute letter spacing of half a pixel, added between the upper-case letters.
          f.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
          return f;
      }(), color, parent) {
    setAccessibleName(text);
}

// --- ProgressBar

ProgressBar::ProgressBar(QWidget* parent) : QWidget(parent), animation_(new QVariantAnimation(this)) {
    // Fixed at 7 pixels high; paintEvent rounds both ends with half the height (3.5).
    setFixedHeight(7);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    animation_->setDuration(300);
    animation_->setEasingCurve(QEasingCurve::InOutQuad);
    // The animation moves shown_, the value drawn, towards value_, the value last set.
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        shown_ = v.toDouble();
        update();
    });
}

void ProgressBar::setValue(double value) {
    // Exact comparison: a repeated report of the same value does nothing, not even restart the
    // animation.
    if (value == value_) return;
    // Starting from shown_ rather than the old value_ means a report that arrives mid-animation
    // continues from where the bar is drawn, with no jump.
    const double from = shown_;
    const int before = percent();
    value_ = value;
    // One event per whole percent, not one per report.
    if (percent() != before) {
        QAccessibleValueChangeEvent changed(this, percent());
        QAccessible::updateAccessibility(&changed);
    }
    animation_->stop();
    // A hidden bar jumps straight to the new value, so it never plays a stale animation when it is
    // shown.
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

void ProgressBar::setValueText(const QString& text) { valueText_ = text; }

// Without text set by setValueText, the reading is the percent followed by "%".
QString ProgressBar::valueText() const { return valueText_.isEmpty() ? QString::number(percent()) + "%" : valueText_; }

int ProgressBar::percent() const {
    // Complete, or at or above 1, always reads 100; at or below 0 reads 0; only values in between
    // go through Texts::percent.
    if (complete_ || value_ >= 1) return 100;
    return value_ <= 0 ? 0 : Texts::percent(value_);
}

qreal ProgressBar::fillWidth(qreal barWidth, double value) {
    // Above 1 fills the whole bar. For example, a 200-wide bar at 0.3 fills 60.
    qreal w = value > 1 ? barWidth : barWidth * value;
    // Never under 10, so 0 or a tiny value still shows a rounded stub: 200 wide at 0.02 gives 4,
    // raised to 10.
    return std::max<qreal>(w, 10);
}

void ProgressBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QRectF bar(0, 0, width(), height());
    const qreal r = bar.height() / 2;
    p.setBrush(Theme::color(this, Theme::track));
    p.drawRoundedRect(bar, r, r);
    p.setBrush(Theme::color(this, complete_ ? Theme::green : Theme::link));
    // Clamped to the bar so that on a bar narrower than 10 the minimum stub does not spill over.
    p.drawRoundedRect(QRectF(0, 0, std::min<qreal>(fillWidth(bar.width(), shown_), bar.width()), bar.height()), r, r);
    // The bar's extent, seen against the background as the fill is.
    p.setPen(QPen(Theme::color(this, Theme::outline), 1));
    p.setBrush(Qt::NoBrush);
    // Inset by half a pixel so the 1-pixel outline lands on whole pixels; drawn after the fill so
    // it sits on top of it.
    p.drawRoundedRect(bar.adjusted(0.5, 0.5, -0.5, -0.5), r - 0.5, r - 0.5);
}

// --- Pressable

Pressable::Pressable(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    // Tab focus only, so a click with the mouse does not leave a focus ring behind.
    setFocusPolicy(Qt::TabFocus);
}

void Pressable::keyPressEvent(QKeyEvent* e) {
    // Return or Enter without modifiers is consumed even while disabled, so it never reaches a
    // parent. Every other key, Space included, goes to QAbstractButton.
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && e->modifiers() == Qt::NoModifier) {
        if (isEnabled()) click();
        e->accept();
        return;
    }
    QAbstractButton::keyPressEvent(e);
}

void Pressable::drawFocusRing(QPainter& p, const QRectF& r, Theme::Role color, qreal radius) const {
    // Nothing is drawn without focus. The 1-pixel inset keeps the 2-pixel pen inside r.
    if (!hasFocus()) return;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Theme::color(this, color), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r.adjusted(1, 1, -1, -1), radius, radius);
    p.restore();
}

// --- Button

Button::Button(const QString& text, Style style, Theme::Role tint, QWidget* parent)
    : Pressable(parent), style_(style), tint_(tint) {
    setText(text);
    // A primary button stretches across its row; the other styles stay at their hint width.
    setSizePolicy(style == Style::primary ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QFont Button::labelFont() const {
    return Theme::font(style_ == Style::primary ? 14 : 13, Theme::Weight::semibold);
}

// While busy the button is disabled, so clicks do nothing, and its accessible name is the busy
// text. When no longer busy the name is cleared again. The spin timer is made once, on the first
// busy call, and reused after that.
void Button::setBusy(bool busy, const QString& busyText) {
    busy_ = busy;
    busyText_ = busyText;
    setEnabled(!busy);
    setAccessibleName(busy ? busyText : QString());
    if (busy && !spin_) {
        spin_ = new QTimer(this);
        spin_->setInterval(80);
        connect(spin_, &QTimer::timeout, this, [this] {
            ++phase_;
            update();
        });
    }
    if (spin_) busy ? spin_->start() : spin_->stop();
    // The size hint depends on the busy text, so the layout has to ask again.
    updateGeometry();
    update();
}

QSize Button::sizeHint() const {
    QFontMetricsF fm(labelFont());
    const qreal vertical = style_ == Style::primary ? 11 : 8;
    // While busy, 22 is added for the spinner (14) plus the gap (8) that paintEvent draws; 26 is
    // the side padding. For example, text 100 wide in a font 18 high gives 126 by 40 for primary
    // (11 above and below) and 126 by 34 for the other styles.
    const qreal textWidth = fm.horizontalAdvance(busy_ ? busyText_ : text()) + (busy_ ? 22 : 0);
    return QSize(int(std::ceil(textWidth + 26)), int(std::ceil(fm.height() + 2 * vertical)));
}

void Button::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(kOutline / 2, kOutline / 2, -kOutline / 2, -kOutline / 2);
    const bool pressed = isDown();
    QColor labelColor = Theme::color(this, Theme::onBlue);
    if (style_ == Style::ghost) {
        QColor outline = Theme::color(this, Theme::outline);
        // Pressing dims the outline to 60% rather than changing the fill, since ghost buttons have
        // none.
        outline.setAlphaF(pressed ? 0.6 : 1.0);
        p.setPen(QPen(outline, kOutline));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(r, kCorner, kCorner);
        labelColor = Theme::color(this, tint_);
        // The ring is inset by 1 inside drawFocusRing, so on the full rect it sits over the
        // outline itself.
        drawFocusRing(p, QRectF(rect()), Theme::link, kCorner - 1);
    } else {
        QColor fill = Theme::color(this, Theme::blue);
        fill.setAlphaF(pressed ? 0.85 : 1.0);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(QRectF(rect()), kCorner, kCorner);
        // On the fill, in the label's colour: seen wherever the button is.
        drawFocusRing(p, QRectF(rect()).adjusted(2, 2, -2, -2), Theme::onBlue, kCorner - 2);
    }
    p.setFont(labelFont());
    p.setPen(labelColor);
    // The spinner, gap and busy text are centred together as one group; the text is then drawn
    // left-aligned from just after the spinner.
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

TextLink::TextLink(const QString& text, Theme::Role color, qreal size, QWidget* parent)
    : Pressable(parent), color_(color), size_(size) {
    setText(text);
    setFont(Theme::font(size, Theme::Weight::semibold));
    // Maximum width: never wider than the one-line hint, but free to shrink and wrap, with the
    // height following through heightForWidth.
    QSizePolicy policy(QSizePolicy::Maximum, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAccessibleName(text);
    // With a menu, a click pops it up below the link. Without one, clicked is still emitted for
    // other connections to handle.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (menu_) popUpMenuBelow(this, menu_);
    });
}

void TextLink::setMenu(QMenu* menu) { menu_ = menu; }

QSize TextLink::sizeHint() const {
    QFontMetricsF fm(font());
    // A label of the same font with 2 of room on every side for the focus
    // ring; the dotted underline lies within the descent.
    return QSize(int(std::ceil(fm.horizontalAdvance(text()))) + 5, int(std::ceil(fm.height())) + 2);
}

QSize TextLink::minimumSizeHint() const {
    // The longest word: narrower than the whole text only where the row
    // has no more room, and then it wraps.
    QFontMetricsF fm(font());
    qreal longest = 0;
    // For example, for a three-word link the minimum is the widest of its words plus 5, unless the
    // whole text is already narrower than that.
    for (const QString& word : text().split(' ', Qt::SkipEmptyParts)) longest = std::max(longest, fm.horizontalAdvance(word));
    return QSize(std::min(sizeHint().width(), int(std::ceil(longest)) + 5), sizeHint().height());
}

QStringList TextLink::lines(int width) const {
    QFontMetricsF fm(font());
    // The same 5 of padding that the size hints add.
    const qreal room = width - 5;
    QStringList out;
    QString line;
    for (const QString& word : text().split(' ', Qt::SkipEmptyParts)) {
        const QString longer = line.isEmpty() ? word : line + ' ' + word;
        // The first word of a line is always taken even if it alone is too wide, so every line
        // holds at least one word and the loop always ends.
        if (line.isEmpty() || fm.horizontalAdvance(longer) <= room) {
            line = longer;
            continue;
        }
        out << line;
        line = word;
    }
    // Empty text still gives one empty line, so the link keeps the height of one line.
    if (!line.isEmpty() || out.isEmpty()) out << line;
    return out;
}

int TextLink::heightForWidth(int width) const {
    QFontMetricsF fm(font());
    // Lines times the font height, plus the 2 of padding the hints use.
    return int(std::ceil(fm.height() * lines(width).size())) + 2;
}

void TextLink::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QFontMetricsF fm(font());
    QColor c = Theme::color(this, color_);
    if (isDown()) c.setAlphaF(0.7);
    QPen dots(Theme::color(this, Theme::line), 1.2, Qt::CustomDashLine, Qt::RoundCap);
    // A near-zero dash with a round cap draws a dot, and 2.2 is the gap between dots.
    dots.setDashPattern({0.1, 2.2});
    p.setFont(font());
    qreal top = 0;
    for (const QString& line : lines(width())) {
        // A single word wider than the room is all that is ever cut.
        const QString shown = fm.elidedText(line, Qt::ElideRight, width() - 4);
        p.setPen(c);
        p.drawText(QPointF(2, top + fm.ascent() + 1), shown);
        p.setPen(dots);
        // The dotted underline goes 3.2 below the baseline but no lower than 0.4 past the line's
        // full height, so it stays inside its line.
        const qreal y = top + std::min(fm.ascent() + 3.2, fm.height() + 0.4);
        // The underline runs only under the text actually shown, elided or not.
        p.drawLine(QPointF(2.6, y), QPointF(2 + fm.horizontalAdvance(shown), y));
        top += fm.height();
    }
    // The rect is grown by half a pixel and drawFocusRing shrinks it by 1, leaving the ring half a
    // pixel inside the edge.
    drawFocusRing(p, QRectF(rect()).adjusted(-0.5, -0.5, 0.5, 0.5), Theme::link, 3);
}

// --- IconMenuButton

IconMenuButton::IconMenuButton(GlyphKind kind, Theme::Role color, qreal size, QMenu* menu, QWidget* parent)
    : Pressable(parent), kind_(kind), color_(color), size_(size * Theme::textScale()), menu_(menu) {
    // Without WA_Hover, underMouse changes would not repaint the hover background.
    setAttribute(Qt::WA_Hover);   // repaint as the pointer comes and goes
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (menu_) popUpMenuBelow(this, menu_);
    });
}

QSize IconMenuButton::sizeHint() const {
    // size_ is already multiplied by textScale. For example, size 16 at scale 1 gives ceil(20) + 8
    // = 28 on each side.
    const int s = int(std::ceil(size_ * 1.25)) + 8;
    return {s, s};
}

void IconMenuButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The background shows on hover (55% alpha) and is stronger while pressed (90%).
    if (isDown() || underMouse()) {
        QColor hover = Theme::color(this, Theme::line);
        hover.setAlphaF(isDown() ? 0.9 : 0.55);
        p.setPen(Qt::NoPen);
        p.setBrush(hover);
        p.drawRoundedRect(QRectF(rect()), 6, 6);
    }
    // The glyph box is 1.15 times the size, centred in the button.
    const qreal g = size_ * 1.15;
    paintGlyph(p, kind_, QRectF((width() - g) / 2, (height() - g) / 2, g, g), Theme::color(this, color_));
    drawFocusRing(p, QRectF(rect()), Theme::link, 6);
}

// --- Glyph

Glyph::Glyph(GlyphKind kind, Theme::Role color, qreal size, const QString& name, QWidget* parent)
    : QWidget(parent), kind_(kind), color_(color), size_(size * Theme::textScale()) {
    // The size is fixed from the hint once, at construction; a later change to textScale does not
    // resize it.
    setFixedSize(sizeHint());
    Access::describe(this, QAccessible::Graphic, name);
}

QSize Glyph::sizeHint() const {
    const int s = int(std::ceil(size_));
    return {s, s};
}

void Glyph::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintGlyph(p, kind_, QRectF(rect()), Theme::color(this, color_));
}

// --- Dot

Dot::Dot(Theme::Role color, qreal diameter, const QString& label, QWidget* parent)
    : QWidget(parent), color_(color), diameter_(diameter * Theme::textScale()), label_(label) {
    setFixedSize(sizeHint());
    // Without a label it is decoration, which screen readers pass over.
    Access::describe(this, label.isEmpty() ? QAccessible::Graphic : QAccessible::StaticText, label);
}

QSize Dot::sizeHint() const {
    const int s = int(std::ceil(diameter_));
    return {s, s};
}

void Dot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Theme::color(this, color_));
    // The circle uses diameter_, not the widget rect, though the two match because of the fixed
    // size.
    p.drawEllipse(QRectF(0, 0, diameter_, diameter_));
    if (!label_.isEmpty()) {
        p.setPen(Theme::color(this, Theme::onBlue));
        p.setFont(Theme::font(11, Theme::Weight::bold));
        p.drawText(QRectF(0, 0, diameter_, diameter_), Qt::AlignCenter, label_);
    }
}

// --- Spinner

Spinner::Spinner(qreal size, Theme::Role color, QWidget* parent)
    : QWidget(parent), size_(size * Theme::textScale()), color_(color), timer_(new QTimer(this)) {
    setFixedSize(sizeHint());
    Access::describe(this, QAccessible::Animation, "Busy");
    // 80 ms per step, the same as Button: a full turn of the 12 spokes takes about a second.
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
    paintSpinner(p, QRectF(rect()), Theme::color(this, color_), phase_);
}

// The timer runs only while the spinner is shown, so hidden spinners do not repaint.
void Spinner::showEvent(QShowEvent*) { timer_->start(); }
void Spinner::hideEvent(QHideEvent*) { timer_->stop(); }

// --- Divider

Divider::Divider(Qt::Orientation orientation, QWidget* parent) : QWidget(parent) {
    if (orientation == Qt::Horizontal) {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    } else {
        setFixedWidth(1);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    }
    Access::describe(this, QAccessible::Separator);
}

// The orientation is read back from the fixed width that the constructor set for a vertical
// divider.
QSize Divider::sizeHint() const { return maximumWidth() == 1 ? QSize(1, 10) : QSize(10, 1); }

void Divider::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Theme::color(this, Theme::line));
}

// --- LinkArea

LinkArea::LinkArea(TextBlock* block, int index) : QWidget(block), block_(block), index_(index) {
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    // The block keeps handling the pointer (its links may wrap across lines).
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void LinkArea::activate() {
    const QStringList links = block_->links();
    // The link is read again from the block, and an index beyond the current list emits nothing.
    if (index_ < links.size()) emit block_->linkActivated(links[index_]);
}

void LinkArea::keyPressEvent(QKeyEvent* e) {
    const bool enter = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
    // Enter, Return and Space without modifiers open the link; anything else goes to QWidget.
    if ((enter || e->key() == Qt::Key_Space) && e->modifiers() == Qt::NoModifier) {
        e->accept();
        activate();
        return;
    }
    QWidget::keyPressEvent(e);
}

void LinkArea::focusInEvent(QFocusEvent* e) {
    // Focus tells the block which link to ring in paintEvent.
    block_->focusedLink_ = index_;
    block_->update();
    QWidget::focusInEvent(e);
}

void LinkArea::focusOutEvent(QFocusEvent* e) {
    // Only clears the index if it is still this area's, so it never removes another link's ring.
    if (block_->focusedLink_ == index_) block_->focusedLink_ = -1;
    block_->update();
    QWidget::focusOutEvent(e);
}

// --- TextBlock

TextBlock::TextBlock(const QString& html, const QFont& font, Theme::Role color, qreal lineSpacing, QWidget* parent)
    : QWidget(parent), color_(color), lineSpacing_(lineSpacing) {
    // No margin, so document coordinates equal widget coordinates, which linkRects and anchorAt
    // rely on.
    doc_.setDocumentMargin(0);
    doc_.setDefaultFont(font);
    QTextOption option;
    // Words longer than the width break anywhere instead of overflowing.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    doc_.setDefaultTextOption(option);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // Tracking makes mouseMoveEvent arrive without a button held, so the cursor can change over
    // links.
    setMouseTracking(true);
    setHtml(html);
}

void TextBlock::setHtml(const QString& html) {
    doc_.setHtml(html);
    // The new HTML has lost the earlier formatting, so applyFormat must run again even for the
    // same variant.
    formatted_.reset();
    applyFormat();
    // The old areas are deleted before new ones are made, and focusedLink_ is reset since its
    // index no longer means anything.
    qDeleteAll(linkAreas_);
    linkAreas_.clear();
    focusedLink_ = -1;
    // One area per anchor fragment in document order, so an area's index matches the same position
    // in links(), linkTexts() and linkRects().
    for (int i = 0; i < links().size(); ++i) {
        auto* area = new LinkArea(this, i);
        // Read as words: a link kept on one line by no-break spaces.
        area->setAccessibleName(linkTexts()[i].trimmed().replace(QChar(0x00A0), ' '));
        linkAreas_ << area;
    }
    placeLinks();
    updateGeometry();
    update();
    // The accessible name only changes for screen readers while the block is on screen.
    if (isVisible()) {
        QAccessibleEvent changed(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&changed);
    }
}

void TextBlock::applyFormat() {
    const Theme::Variant variant = Theme::variantOf(this);
    // Formatting runs once per variant; paintEvent calls this every time, so a variant change
    // recolours the links on the next paint.
    if (formatted_ == variant) return;
    formatted_ = variant;
    QTextCursor cursor(&doc_);
    // A positive lineSpacing_ sets that many pixels between lines (LineDistanceHeight); zero or
    // less keeps the document's default.
    if (lineSpacing_ > 0) {
        cursor.select(QTextCursor::Document);
        QTextBlockFormat format;
        format.setLineHeight(lineSpacing_, QTextBlockFormat::LineDistanceHeight);
        cursor.mergeBlockFormat(format);
    }
    // Links in the link colour of the view's variant, without the
    // underline the HTML importer gives them.
    const QColor link = Theme::palette(variant)[Theme::link];
    for (QTextBlock b = doc_.begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            if (!f.charFormat().isAnchor()) continue;
            QTextCursor c(&doc_);
            c.setPosition(f.position());
            c.setPosition(f.position() + f.length(), QTextCursor::KeepAnchor);
            QTextCharFormat format;
            format.setForeground(link);
            format.setFontUnderline(false);
            // The merge keeps the anchor and its href and changes only the colour and underline.
            c.mergeCharFormat(format);
        }
}

QStringList TextBlock::links() const {
    QStringList out;
    for (QTextBlock b = doc_.begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isAnchor()) out << it.fragment().charFormat().anchorHref();
    return out;
}

QStringList TextBlock::linkTexts() const {
    QStringList out;
    for (QTextBlock b = doc_.begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isAnchor()) out << it.fragment().text();
    return out;
}

QList<QRectF> TextBlock::linkRects(int index) const {
    QList<QRectF> out;
    int i = 0;
    for (QTextBlock b = doc_.begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            // The short-circuit means i counts only anchor fragments, matching the indexes from
            // links().
            if (!f.charFormat().isAnchor() || i++ != index) continue;
            const QTextLayout* layout = b.layout();
            // The block's origin places line positions in document, and so widget, coordinates;
            // callers set the text width first so this layout is current.
            const QPointF origin = doc_.documentLayout()->blockBoundingRect(b).topLeft();
            int from = f.position() - b.position();
            const int to = from + f.length();
            // The link's leading space is not part of what it shows.
            while (from < to && b.text().at(from).isSpace()) ++from;
            for (int l = 0; l < layout->lineCount(); ++l) {
                const QTextLine line = layout->lineAt(l);
                const int start = std::max(from, line.textStart());
                const int end = std::min(to, line.textStart() + line.textLength());
                if (start >= end) continue;
                // min and abs keep the rect right when x2 is left of x1, as in right-to-left text.
                const qreal x1 = line.cursorToX(start), x2 = line.cursorToX(end);
                // One rect per laid-out line the link touches, grown by 1.5 sideways and 1
                // vertically to leave room for the ring.
                out << QRectF(origin.x() + std::min(x1, x2), origin.y() + line.y(), std::abs(x2 - x1), line.height())
                           .adjusted(-1.5, -1, 1.5, 1);
            }
        }
    return out;
}

void TextBlock::placeLinks() {
    if (linkAreas_.isEmpty()) return;
    // Const methods such as heightForWidth leave doc_ at other widths, so each user sets the width
    // it needs first.
    doc_.setTextWidth(width());
    for (LinkArea* area : linkAreas_) {
        QRectF all;
        for (const QRectF& r : linkRects(area->index())) all |= r;
        // A link that wraps gets the bounding box of all its lines, clipped to the block.
        area->setGeometry(all.toAlignedRect().intersected(rect()));
    }
}

int TextBlock::heightForWidth(int width) const {
    doc_.setTextWidth(width);
    // One extra pixel when there are links, for the bottom of a focus ring on the last line.
    return int(std::ceil(doc_.size().height())) + (linkAreas_.isEmpty() ? 0 : 1);   // room for the ring's foot
}

QSize TextBlock::sizeHint() const {
    // A text width of -1 turns off wrapping, so idealWidth is the one-line width. For example,
    // text 420 wide gives a hint 300 wide with its wrapped height.
    doc_.setTextWidth(-1);
    const int ideal = int(std::ceil(doc_.idealWidth()));
    const int w = std::min(ideal, 300);
    return QSize(w, heightForWidth(w));
}

// As narrow as 40, with the height for the current width, or for 300 before the block has a width.
QSize TextBlock::minimumSizeHint() const { return QSize(40, heightForWidth(width() > 0 ? width() : 300)); }

void TextBlock::resizeEvent(QResizeEvent*) {
    doc_.setTextWidth(width());
    placeLinks();
}

bool TextBlock::event(QEvent* e) {
    // A style change repaints, and paintEvent's applyFormat then picks up the new variant.
    if (e->type() == QEvent::StyleChange) update();
    return QWidget::event(e);
}

void TextBlock::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    applyFormat();
    doc_.setTextWidth(width());
    QAbstractTextDocumentLayout::PaintContext ctx;
    // Plain text takes the role colour from the palette; links already have a link foreground from
    // applyFormat.
    ctx.palette.setColor(QPalette::Text, Theme::color(this, color_));
    ctx.palette.setColor(QPalette::Link, Theme::color(this, Theme::link));
    doc_.documentLayout()->draw(&p, ctx);
    if (focusedLink_ >= 0) {
        p.setPen(QPen(Theme::color(this, Theme::link), 2));
        p.setBrush(Qt::NoBrush);
        // The ring is drawn around each line of the focused link separately, not around their
        // bounding box.
        for (const QRectF& r : linkRects(focusedLink_)) p.drawRoundedRect(r.adjusted(0, 0, 0, 0), 3, 3);
    }
}

QString TextBlock::anchorAt(const QPoint& pos) const {
    // Hit testing needs the layout at the widget's own width.
    doc_.setTextWidth(width());
    return doc_.documentLayout()->anchorAt(pos);
}

void TextBlock::mouseMoveEvent(QMouseEvent* e) {
    setCursor(anchorAt(e->position().toPoint()).isEmpty() ? Qt::ArrowCursor : Qt::PointingHandCursor);
}

// The anchor under the press is recorded so that release can compare against it.
void TextBlock::mousePressEvent(QMouseEvent* e) { pressedAnchor_ = anchorAt(e->position().toPoint()); }

void TextBlock::mouseReleaseEvent(QMouseEvent* e) {
    const QString anchor = anchorAt(e->position().toPoint());
    // Emits only when press and release land on the same link; dragging off, or onto another link,
    // opens nothing.
    if (!anchor.isEmpty() && anchor == pressedAnchor_) emit linkActivated(anchor);
    pressedAnchor_.clear();
}

// --- FactView

FactView::FactView(QWidget* parent) : QWidget(parent), animation_(new QVariantAnimation(this)) {
    setFont(Theme::font(13.5, Theme::Weight::regular, true));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // A 450 ms crossfade, driven from fade_ 0 to 1.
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
    // The old text is kept so it can fade out while the new one fades in.
    previous_ = text_;
    text_ = text;
    // The insight changes on its own every few seconds: a screen reader
    // hears of it as the name of a text that is on screen, never while
    // it is hidden.
    if (isVisible()) {
        QAccessibleEvent changed(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&changed);
    }
    animation_->stop();
    // The crossfade plays only when visible and there was text before; otherwise the new text
    // shows at once at full strength.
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
    // Empty text or no width gives no lines; heightForWidth then falls back to kMinHeight.
    if (text.isEmpty() || width <= 0) return out;
    QTextLayout layout(text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QList<QTextLine> all;
    // Each line gets the full width; createLine returns an invalid line once the text runs out.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        all << line;
    }
    layout.endLayout();
    for (int i = 0; i < all.size() && i < kMaxLines; ++i) {
        const QTextLine& line = all[i];
        // Only when more lines exist than kMaxLines: the last shown line holds all the remaining
        // text, elided to the width.
        if (i == kMaxLines - 1 && all.size() > kMaxLines) {
            // simplified joins the rest, newlines included, into one run of words before eliding.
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
    // For example, 3 lines at a line spacing of 18 give 54, never less than kMinHeight.
    return std::max(kMinHeight, int(std::ceil(lines(width).size() * lineHeight)));
}

QSize FactView::sizeHint() const { return QSize(300, heightForWidth(300)); }

void FactView::paintText(QPainter& p, const QString& text, qreal opacity) {
    if (text.isEmpty() || opacity <= 0) return;
    // The old text is laid out again at the current width too, so both texts wrap alike during the
    // fade.
    const QStringList shown = linesOf(text, width());
    QFontMetricsF fm(font());
    p.setOpacity(opacity);
    p.setPen(Theme::color(this, Theme::fact));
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
    // The old text fades out as the new fades in; at fade_ 1 the old one has opacity 0 and
    // paintText skips it.
    paintText(p, previous_, 1 - fade_);
    paintText(p, text_, fade_);
}

// --- menus

void popUpMenuBelow(QWidget* anchor, QMenu* menu) {
    // The menu opens 2 pixels below the anchor's bottom-left corner, in screen coordinates.
    menu->popup(anchor->mapToGlobal(QPoint(0, anchor->height() + 2)));
}

void styleMenu(QMenu* menu) {
    menu->setFont(Theme::font(13));
    // Tooltips on menu actions show only when this is switched on.
    menu->setToolTipsVisible(true);
}

}  // namespace kf::ui
