#include "ui/ReviewWindow.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>

#include "app/Claims.h"
#include "ui/Access.h"
#include "ui/Controls.h"
#include "ui/Layouts.h"
#include "ui/Texts.h"
#include "ui/Theme.h"

namespace kf::ui {

namespace {

using Theme::Weight;

using Layouts::column;
using Layouts::esc;
using Layouts::holding;
using Layouts::q;
using Layouts::row;

constexpr int kCopiedMs = 1600;        // "Copied" stays this long on the button
constexpr std::size_t kListedDrops = 6;   // sentences of the dropped list shown by name

// Shows at once what was added to `section` since `before` (its children
// then, which are on their way out): a child added to a shown widget is
// otherwise shown only on the next turn of the event loop.
void showNew(QWidget* section, const QList<QWidget*>& before) {
    for (QWidget* w : section->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (!before.contains(w)) w->show();
}

// The editor's position of every byte offset of `text` (its UTF-8 form):
// Claims count bytes, the editor counts UTF-16 units.
std::vector<int> positionsOf(const std::string& text) {
    std::vector<int> at(text.size() + 1, 0);
    int pos = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        at[i] = pos;
        if ((c & 0xC0) == 0x80) continue;   // inside a character
        pos += c >= 0xF0 ? 2 : 1;           // beyond the first plane: a surrogate pair
    }
    at[text.size()] = pos;
    return at;
}

// A message behind a claim: who and when, then what was said; the user's
// own lines carry a bar in the link colour and "You" in it.
class MessageView : public QWidget {
public:
    explicit MessageView(const SourceMessage& m) : own_(m.fromMe) {
        auto* l = column(this, 2);
        l->setContentsMargins(10, 1, 0, 1);
        auto* head = row(0);
        auto* who = new Label(m.fromMe ? QString("You") : q(m.sender.empty() ? "Them" : m.sender),
                              Theme::font(11.5, Weight::semibold), m.fromMe ? Theme::link : Theme::ink);
        head->addWidget(who);
        const QString day = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(m.date)).toString("d MMM yyyy");
        head->addWidget(new Label(" \u00b7 " + day, Theme::font(11.5), Theme::muted));
        head->addStretch(1);
        l->addLayout(head);
        l->addWidget(new TextBlock(esc(m.text), Theme::font(12.5), Theme::ink, 1.5));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::color(this, own_ ? Theme::link : Theme::outline));
        p.drawRoundedRect(QRectF(0, 1, own_ ? 3 : 2, height() - 2), 1, 1);
    }

private:
    bool own_;
};

}  // namespace

// The panel beside the text. It takes focus like any control (and shows a
// ring); while it has it, Up and Down move between the sentences and
// Delete removes the selected one. It never takes the keyboard from the
// editor on its own.
class ReviewWindow::SourcesPane : public QScrollArea {
public:
    explicit SourcesPane(ReviewWindow* window) : window_(window) {
        setFrameShape(QFrame::NoFrame);
        setWidgetResizable(true);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setFocusPolicy(Qt::StrongFocus);
        setViewportMargins(3, 3, 3, 3);   // room for the focus ring
        viewport()->setAutoFillBackground(false);
        setAccessibleName("Where this sentence comes from");
        setAccessibleDescription("Up and Down: the previous and the next sentence. Delete: remove the sentence.");
    }

protected:
    void keyPressEvent(QKeyEvent* e) override {
        if (e->modifiers() == Qt::NoModifier || e->modifiers() == Qt::KeypadModifier) {
            switch (e->key()) {
                case Qt::Key_Up: window_->moveClaim(-1); return;
                case Qt::Key_Down: window_->moveClaim(1); return;
                case Qt::Key_Delete: window_->removeCurrent(); return;
                default: break;
            }
        }
        QScrollArea::keyPressEvent(e);
    }
    bool event(QEvent* e) override {
        const bool done = QScrollArea::event(e);
        if (e->type() == QEvent::Paint && hasFocus()) {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(QPen(Theme::color(this, Theme::link), 2));
            p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 5, 5);
        }
        return done;
    }
    void focusInEvent(QFocusEvent* e) override {
        QScrollArea::focusInEvent(e);
        update();
    }
    void focusOutEvent(QFocusEvent* e) override {
        QScrollArea::focusOutEvent(e);
        update();
    }

private:
    ReviewWindow* window_;
};

ReviewWindow::ReviewWindow(ViewContext context, QWidget* parent) : QWidget(parent), ctx_(std::move(context)) {
    Access::install();
    Theme::setVariant(this, ctx_.theme);
    setWindowTitle(titleFor(ctx_.model.state()));
    Access::describe(this, QAccessible::Window);   // a window among the application's, by its title
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    // Larger text gets a larger window, so that the sentence's controls
    // ("Remove this") stay in view; fitTo() keeps it within the screen.
    const qreal grow = std::max<qreal>(1, Theme::textScale());
    resize(int(kDefaultWidth * grow), int(kDefaultHeight * grow));
    setFont(Theme::font(13));

    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(0);

    // The notice over a pending update.
    auto* bannerRow = row(8);
    bannerRow->setContentsMargins(14, 9, 14, 9);
    bannerCaption_ = new Caption("Update waiting for your approval", Theme::muted);
    bannerRow->addWidget(bannerCaption_);
    bannerRow->addStretch(1);
    bannerText_ = new Label({}, Theme::font(12), Theme::muted);
    bannerRow->addWidget(bannerText_);
    banner_ = holding(bannerRow);
    banner_->setObjectName("pendingBanner");
    l->addWidget(banner_);
    bannerLine_ = new Divider;
    l->addWidget(bannerLine_);

    auto* body = row(0);
    auto* textColumn = new QWidget;
    auto* tl = column(textColumn, 0);
    editor_ = new QPlainTextEdit;
    editor_->setFrameShape(QFrame::NoFrame);
    editor_->setFont(Theme::monoFont(13));
    editor_->document()->setDocumentMargin(14);
    editor_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Tab moves on to the buttons: a profile has no use for tab characters,
    // and one typed by accident would be saved and published.
    editor_->setTabChangesFocus(true);
    editor_->setAccessibleName("Profile text");
    editor_->installEventFilter(this);
    tl->addWidget(editor_, 1);

    // Under a pending update's text: what it no longer says.
    changes_ = new QWidget;
    changes_->setObjectName("droppedSentences");
    auto* cl = column(changes_, 4);
    cl->setContentsMargins(14, 10, 14, 10);
    removedList_ = new TextBlock({}, Theme::font(12), Theme::fact, 1.5);
    cl->addWidget(removedList_);
    changesLine_ = new Divider;
    tl->addWidget(changesLine_);
    tl->addWidget(changes_);
    body->addWidget(textColumn, 1);
    body->addWidget(new Divider(Qt::Vertical));

    // Beside the text: the sources, then the removed claims.
    auto* side = new QWidget;
    side->setFixedWidth(kSourcesWidth);
    auto* sl = column(side, 0);
    pane_ = new SourcesPane(this);
    sourcesContent_ = new QWidget;
    sourcesLayout_ = column(sourcesContent_, 0);
    sourcesLayout_->setContentsMargins(11, 11, 11, 11);
    pane_->setWidget(sourcesContent_);
    sourcesContent_->setAutoFillBackground(false);   // on the window's own background
    sl->addWidget(pane_, 1);
    struckSection_ = new QWidget;
    struckSection_->setObjectName("struckClaims");
    struckLayout_ = column(struckSection_, 0);
    sl->addWidget(struckSection_);
    body->addWidget(side);
    l->addLayout(body, 1);
    l->addWidget(new Divider);

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(12, 12, 12, 12);
    bar->setSpacing(8);
    // Enter and Space press a button, Escape closes the window.
    copyButton_ = new Button("Copy", Button::Style::ghost, Theme::link);
    copyButton_->setToolTip("Copy the profile as standing instructions for a chat assistant");
    copyButton_->setAccessibleDescription("Copy the profile as standing instructions for a chat assistant");
    // As wide as its "Copied", so the buttons beside it stay put.
    copyButton_->setText("Copied");
    copyButton_->setMinimumWidth(copyButton_->sizeHint().width());
    copyButton_->setText("Copy");
    auto* deleteButton = new Button("Delete profile", Button::Style::ghost, Theme::danger);
    auto* doneButton = new Button("Done", Button::Style::small);
    bar->addWidget(copyButton_);
    bar->addWidget(deleteButton);
    bar->addStretch(1);
    bar->addWidget(doneButton);
    l->addLayout(bar);
    applyTheme();

    connect(copyButton_, &QAbstractButton::clicked, this, [this] { copy(); });
    connect(deleteButton, &QAbstractButton::clicked, this, [this] { deleteProfile(); });
    connect(doneButton, &QAbstractButton::clicked, this, [this] { done(); });
    connect(editor_, &QPlainTextEdit::textChanged, this, [this] { edited(); });
    connect(editor_, &QPlainTextEdit::cursorPositionChanged, this, [this] { cursorMoved(); });

    observer_ = ctx_.model.observe([this] { refresh(); });
    refresh();
    // Controls added later take their Tab stop from where they sit in the
    // window, not from when they were made; call again after adding some.
    Access::orderTabs(this);
}

ReviewWindow::~ReviewWindow() { ctx_.model.unobserve(observer_); }

QWidget* ReviewWindow::sourcesPane() const { return pane_; }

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
    const QString handle = Theme::colorName(Theme::color(this, Theme::outline));
    const QString sheet =
        "QScrollBar:vertical { background: transparent; width: 10px; margin: 4px 3px 4px 0; }"
        "QScrollBar::handle:vertical { background: " + handle + "; border-radius: 3px; min-height: 28px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }";
    editor_->verticalScrollBar()->setStyleSheet(sheet);
    pane_->verticalScrollBar()->setStyleSheet(sheet);
    markText();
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

bool ReviewWindow::eventFilter(QObject* watched, QEvent* e) {
    // Alt+Up and Alt+Down move between sentences without leaving the text;
    // every other key edits as usual.
    if (watched == editor_ && e->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(e);
        if (key->modifiers() == Qt::AltModifier && (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down)) {
            moveClaim(key->key() == Qt::Key_Up ? -1 : 1);
            return true;
        }
    }
    return QWidget::eventFilter(watched, e);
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

void ReviewWindow::closeEvent(QCloseEvent* e) {
    // What the user changed by hand becomes their strikes and pins now, not
    // only at the next build.
    ctx_.actions.foldEdits();
    QWidget::closeEvent(e);
}

bool ReviewWindow::editingPending(const AppState& s) {
    return s.stage.is(Stage::Kind::updatePending) && s.pendingProfile.has_value();
}

QString ReviewWindow::titleFor(const AppState& s) {
    return editingPending(s) ? "Keelfold \u2014 Pending update" : "Keelfold \u2014 Profile";
}

void ReviewWindow::refresh() {
    const AppState& s = ctx_.model.state();
    const bool pending = editingPending(s);
    setWindowTitle(titleFor(s));
    editor_->setAccessibleDescription(pending ? "The updated profile, waiting for your approval" : QString());
    const QString text = q(pending ? *s.pendingProfile : s.profile);
    // Only a change from elsewhere replaces the text: the user's own edit
    // comes back here unchanged and must keep the cursor where it is.
    if (editor_->toPlainText() != text) {
        const int position = editor_->textCursor().position();
        updating_ = true;
        editor_->setPlainText(text);
        updating_ = false;
        // After a strike the next sentence takes the removed one's place;
        // otherwise the cursor stays about where it was.
        QTextCursor cursor = editor_->textCursor();
        if (keepClaim_ && !claims_.empty())
            cursor.setPosition(claims_[std::min<std::size_t>(*keepClaim_, claims_.size() - 1)].begin);
        else
            cursor.setPosition(std::min(position, static_cast<int>(text.size())));
        keepClaim_.reset();
        editor_->setTextCursor(cursor);
    }
    fillChanges();
    fillStruck();
    showCurrent(false);
}

void ReviewWindow::edited() {
    findClaims();
    if (updating_) return;
    const std::string text = editor_->toPlainText().toStdString();
    if (editingPending(ctx_.model.state()))
        ctx_.actions.editPendingProfile(text);
    else
        ctx_.actions.editProfile(text);
}

void ReviewWindow::findClaims() {
    const std::string text = editor_->toPlainText().toStdString();
    const std::vector<int> at = positionsOf(text);
    claims_.clear();
    for (const Claims::Span& span : Claims::split(text))
        claims_.push_back({at[span.begin], at[span.end], span.text});
    // The sentences an update adds, as the panel counts them.
    newSpans_.clear();
    const AppState& s = ctx_.model.state();
    // The sentences new in the pending update, or those the last automatic update added.
    const bool pending = editingPending(s);
    if (pending || s.lastUpdate) {
        const QString shown = editor_->toPlainText();
        int from = 0;
        for (const std::string& sentence : pending ? AppModel::newSentences(s.profile, text) : s.lastUpdate->added) {
            QString piece = q(sentence);
            int found = shown.indexOf(piece, from);
            // A listed sentence has a full stop its text may lack.
            if (found < 0 && piece.endsWith('.')) {
                piece.chop(1);
                found = shown.indexOf(piece, from);
            }
            if (found < 0) continue;
            int end = found + static_cast<int>(piece.size());
            // The mark takes in the full stop that ends the sentence.
            if (end < shown.size() && shown[end] == '.') ++end;
            newSpans_.push_back({found, end});
            from = end;
        }
    }
    markText();
}

int ReviewWindow::claimAt(int position) const {
    for (std::size_t i = 0; i < claims_.size(); ++i)
        if (position >= claims_[i].begin && position <= claims_[i].end) return static_cast<int>(i);
    return -1;
}

void ReviewWindow::cursorMoved() {
    if (updating_) return;
    showCurrent(false);
}

std::optional<std::string> ReviewWindow::currentClaim() const {
    const int i = claimAt(editor_->textCursor().position());
    if (i < 0) return std::nullopt;
    return claims_[static_cast<std::size_t>(i)].text;
}

void ReviewWindow::moveClaim(int delta) {
    if (claims_.empty() || delta == 0) return;
    const int position = editor_->textCursor().position();
    int target = claimAt(position);
    if (target >= 0) {
        target += delta;
    } else {
        // Between sentences: the next one down, or the previous one up.
        target = delta > 0 ? static_cast<int>(claims_.size()) : -1;
        for (std::size_t i = 0; i < claims_.size(); ++i)
            if (claims_[i].begin > position) {
                target = static_cast<int>(i) + (delta > 0 ? delta - 1 : delta);
                break;
            }
    }
    target = std::clamp(target, 0, static_cast<int>(claims_.size()) - 1);
    QTextCursor cursor = editor_->textCursor();
    cursor.setPosition(claims_[static_cast<std::size_t>(target)].begin);
    updating_ = true;   // shown below, and spoken
    editor_->setTextCursor(cursor);
    updating_ = false;
    editor_->ensureCursorVisible();
    showCurrent(true);
}

void ReviewWindow::removeCurrent() {
    const int i = claimAt(editor_->textCursor().position());
    if (i < 0) return;
    const bool fromPane = pane_->isAncestorOf(focusWidget()) || focusWidget() == pane_;
    keepClaim_ = i;
    ctx_.actions.strikeClaim(claims_[static_cast<std::size_t>(i)].text);
    keepClaim_.reset();
    Access::announce(this, "Removed. Later builds leave it out; it is listed under Removed claims.");
    // The button that was pressed has gone with the sentence.
    if (fromPane) pane_->setFocus(Qt::OtherFocusReason);
}

void ReviewWindow::showCurrent(bool spoken) {
    const AppState& s = ctx_.model.state();
    const int i = claimAt(editor_->textCursor().position());
    if (i != current_) {
        current_ = i;
        markText();
    }
    std::string key = "-";
    const ClaimOrigin* origin = nullptr;
    bool pinned = false;
    if (i >= 0) {
        const std::string& text = claims_[static_cast<std::size_t>(i)].text;
        origin = ClaimOrigins::find(editingPending(s) ? s.pendingOrigins : s.origins, text);
        pinned = s.userClaims.isPinned(text);
        key = text + '\x1f' + (pinned ? "p" : "") + (origin ? std::to_string(origin->sources.size()) : "none");
    }
    if (key == shownKey_) {
        // The same sentence (the first or last one, moved past): said again.
        if (spoken) announceCurrent();
        return;
    }
    shownKey_ = key;
    speak_ = spoken;
    excerpts_.clear();
    loading_ = false;
    const int generation = ++generation_;
    if (origin && !pinned && !origin->sources.empty()) {
        loading_ = true;
        QPointer<ReviewWindow> self(this);
        // Read off the main thread by the model; a later selection wins.
        ctx_.actions.readSources(*origin, [self, generation](std::vector<SourceExcerpt> excerpts) {
            if (!self || generation != self->generation_) return;
            self->loading_ = false;
            self->excerpts_ = std::move(excerpts);
            self->fillSources();
        });
    }
    // (Unless the answer came at once and was shown.)
    if (generation == generation_ && (loading_ || excerpts_.empty())) fillSources();
}

void ReviewWindow::announceCurrent() {
    if (current_ < 0) return;
    QString text = q(claims_[static_cast<std::size_t>(current_)].text);
    if (!status_.isEmpty()) text += (text.back().isPunct() ? " " : ". ") + status_;
    Access::announce(this, text);
}

void ReviewWindow::fillSources() {
    const AppState& s = ctx_.model.state();
    const bool hadFocus = sourcesContent_->isAncestorOf(focusWidget());
    // Later: a button in it may be the sender of the click that led here.
    const QList<QWidget*> before = sourcesContent_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (QWidget* old : before) {
        old->hide();
        old->deleteLater();
    }
    while (QLayoutItem* item = sourcesLayout_->takeAt(0)) delete item;

    auto add = [&](QWidget* w, int top = 0) {
        if (top) sourcesLayout_->addSpacing(top);
        sourcesLayout_->addWidget(w);
    };
    auto muted = [](const QString& text) { return new TextBlock(text.toHtmlEscaped(), Theme::font(12), Theme::muted, 1.5); };
    add(new Caption("Where it comes from", Theme::muted));

    QString spoken;
    if (current_ < 0) {
        add(muted("Put the cursor in a sentence to see where it came from. Alt+Up and Alt+Down move between "
                  "sentences."),
            8);
    } else {
        const std::string& text = claims_[static_cast<std::size_t>(current_)].text;
        auto* quote = new TextBlock("\u201c" + esc(text) + "\u201d", Theme::font(13, Weight::regular, true), Theme::body, 2);
        quote->setObjectName("claim");
        add(quote, 8);
        if (isNew(current_)) {
            auto* fresh = new Label("New in this update", Theme::font(11.5, Weight::semibold), Theme::green);
            fresh->setObjectName("newInUpdate");
            add(fresh, 4);
        }
        auto* remove = new Button("Remove this", Button::Style::ghost, Theme::danger);
        remove->setObjectName("removeClaim");
        remove->setToolTip("Remove this sentence; later builds leave it out too (Delete)");
        remove->setAccessibleDescription("Remove this sentence; later builds leave it out too");
        connect(remove, &QAbstractButton::clicked, this, [this] { removeCurrent(); });
        auto* rl = row(0);
        rl->addWidget(remove);
        rl->addStretch(1);
        sourcesLayout_->addSpacing(10);
        sourcesLayout_->addLayout(rl);

        const ClaimOrigin* origin = ClaimOrigins::find(editingPending(s) ? s.pendingOrigins : s.origins, text);
        if (s.userClaims.isPinned(text)) {
            add(new Label("Written by you", Theme::font(12.5, Weight::semibold), Theme::ink), 14);
            add(muted("Keelfold keeps it as you wrote it in every rebuild."), 2);
            spoken = "Written by you";
        } else if (!origin || origin->sources.empty()) {
            add(new TextBlock("No source is known for this sentence.", Theme::font(12.5), Theme::ink, 1.5), 14);
            add(muted("It was written or changed by hand, or by a build that kept no sources."), 2);
            spoken = "No source is known for this sentence";
        } else if (loading_) {
            auto* wait = row(6);
            wait->addWidget(new Spinner(10, Theme::muted));
            wait->addWidget(new Label("Reading your messages\u2026", Theme::font(12), Theme::muted));
            wait->addStretch(1);
            add(holding(wait), 14);
        } else if (excerpts_.empty()) {
            add(new TextBlock("Keelfold couldn\u2019t read the messages behind it just now.", Theme::font(12.5),
                              Theme::ink, 1.5),
                14);
            // One chat a line: rich text would run them together.
            for (const ClaimSource& source : origin->sources)
                add(muted(q("Your chat with " + (source.chatName.empty() ? source.chatKey : source.chatName) + ", " +
                            source.from + " to " + source.to)),
                    4);
            spoken = "The messages behind it could not be read";
        } else {
            QStringList titles;
            for (const SourceExcerpt& excerpt : excerpts_) {
                auto* title = new TextBlock(esc(excerpt.title), Theme::font(12, Weight::semibold), Theme::fact, 1.5);
                title->setObjectName("sourceTitle");
                add(title, 14);
                for (const SourceMessage& m : excerpt.messages) add(new MessageView(m), 8);
                titles << q(excerpt.title);
            }
            spoken = titles.join(". ");
        }
    }
    sourcesLayout_->addStretch(1);
    showNew(sourcesContent_, before);
    Access::orderTabs(this);
    if (hadFocus) pane_->setFocus(Qt::OtherFocusReason);
    status_ = spoken;
    // A keyboard move is told: the sentence and where it came from, once known.
    if (speak_ && !loading_) {
        announceCurrent();
        speak_ = false;
    }
}

void ReviewWindow::markText() {
    if (!editor_) return;
    QList<QTextEdit::ExtraSelection> marks;
    auto span = [&](int begin, int end, const QTextCharFormat& format) {
        QTextEdit::ExtraSelection mark;
        mark.cursor = QTextCursor(editor_->document());
        mark.cursor.setPosition(begin);
        mark.cursor.setPosition(end, QTextCursor::KeepAnchor);
        mark.format = format;
        marks << mark;
    };
    QTextCharFormat fresh;
    fresh.setBackground(Theme::color(this, Theme::mark));
    for (auto [b, e] : newSpans_) span(b, e, fresh);
    if (current_ >= 0 && current_ < static_cast<int>(claims_.size())) {
        const Claim& c = claims_[static_cast<std::size_t>(current_)];
        // A new sentence keeps its mark and is underlined as the selected one.
        QTextCharFormat selected;
        if (isNew(current_)) {
            selected.setUnderlineStyle(QTextCharFormat::SingleUnderline);
            selected.setUnderlineColor(Theme::color(this, Theme::link));
        } else {
            selected.setBackground(Theme::color(this, Theme::current));
        }
        span(c.begin, c.end, selected);
    }
    editor_->setExtraSelections(marks);
}

bool ReviewWindow::isNew(int claim) const {
    if (claim < 0 || claim >= static_cast<int>(claims_.size())) return false;
    const Claim& c = claims_[static_cast<std::size_t>(claim)];
    for (auto [b, e] : newSpans_)
        if (b < c.end && c.begin < e) return true;
    return false;
}

void ReviewWindow::fillChanges() {
    const AppState& s = ctx_.model.state();
    const bool pending = editingPending(s);
    // Worked out again only when one of the two texts changed (the model
    // also changes while a build shows its progress).
    const bool updated = !pending && s.lastUpdate && !Texts::changeLine(*s.lastUpdate).empty();
    std::string key = pending ? s.profile + '\x1f' + *s.pendingProfile + '\x1f' + s.pendingReason.value_or("")
                      : updated ? "\x1e" + Texts::changeLine(*s.lastUpdate) + std::to_string(s.lastUpdate->time)
                                : std::string();
    if (key == changesKey_ && changesShown_) return;
    changesKey_ = std::move(key);
    changesShown_ = true;
    banner_->setVisible(pending || updated);
    bannerLine_->setVisible(pending || updated);
    std::vector<std::string> dropped;
    if (updated) {
        // What the last automatic update changed: its new sentences are marked, what it left out listed.
        bannerCaption_->setText(QString("Last automatic update").toUpper());
        bannerCaption_->setAccessibleName("Last automatic update");
        bannerText_->setText(q(Texts::changeLine(*s.lastUpdate)) +
                             (s.lastUpdate->added.empty() ? QString() : QString(", marked")));
        dropped = s.lastUpdate->leftOut;
    }
    if (pending) {
        const QString caption = s.pendingReason ? "Update held for your look" : "Update waiting for your approval";
        bannerCaption_->setText(caption.toUpper());
        bannerCaption_->setAccessibleName(caption);
        dropped = Texts::newSentences(*s.pendingProfile, s.profile);
        const std::size_t fresh = newSpans_.size();
        QString what = fresh == 0 ? QString("Nothing new; see what it drops below")
                                  : QString::number(fresh) + (fresh == 1 ? " new sentence, marked" : " new sentences, marked");
        if (dropped.empty() && fresh == 0) what = "The same sentences as your profile";
        // A held update says why it was held, as the panel did.
        bannerText_->setText(s.pendingReason ? q(*s.pendingReason) + ".\n" + what : what);
    }
    changes_->setVisible(!dropped.empty());
    changesLine_->setVisible(!dropped.empty());
    if (dropped.empty()) return;
    QString html = "<b>" + QString(updated ? "Left out by the last update (" : "Not in this update (") +
                   QString::number(dropped.size()) + ")</b>";
    for (std::size_t i = 0; i < dropped.size() && i < kListedDrops; ++i) html += "<br>\u2013 " + esc(dropped[i]);
    if (dropped.size() > kListedDrops) html += "<br>and " + QString::number(dropped.size() - kListedDrops) + " more";
    removedList_->setHtml(html);
}

void ReviewWindow::fillStruck() {
    const AppState& s = ctx_.model.state();
    const auto& struck = s.userClaims.struck;
    std::string key = struckOpen_ ? "open" : "shut";
    for (const StruckClaim& c : struck) key += '\x1f' + c.text;
    if (key == struckKey_) return;
    struckKey_ = key;
    const QString focused = Access::focusKey(struckSection_->isAncestorOf(focusWidget()) ? focusWidget() : nullptr);
    const QList<QWidget*> before = struckSection_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (QWidget* old : before) {
        old->hide();
        old->deleteLater();
    }
    while (QLayoutItem* item = struckLayout_->takeAt(0)) delete item;
    struckSection_->setVisible(!struck.empty());
    if (struck.empty()) return;

    struckLayout_->addWidget(new Divider);
    auto* head = row(0);
    head->setContentsMargins(14, 9, 14, 9);
    const QString name = "Removed claims (" + QString::number(struck.size()) + ")";
    auto* toggle = new TextLink(name + (struckOpen_ ? "  \u25be" : "  \u25b8"), Theme::muted, 12);
    toggle->setObjectName("struckToggle");
    toggle->setAccessibleName(name);
    toggle->setAccessibleDescription(struckOpen_ ? "Hide the list" : "Show the list, to restore a claim");
    Access::markExpander(toggle, struckOpen_);
    connect(toggle, &QAbstractButton::clicked, this, [this] {
        struckOpen_ = !struckOpen_;
        fillStruck();
    });
    head->addWidget(toggle);
    head->addStretch(1);
    struckLayout_->addLayout(head);
    if (struckOpen_) {
        auto* list = new QScrollArea;
        Access::namedScrollArea(list, "Removed claims");
        list->setFrameShape(QFrame::NoFrame);
        list->setWidgetResizable(true);
        list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        list->viewport()->setAutoFillBackground(false);
        list->setMaximumHeight(220);
        auto* items = new QWidget;
        auto* il = column(items, 10);
        il->setContentsMargins(14, 0, 14, 12);
        for (std::size_t i = 0; i < struck.size(); ++i) {
            auto* item = column(nullptr, 2);
            item->addWidget(new TextBlock(esc(struck[i].text), Theme::font(12), Theme::fact, 1.5));
            auto* line = row(0);
            const QString when = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(struck[i].date)).toString("d MMM yyyy");
            line->addWidget(new Label("removed " + when, Theme::font(11), Theme::muted));
            line->addStretch(1);
            auto* restore = new TextLink("Restore", Theme::link, 12);
            restore->setObjectName("restore");
            restore->setAccessibleName("Restore \u201c" + q(struck[i].text) + "\u201d");
            connect(restore, &QAbstractButton::clicked, this, [this, i] {
                ctx_.actions.restoreClaim(i);
                Access::announce(this, "Restored to your profile");
            });
            line->addWidget(restore);
            item->addLayout(line);
            il->addLayout(item);
        }
        list->setWidget(items);
        items->setAutoFillBackground(false);
        struckLayout_->addWidget(list);
    }
    showNew(struckSection_, before);
    Access::orderTabs(this);
    // The toggle, redrawn, keeps the focus; a restored claim's link hands it on.
    if (!focused.isEmpty()) {
        QWidget* again = Access::findByFocusKey(struckSection_, focused);
        if (!again) again = struckSection_->findChild<QWidget*>("struckToggle");
        if (!again) again = pane_;
        again->setFocus(Qt::OtherFocusReason);
    }
}

void ReviewWindow::done() {
    const AppState& s = ctx_.model.state();
    if (s.stage.is(Stage::Kind::live) && s.mode == UpdateMode::automatic) ctx_.actions.saveProfileEdits();
    close();
}

void ReviewWindow::copy() {
    ctx_.actions.copyInjectionBlock();
    Access::announce(this, "Copied");
    // Seen too: the button says so for a moment.
    copyButton_->setText("Copied");
    QPointer<Button> button(copyButton_);
    QTimer::singleShot(kCopiedMs, copyButton_, [button] {
        if (button) button->setText("Copy");
    });
}

void ReviewWindow::deleteProfile() {
    if (!ctx_.shell.confirm(Texts::deleteQuestion(ctx_.model.state().publishedURL.has_value()))) return;
    // Closed first: the panel that comes back after the question then shows
    // the deleted profile, not this window.
    close();
    ctx_.actions.deleteProfile();
}

void ReviewWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Theme::color(this, Theme::cream));
}

}  // namespace kf::ui
