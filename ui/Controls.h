#pragma once
// The small reusable pieces every view is built from: labels and captions,
// capsule progress bar, the three button styles, text links, glyphs, a
// spinner, wrapping rich text and the rotating fact. Colours are theme
// roles, drawn in the variant of the view they are in; every control that
// acts takes keyboard focus, shows a ring when it has it, and acts on Enter
// and Space alike.

#include <QAbstractButton>
#include <QLabel>
#include <QTextDocument>
#include <QWidget>
#include <optional>

#include "ui/Glyphs.h"
#include "ui/Theme.h"

class QMenu;
class QTimer;
class QVariantAnimation;

namespace kf::ui {

// Plain text in a theme colour. It asks for one line, and wraps at word
// boundaries when it gets less (large text in the fixed-width panel).
class Label : public QLabel {
public:
    Label(const QString& text, const QFont& font, Theme::Role color, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    bool event(QEvent* e) override;

private:
    void applyColor();
    Theme::Role color_;
};

// Upper-case text, 11.5 semibold with 0.5 of letter spacing. Screen readers
// get the text as written.
class Caption : public Label {
public:
    Caption(const QString& text, Theme::Role color, QWidget* parent = nullptr);
};

// A 7-high capsule: the track, and a fill from the leading edge that eases
// to a new value over 0.3 s.
class ProgressBar : public QWidget {
public:
    explicit ProgressBar(QWidget* parent = nullptr);
    void setValue(double value);   // animated when the bar is on screen
    void setComplete(bool complete);
    // What a screen reader says for the value ("28% · ~2 min"); the whole
    // percentage when none is given.
    void setValueText(const QString& text);
    QString valueText() const;
    int percent() const;
    // The fill's width in a bar `barWidth` wide: the value's share, never
    // more than the bar, never less than a 10-wide stub.
    static qreal fillWidth(qreal barWidth, double value);

    QSize sizeHint() const override { return {120, 7}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    double value_ = 0;
    double shown_ = 0;
    bool complete_ = false;
    QString valueText_;
    QVariantAnimation* animation_ = nullptr;
};

// The base of every control that acts: Enter and Return press it as Space
// does, and it draws its focus ring with drawFocusRing.
class Pressable : public QAbstractButton {
public:
    explicit Pressable(QWidget* parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent* e) override;
    // A 2-wide ring inside `r` in `color` (the link blue on the background,
    // the text colour on a filled button), when the control has focus.
    void drawFocusRing(QPainter& p, const QRectF& r, Theme::Role color, qreal radius) const;
};

// A button dressed in one of the three styles. A primary button takes the
// whole width offered to it; the others keep their natural width.
class Button : public Pressable {
public:
    enum class Style { primary, small, ghost };
    Button(const QString& text, Style style, Theme::Role tint = Theme::link, QWidget* parent = nullptr);
    // While busy the label is a spinner and `busyText`, and the button cannot be pressed.
    void setBusy(bool busy, const QString& busyText = {});
    bool busy() const { return busy_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QFont labelFont() const;
    Style style_;
    Theme::Role tint_;
    bool busy_ = false;
    QString busyText_;
    QTimer* spin_ = nullptr;
    int phase_ = 0;
};

// A plain text button, semibold, with a dotted underline in the line colour.
// With a menu, a click opens the menu under it.
class TextLink : public Pressable {
public:
    TextLink(const QString& text, Theme::Role color, qreal size = 12, QWidget* parent = nullptr);
    void setMenu(QMenu* menu);   // not owned
    QMenu* menu() const { return menu_; }
    QSize sizeHint() const override;
    // Narrower than its text only where the text is longer than the room:
    // then it wraps at its spaces (large text), never cut.
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    // The lines the text takes in `width`.
    QStringList lines(int width) const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Theme::Role color_;
    qreal size_;
    QMenu* menu_ = nullptr;
};

// A borderless icon button that opens a menu (the header's settings).
class IconMenuButton : public Pressable {
public:
    IconMenuButton(GlyphKind kind, Theme::Role color, qreal size, QMenu* menu, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    GlyphKind kind_;
    Theme::Role color_;
    qreal size_;
    QMenu* menu_;
};

// One glyph at a fixed size (grown with the desktop's text size).
class Glyph : public QWidget {
public:
    // Decoration unless `name` is given (then a screen reader reads it).
    Glyph(GlyphKind kind, Theme::Role color, qreal size, const QString& name = {}, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    GlyphKind kind_;
    Theme::Role color_;
    qreal size_;
};

// A filled circle, optionally with a number in it (the steps' numbers).
class Dot : public QWidget {
public:
    Dot(Theme::Role color, qreal diameter, const QString& label = {}, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Theme::Role color_;
    qreal diameter_;
    QString label_;
};

// A small indeterminate spinner.
class Spinner : public QWidget {
public:
    Spinner(qreal size, Theme::Role color, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    qreal size_;
    Theme::Role color_;
    QTimer* timer_;
    int phase_ = 0;
};

// A one-point rule in the line colour, across (or, vertical, down) the
// room it is given.
class Divider : public QWidget {
public:
    explicit Divider(QWidget* parent = nullptr) : Divider(Qt::Horizontal, parent) {}
    explicit Divider(Qt::Orientation orientation, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
};

class TextBlock;

// The keyboard's way into a link of a text block: a control over the
// link's text that takes focus (the block draws the ring), is pressed with
// Enter or Space, and is a link to screen readers.
class LinkArea : public QWidget {
public:
    LinkArea(TextBlock* block, int index);
    int index() const { return index_; }
    void activate();

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;

private:
    TextBlock* block_;
    int index_;
};

// Rich text that wraps within whatever width it is given (at word
// boundaries, or anywhere for a long path), with extra line spacing, never
// cut off. Its links are drawn in the link colour and reported, not
// followed; each can be reached with Tab. Screen readers read the whole
// text.
class TextBlock : public QWidget {
    Q_OBJECT
public:
    TextBlock(const QString& html, const QFont& font, Theme::Role color, qreal lineSpacing = 0,
              QWidget* parent = nullptr);
    void setHtml(const QString& html);
    QString plainText() const { return doc_.toPlainText(); }
    // The links in the text, in order, and the text each one shows.
    QStringList links() const;
    QStringList linkTexts() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void linkActivated(const QString& href);

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    bool event(QEvent* e) override;

private:
    friend class LinkArea;
    void applyFormat();
    void placeLinks();
    // Where link `index` is drawn (one rectangle per line it spans).
    QList<QRectF> linkRects(int index) const;
    QString anchorAt(const QPoint& pos) const;
    mutable QTextDocument doc_;
    Theme::Role color_;
    qreal lineSpacing_;
    QString pressedAnchor_;
    QList<LinkArea*> linkAreas_;
    int focusedLink_ = -1;
    std::optional<Theme::Variant> formatted_;   // the variant the link colours were set for
};

// The insight shown while building: italic, at most three lines (a longer
// one ends in an ellipsis), at least 34 high; a new text fades in over the
// old one. Screen readers hear of each new insight (a name change).
class FactView : public QWidget {
public:
    explicit FactView(QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const { return text_; }
    static constexpr int kMaxLines = 3;
    static constexpr int kMinHeight = 34;
    // The lines drawn at `width`, the last one elided when the text needs more.
    QStringList lines(qreal width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QStringList linesOf(const QString& text, qreal width) const;
    void paintText(QPainter& p, const QString& text, qreal opacity);
    QString text_;
    QString previous_;
    qreal fade_ = 1;   // 0: previous text shown, 1: new text shown
    QVariantAnimation* animation_;
};

// Opens `menu` under `anchor`, aligned to its leading edge.
void popUpMenuBelow(QWidget* anchor, QMenu* menu);

// The fonts shared by the menus of the panel; their colours are the
// desktop's.
void styleMenu(QMenu* menu);

}  // namespace kf::ui
