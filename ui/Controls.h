#pragma once
// The small reusable pieces every view is built from: caption, capsule
// progress bar, the three button styles, text links, glyphs, a spinner,
// wrapping rich text and the rotating fact.

#include <QAbstractButton>
#include <QLabel>
#include <QTextDocument>
#include <QWidget>

#include "ui/Glyphs.h"

class QMenu;
class QTimer;
class QVariantAnimation;

namespace kf::ui {

// Upper-case text, 11.5 semibold with 0.5 of letter spacing.
class Caption : public QLabel {
public:
    Caption(const QString& text, const QColor& color, QWidget* parent = nullptr);
};

// A 7-high capsule: the track, and a fill from the leading edge that eases
// to a new value over 0.3 s.
class ProgressBar : public QWidget {
public:
    explicit ProgressBar(QWidget* parent = nullptr);
    void setValue(double value);   // animated when the bar is on screen
    void setComplete(bool complete);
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
    QVariantAnimation* animation_ = nullptr;
};

// A button dressed in one of the three styles. A primary button takes the
// whole width offered to it; the others keep their natural width.
class Button : public QAbstractButton {
public:
    enum class Style { primary, small, ghost };
    Button(const QString& text, Style style, const QColor& tint = {}, QWidget* parent = nullptr);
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
    QColor tint_;
    bool busy_ = false;
    QString busyText_;
    QTimer* spin_ = nullptr;
    int phase_ = 0;
};

// A plain text button, semibold, with a dotted underline in the line colour.
// With a menu, a click opens the menu under it.
class TextLink : public QAbstractButton {
public:
    TextLink(const QString& text, const QColor& color, qreal size = 12, QWidget* parent = nullptr);
    void setMenu(QMenu* menu);   // not owned
    QMenu* menu() const { return menu_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor color_;
    qreal size_;
    QMenu* menu_ = nullptr;
};

// A borderless icon button that opens a menu (the header's settings).
class IconMenuButton : public QAbstractButton {
public:
    IconMenuButton(GlyphKind kind, const QColor& color, qreal size, QMenu* menu, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    GlyphKind kind_;
    QColor color_;
    qreal size_;
    QMenu* menu_;
};

// One glyph at a fixed size.
class Glyph : public QWidget {
public:
    Glyph(GlyphKind kind, const QColor& color, qreal size, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    GlyphKind kind_;
    QColor color_;
    qreal size_;
};

// A filled circle, optionally with a number in it (the steps' numbers).
class Dot : public QWidget {
public:
    Dot(const QColor& color, qreal diameter, const QString& label = {}, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor color_;
    qreal diameter_;
    QString label_;
};

// A small indeterminate spinner.
class Spinner : public QWidget {
public:
    Spinner(qreal size, const QColor& color, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    qreal size_;
    QColor color_;
    QTimer* timer_;
    int phase_ = 0;
};

// A one-point rule in the line colour.
class Divider : public QWidget {
public:
    explicit Divider(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {10, 1}; }

protected:
    void paintEvent(QPaintEvent*) override;
};

// Rich text that wraps within whatever width it is given (at word
// boundaries, or anywhere for a long path), with extra line spacing, never
// cut off. Links are reported, not followed.
class TextBlock : public QWidget {
    Q_OBJECT
public:
    TextBlock(const QString& html, const QFont& font, const QColor& color, qreal lineSpacing = 0,
              QWidget* parent = nullptr);
    void setHtml(const QString& html);
    QString plainText() const { return doc_.toPlainText(); }
    // The links in the text, in order.
    QStringList links() const;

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

private:
    void applyFormat();
    QString anchorAt(const QPoint& pos) const;
    mutable QTextDocument doc_;
    QColor color_;
    qreal lineSpacing_;
    QString pressedAnchor_;
};

// The insight shown while building: italic, at most three lines (a longer
// one ends in an ellipsis), at least 34 high; a new text fades in over the
// old one.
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

// The fonts, colours and cursors shared by the menus of the panel.
void styleMenu(QMenu* menu);

}  // namespace kf::ui
