#include "ui/ReviewWindow.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QVBoxLayout>

#include "ui/Access.h"
#include "ui/Controls.h"
#include "ui/Texts.h"
#include "ui/Theme.h"

namespace kf::ui {

ReviewWindow::ReviewWindow(ViewContext context, QWidget* parent) : QWidget(parent), ctx_(std::move(context)) {
    Access::install();
    Theme::setVariant(this, ctx_.theme);
    setWindowTitle("Keelfold \u2014 Profile");
    Access::describe(this, QAccessible::Window);   // a window among the application's, by its title
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    resize(kDefaultWidth, kDefaultHeight);
    setFont(Theme::font(13));

    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(0);

    editor_ = new QPlainTextEdit;
    editor_->setFrameShape(QFrame::NoFrame);
    editor_->setFont(Theme::monoFont(13));
    editor_->document()->setDocumentMargin(14);
    editor_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Tab moves on to the buttons: a profile has no use for tab characters,
    // and one typed by accident would be saved and published.
    editor_->setTabChangesFocus(true);
    editor_->setAccessibleName("Profile text");
    applyTheme();
    l->addWidget(editor_, 1);
    l->addWidget(new Divider);

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(12, 12, 12, 12);
    bar->setSpacing(8);
    // Tab goes through the editor and these buttons in the order they are
    // made; Enter and Space press a button, Escape closes the window.
    auto* copyButton = new Button("Copy", Button::Style::ghost, Theme::link);
    copyButton->setToolTip("Copy the profile as standing instructions for a chat assistant");
    copyButton->setAccessibleDescription("Copy the profile as standing instructions for a chat assistant");
    auto* deleteButton = new Button("Delete profile", Button::Style::ghost, Theme::danger);
    auto* doneButton = new Button("Done", Button::Style::small);
    bar->addWidget(copyButton);
    bar->addWidget(deleteButton);
    bar->addStretch(1);
    bar->addWidget(doneButton);
    l->addLayout(bar);

    connect(copyButton, &QAbstractButton::clicked, this, [this] { copy(); });
    connect(deleteButton, &QAbstractButton::clicked, this, [this] { deleteProfile(); });
    connect(doneButton, &QAbstractButton::clicked, this, [this] { done(); });
    connect(editor_, &QPlainTextEdit::textChanged, this, [this] { edited(); });

    observer_ = ctx_.model.observe([this] { refresh(); });
    refresh();
    // Controls added later take their Tab stop from where they sit in the
    // window, not from when they were made; call again after adding some.
    Access::orderTabs(this);
}

ReviewWindow::~ReviewWindow() { ctx_.model.unobserve(observer_); }

void ReviewWindow::applyTheme() {
    QPalette pal = editor_->palette();
    pal.setColor(QPalette::Base, Theme::color(this, Theme::card));
    pal.setColor(QPalette::Text, Theme::color(this, Theme::ink));
    QColor selection = Theme::color(this, Theme::link);
    selection.setAlpha(70);
    pal.setColor(QPalette::Highlight, selection);
    pal.setColor(QPalette::HighlightedText, Theme::color(this, Theme::ink));
    editor_->setPalette(pal);
    // The handle is a control: drawn in the outline colour, seen on the card.
    editor_->verticalScrollBar()->setStyleSheet(
        "QScrollBar:vertical { background: transparent; width: 10px; margin: 4px 3px 4px 0; }"
        "QScrollBar::handle:vertical { background: " + Theme::colorName(Theme::color(this, Theme::outline)) +
        "; border-radius: 3px; min-height: 28px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }");
}

void ReviewWindow::fitTo(const QRect& available) {
    // Room for the window manager's frame around the content.
    constexpr int kFrameWidth = 16, kFrameHeight = 48;
    const int w = std::max(200, available.width() - kFrameWidth), h = std::max(200, available.height() - kFrameHeight);
    setMinimumSize(std::min(kMinimumWidth, w), std::min(kMinimumHeight, h));
    resize(std::min(width(), w), std::min(height(), h));
}

bool ReviewWindow::event(QEvent* e) {
    if (e->type() == QEvent::StyleChange && editor_) applyTheme();
    return QWidget::event(e);
}

void ReviewWindow::keyPressEvent(QKeyEvent* e) {
    if (e->matches(QKeySequence::Cancel)) {
        close();
        return;
    }
    QWidget::keyPressEvent(e);
}

void ReviewWindow::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    if (!focusWidget()) editor_->setFocus(Qt::OtherFocusReason);
}

bool ReviewWindow::editingPending(const AppState& s) {
    return s.stage.is(Stage::Kind::updatePending) && s.pendingProfile.has_value();
}

void ReviewWindow::refresh() {
    const AppState& s = ctx_.model.state();
    editor_->setAccessibleDescription(editingPending(s) ? "The updated profile, waiting for your approval" : QString());
    const QString text = QString::fromStdString(editingPending(s) ? *s.pendingProfile : s.profile);
    // Only a change from elsewhere replaces the text: the user's own edit
    // comes back here unchanged and must keep the cursor where it is.
    if (editor_->toPlainText() == text) return;
    updating_ = true;
    editor_->setPlainText(text);
    updating_ = false;
}

void ReviewWindow::edited() {
    if (updating_) return;
    const std::string text = editor_->toPlainText().toStdString();
    if (editingPending(ctx_.model.state()))
        ctx_.actions.editPendingProfile(text);
    else
        ctx_.actions.editProfile(text);
}

void ReviewWindow::done() {
    const AppState& s = ctx_.model.state();
    if (s.stage.is(Stage::Kind::live) && s.mode == UpdateMode::automatic) ctx_.actions.saveProfileEdits();
    close();
}

void ReviewWindow::copy() {
    ctx_.actions.copyInjectionBlock();
    Access::announce(this, "Copied");
}

void ReviewWindow::deleteProfile() {
    if (!ctx_.shell.confirm(Texts::deleteQuestion(ctx_.model.state().publishedURL.has_value()))) return;
    ctx_.actions.deleteProfile();
    close();
}

void ReviewWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Theme::color(this, Theme::cream));
}

}  // namespace kf::ui
