#include "ui/MenuContent.h"

#include <QActionGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <type_traits>

#include "support/Files.h"
#include "support/Strings.h"
#include "ui/Access.h"
#include "ui/Controls.h"
#include "ui/Layouts.h"
#include "ui/ModelMenuView.h"
#include "ui/Resources.h"
#include "ui/Texts.h"
#include "ui/Theme.h"

namespace kf::ui {

namespace {

using Theme::Weight;

// How long a build's progress shows before it takes the focus.
constexpr std::chrono::milliseconds kProgressFocusDelay{400};

using Layouts::column;
using Layouts::esc;
using Layouts::q;
using Layouts::row;

// A path kept whole on one line where it fits one (a word joiner after
// each slash takes away the break the line breaker would allow there), and
// broken anywhere when it is longer than a line.
QString pathHtml(const std::string& path) {
    QString html = esc(path);
    if (path.size() <= 34) html.replace("/", QString("/") + QChar(0x2060));
    return html;
}

Label* label(const QString& text, const QFont& font, Theme::Role color) { return new Label(text, font, color); }

// A widget holding `layout`, with extra room above and below it.
QWidget* inset(QLayout* layout, int top, int bottom = 0) {
    auto* w = new QWidget;
    layout->setContentsMargins(0, top, 0, bottom);
    w->setLayout(layout);
    return w;
}

QWidget* inset(QWidget* child, int top, int bottom = 0) {
    auto* l = new QVBoxLayout;
    l->addWidget(child);
    return inset(l, top, bottom);
}

// `child` added to the column `l` with extra room above and below it: as
// room in the column itself where the column sets none between its items,
// so that no wrapper widget stands in the accessible tree as one more
// unnamed filler; in a wrapper otherwise.
template <class Child>
void addInset(QBoxLayout* l, Child* child, int top, int bottom = 0) {
    if (l->spacing() != 0) {
        l->addWidget(inset(child, top, bottom));
        return;
    }
    if (top) l->addSpacing(top);
    if constexpr (std::is_base_of_v<QLayout, Child>)
        l->addLayout(child);
    else
        l->addWidget(child);
    if (bottom) l->addSpacing(bottom);
}

// A rounded card with a fill and an outline.
class Card : public QWidget {
public:
    Card(Theme::Role fill, Theme::Role outline) : fill_(fill), outline_(outline) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(Theme::color(this, outline_), 1.5));
        p.setBrush(Theme::color(this, fill_));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 9, 9);
    }

private:
    Theme::Role fill_, outline_;
};

// One line of text shortened in the middle when it does not fit.
class ElidedLabel : public QWidget {
public:
    ElidedLabel(QString text, QFont font, Theme::Role color) : text_(std::move(text)), color_(color) {
        setFont(font);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setFixedHeight(QFontMetrics(font).height());
        setToolTip(text_);
        Access::describe(this, QAccessible::StaticText, text_);
    }
    QString text() const { return text_; }
    QSize sizeHint() const override { return {QFontMetrics(font()).horizontalAdvance(text_), height()}; }
    QSize minimumSizeHint() const override { return {0, height()}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setPen(Theme::color(this, color_));
        p.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft,
                   QFontMetrics(font()).elidedText(text_, Qt::ElideMiddle, width()));
    }

private:
    QString text_;
    Theme::Role color_;
};

// The header's logo, clipped to a rounded square.
class Logo : public QWidget {
public:
    Logo() : image_(Resources::image("logo.png")) {
        setFixedSize(24, 24);
        Access::describe(this, QAccessible::Graphic);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRectF r(rect());
        if (image_.isNull()) {
            paintAppMark(p, r);
            return;
        }
        QPainterPath clip;
        clip.addRoundedRect(r, 6, 6);
        p.setClipPath(clip);
        p.drawImage(r, image_);
    }

private:
    QImage image_;
};

// The column of a body that shows a profile, opened by a full green bar.
QVBoxLayout* profileColumn(QWidget* owner) {
    auto* l = column(owner, 0);
    auto* bar = new ProgressBar;
    bar->setValue(1);
    bar->setComplete(true);
    bar->setAccessibleName("Profile built");
    l->addWidget(bar);
    return l;
}

QWidget* step(int number, const QString& html) {
    auto* w = new QWidget;
    auto* l = row(10);
    w->setLayout(l);
    l->addWidget(new Dot(Theme::blue, 18, QString::number(number)), 0, Qt::AlignTop);
    l->addWidget(new TextBlock(html, Theme::font(13.5), Theme::ink, 2.5), 1);
    return w;
}

QWidget* steps(const QStringList& htmls) {
    auto* w = new QWidget;
    auto* l = column(w, 14);
    int n = 1;
    for (const QString& h : htmls) l->addWidget(step(n++, h));
    l->setContentsMargins(0, 0, 0, 16);
    return w;
}

QHBoxLayout* waitingHint(const QString& html) {
    auto* l = row(5);
    auto* dot = new QWidget;
    Access::describe(dot, QAccessible::Graphic);   // decoration
    auto* dl = column(dot, 0);
    dl->setContentsMargins(0, 4, 0, 0);
    dl->addWidget(new Dot(Theme::blue, 7));
    l->addWidget(dot, 0, Qt::AlignTop);
    l->addWidget(new TextBlock(html, Theme::font(11.5), Theme::muted, 1.5), 1);
    return l;
}

// A row of glyph and texts for the report line and the mode line. (No
// alignment of its own: an aligned row gets no height for its width, and a
// text that wraps under large text would be cut.)
// A warning card: the glyph beside `html` in the notice colours, `margin`
// above and below the text.
QWidget* noticeCard(const QString& html, qreal fontSize, int margin) {
    auto* card = new Card(Theme::noticeFill, Theme::noticeLine);
    auto* l = row(8);
    l->setContentsMargins(10, margin, 10, margin);
    card->setLayout(l);
    // The picture is read as "Warning" once: by its holder, which sets it
    // on the text's first line.
    auto* holder = new QWidget;
    Access::describe(holder, QAccessible::Graphic, "Warning");
    auto* hl = column(holder, 0);
    hl->setContentsMargins(0, 2, 0, 0);
    hl->addWidget(new Glyph(GlyphKind::warning, Theme::orange, 12));
    l->addWidget(holder, 0, Qt::AlignTop);
    l->addWidget(new TextBlock(html, Theme::font(fontSize), Theme::noticeText, 1.5), 1);
    return card;
}

// The system's Ollama service beside our own server: what it means, and a
// button for each.
QWidget* offerCard(const ServerOffer& offer, const std::function<void()>& useService,
                   const std::function<void()>& useOwn) {
    auto* card = new Card(Theme::card, Theme::line);
    card->setObjectName("serverOffer");
    auto* l = column(card, 6);
    l->setContentsMargins(12, 10, 12, 12);
    l->addWidget(new TextBlock(esc(offer.title), Theme::font(13, Weight::semibold), Theme::ink, 1.35));
    l->addWidget(new TextBlock(esc(offer.detail), Theme::font(12), Theme::muted, 1.4));
    auto* buttons = row(8);
    auto* service = new Button("Use the service", Button::Style::small);
    service->setObjectName("useService");
    auto* own = new Button("Keep Keelfold\u2019s own", Button::Style::ghost);
    own->setObjectName("useOwnServer");
    QObject::connect(service, &QAbstractButton::clicked, card, useService);
    QObject::connect(own, &QAbstractButton::clicked, card, useOwn);
    buttons->addWidget(service);
    buttons->addWidget(own);
    buttons->addStretch(1);
    l->addSpacing(4);
    l->addLayout(buttons);
    return card;
}

// A small glyph set on the first line of the 12-point text beside it.
QWidget* lineGlyph(GlyphKind kind, qreal size) {
    auto* holder = new QWidget;
    Access::describe(holder, QAccessible::Graphic);   // decoration, as the glyph is
    auto* l = column(holder, 0);
    l->setContentsMargins(0, 1, 2, 0);
    l->addWidget(new Glyph(kind, Theme::muted, size));
    return holder;
}

// The green dot, a caption in green, and the time of the last publication
// (or nothing) at the right.
QHBoxLayout* liveCaptionRow(const QString& caption, const QString& status) {
    auto* l = row(6);
    l->addWidget(new Dot(Theme::green, 8));
    l->addWidget(new Caption(caption, Theme::green));
    l->addStretch(1);
    if (!status.isEmpty()) {   // no empty text for screen readers
        auto* right = label(status, Theme::font(12), Theme::muted);
        right->setObjectName("liveStatus");
        l->addWidget(right);
    }
    return l;
}

}  // namespace

// --- the building body, updated in place so the bar can ease and the fact fade.

class BuildingBody : public QWidget {
public:
    // `below`: shown under the progress (the public page of a rebuilt
    // profile), or nothing; `owed`: a removal still owed, under all of it.
    BuildingBody(QWidget* below, QWidget* owed) {
        auto* l = column(this, 0);
        bar_ = new ProgressBar;
        l->addWidget(bar_);
        Access::markPrimary(bar_);   // focus rests on the progress while nothing can be done
        bar_->setAccessibleName("Building your profile");
        auto* line = row(8);
        status_ = label({}, Theme::font(14), Theme::ink);
        percent_ = label({}, Theme::font(12), Theme::muted);
        line->addWidget(status_, 1, Qt::AlignTop);
        line->addWidget(percent_, 0, Qt::AlignTop);
        // The smaller figures sit on the status text's baseline.
        const int drop = QFontMetrics(status_->font()).ascent() - QFontMetrics(percent_->font()).ascent();
        percent_->setContentsMargins(0, std::max(0, drop), 0, 0);
        addInset(l, line, 11);
        factArea_ = new QWidget;
        auto* fl = column(factArea_, 0);
        fl->setContentsMargins(0, 12, 0, 0);
        fl->addWidget(new Divider);
        fl->addSpacing(12);
        fact_ = new FactView;
        fact_->setAccessibleDescription("Insight");
        fl->addWidget(fact_);
        l->addWidget(factArea_);
        if (below) {
            auto* bl = column(nullptr, 0);
            bl->addWidget(new Divider);
            bl->addSpacing(12);
            bl->addWidget(below);
            addInset(l, bl, 12);
        }
        if (owed) addInset(l, owed, 16);
    }

    void display(const AppState& s) {
        const QString progress = q(Texts::progressText(s.progress, s.etaText));
        bar_->setValueText(progress);
        bar_->setValue(s.progress);
        if (status_->text() != q(s.statusText)) status_->setText(q(s.statusText));
        if (percent_->text() != progress) percent_->setText(progress);
        factArea_->setVisible(s.currentFact.has_value());
        fact_->setText(q(s.currentFact.value_or("")));
    }

private:
    ProgressBar* bar_;
    Label* status_;
    Label* percent_;
    QWidget* factArea_;
    FactView* fact_;
};

// --- MenuContent

MenuContent::MenuContent(ViewContext context, QWidget* parent) : QWidget(parent), ctx_(std::move(context)) {
    Access::install();
    Theme::setVariant(this, ctx_.theme);
    setFixedWidth(kWidth);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFont(Theme::font(13));

    focusTimer_ = new QTimer(this);
    focusTimer_->setSingleShot(true);
    connect(focusTimer_, &QTimer::timeout, this, [this] { settleFocus(); });

    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(16, 16, 16, 16);
    layout_->setSpacing(13);
    buildHeader();
    observer_ = ctx_.model.observe([this] { refresh(); });
    refresh();
}

MenuContent::~MenuContent() { ctx_.model.unobserve(observer_); }

void MenuContent::buildHeader() {
    settingsMenu_ = new QMenu(this);
    styleMenu(settingsMenu_);
    // The review window's way in for the keyboard, beside " see more".
    review_ = settingsMenu_->addAction("Review profile\u2026", this, [this] { ctx_.platform.openReviewWindow(); });
    regenerate_ = settingsMenu_->addAction("Regenerate profile", this, [this] {
        // After a deletion a new profile is built as the deleted view builds it.
        if (ctx_.model.state().stage.is(Stage::Kind::deleted))
            ctx_.actions.buildNew();
        else
            ctx_.actions.start();
    });
    QMenu* modes = settingsMenu_->addMenu("Profile updates");
    modes->setAccessibleName("Profile updates");   // a menu is read by its name, not its title
    styleMenu(modes);
    auto* group = new QActionGroup(modes);
    autoMode_ = modes->addAction("Auto-update \u2014 new insights publish automatically", this,
                                 [this] { ctx_.actions.setMode(UpdateMode::automatic); });
    manualMode_ = modes->addAction("Manual approval \u2014 review each update first", this,
                                   [this] { ctx_.actions.setMode(UpdateMode::manual); });
    for (QAction* a : {autoMode_, manualMode_}) {
        a->setCheckable(true);
        group->addAction(a);
    }
    // In every state: a remembered database that fails can always be replaced.
    QMenu* model = settingsMenu_->addMenu("Model");
    model->setAccessibleName("Model");
    model->setObjectName("modelMenu");
    styleMenu(model);
    ModelMenuView::attach(model, ctx_.actions);
    settingsMenu_->addAction("Choose database\u2026", this, [this] { chooseDatabase(); });
    settingsMenu_->addAction("Check for Updates\u2026", this, [this] { ctx_.shell.checkForUpdates(); });
    settingsMenu_->addAction("Upload Logs", this, [this] { uploadLogs(); });
    settingsMenu_->addSeparator();
    settingsMenu_->addAction("About", this, [this] { ctx_.shell.showAbout(); });
    settingsMenu_->addAction("Quit", this, [this] { ctx_.shell.quit(); });

    auto* header = row(8);
    header->setAlignment(Qt::AlignVCenter);
    header->addWidget(new Logo);
    header->addWidget(label("Keelfold", Theme::font(15, Weight::bold), Theme::ink));
    header->addStretch(1);
    auto* gear = new IconMenuButton(GlyphKind::gear, Theme::ink, 12.5, settingsMenu_);
    gear->setObjectName("settings");
    gear->setToolTip("Settings");
    gear->setAccessibleName("Settings");
    Access::attachMenu(gear, settingsMenu_, "Settings");
    header->addWidget(gear);
    layout_->addLayout(header);
}

void MenuContent::uploadLogs() {
    if (ctx_.shell.confirm(Texts::consent(ctx_.actions.previewReport("manual"), "manual"))) ctx_.actions.uploadLogs();
}

void MenuContent::reportFailure() {
    if (ctx_.shell.confirm(Texts::consent(ctx_.actions.previewReport("failure"), "failure")))
        ctx_.actions.reportFailure();
}

int MenuContent::heightForWidth(int width) const { return layout_->totalHeightForWidth(width); }

QSize MenuContent::sizeHint() const { return {kWidth, heightForWidth(kWidth)}; }

void MenuContent::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Theme::color(this, Theme::cream));
}

void MenuContent::focusPrimary() {
    focusWanted_.reset();
    focusTimer_->stop();
    if (QWidget* target = body_ ? Access::primaryIn(body_) : nullptr) target->setFocus(Qt::OtherFocusReason);
}

namespace {
// Everything a body other than the building one shows; the body is made
// anew only when this changes.
std::string bodyKey(const AppState& s) {
    std::string key = std::to_string(static_cast<int>(s.stage.kind)) + '\x1f' + s.stage.message + '\x1f' +
                      rawValue(s.mode) + '\x1f' + s.profile + '\x1f' + s.pendingProfile.value_or("\x1e") + '\x1f' +
                      std::to_string(s.newInsightCount) + '\x1f' + s.publishedURL.value_or("\x1e") + '\x1f' +
                      std::to_string(s.lastPublished.value_or(-1)) + '\x1f' + (s.publishing ? "1" : "0") + '\x1f' +
                      std::to_string(static_cast<int>(s.reportState.kind)) + '\x1f' + s.reportState.id + '\x1f' +
                      s.databasePath + '\x1f' + std::to_string(static_cast<int>(s.stage.failure)) +
                      (s.publicTextCurrent ? "c" : "-") + (s.composedFromNotes ? "n" : "-") +
                      std::to_string(s.deletionsOwed) + (s.deletionTrying ? "t" : "-") + (s.publicPageRemoved ? "r" : "-") +
                      '\x1f' + s.storeProblem.value_or("") + '\x1f' + s.pendingReason.value_or("") + '\x1f' +
                      (s.lastUpdate ? Texts::changeLine(*s.lastUpdate) + std::to_string(s.lastUpdate->time) : "") + std::to_string(s.userClaims.struck.size());
    return key;
}

// Whether the building body shows the public page of the profile it rebuilds.
bool buildingShowsPage(const AppState& s) { return s.publishedURL && !s.profile.empty(); }

// What the building body shows besides the progress: the public page, and
// a page's removal still owed.
std::string buildingKey(const AppState& s) {
    std::string key = std::to_string(s.deletionsOwed) + (s.deletionTrying ? "t" : "-");
    if (buildingShowsPage(s))
        key += '\x1f' + *s.publishedURL + '\x1f' + rawValue(s.mode) + '\x1f' +
               std::to_string(s.lastPublished.value_or(-1)) + (s.publicTextCurrent ? "c" : "-");
    return key;
}
}  // namespace

void MenuContent::redraw() {
    bodyKey_.clear();
    building_ = nullptr;
    refresh();
    focusPrimary();
}

void MenuContent::refresh() {
    const AppState& s = ctx_.model.state();
    if (shown_) {
        if (auto said = Texts::announcement(*shown_, s)) Access::announce(this, q(*said));
    }
    shown_ = s;
    review_->setEnabled(!s.profile.empty());
    regenerate_->setEnabled(!s.stage.is(Stage::Kind::building));
    autoMode_->setChecked(s.mode == UpdateMode::automatic);
    manualMode_->setChecked(s.mode == UpdateMode::manual);

    // The one-time notice (the token could not be kept in the keyring).
    if (s.notice != noticeText_) {
        noticeText_ = s.notice;
        if (notice_) {
            notice_->hide();
            notice_->deleteLater();
            notice_ = nullptr;
        }
    }
    if (s.notice && !notice_) {
        notice_ = noticeCard(esc(*s.notice), 12, 8);
        layout_->insertWidget(1, notice_);
        notice_->show();
    }

    // Where the model runs, until the user says.
    if (s.serverOffer != offerShown_) {
        offerShown_ = s.serverOffer;
        if (offer_) {
            offer_->hide();
            offer_->deleteLater();
            offer_ = nullptr;
        }
        if (s.serverOffer) {
            offer_ = offerCard(
                *s.serverOffer, [this] { ctx_.actions.chooseModelServer(ModelServer{ModelServer::Kind::systemService, {}}); },
                [this] { ctx_.actions.chooseModelServer(ModelServer{}); });
            layout_->insertWidget(notice_ ? 2 : 1, offer_);
            offer_->show();
        }
    }

    if (s.stage.is(Stage::Kind::building)) {
        const std::string key = buildingKey(s);
        if (!building_ || key != buildingKey_) {
            buildingKey_ = key;
            building_ = new BuildingBody(buildingShowsPage(s) ? livePage(s) : nullptr,
                                         s.deletionsOwed ? owedCard(s) : nullptr);
            setBody(building_);
            bodyKey_.clear();
        }
        building_->display(s);
    } else {
        const std::string key = bodyKey(s);
        if (key != bodyKey_ || building_) {
            building_ = nullptr;
            bodyKey_ = key;
            setBody(makeBody(s));
        }
    }
    updateGeometry();
    emit contentChanged();
}

void MenuContent::setBody(QWidget* body) {
    // Focus stays where the user was: on the same control in the new body
    // when it is there, on the body's main action when the focus was in the
    // old body (or nowhere), and untouched when it was in the header.
    QWidget* had = focusWidget();
    const bool inBody = !had || had == this || (body_ && body_->isAncestorOf(had));
    const QString key = inBody ? Access::focusKey(had) : QString();
    if (body_) {
        // Later: the old body may be the sender of the click that led here.
        // Hidden first, without passing its focus on to the header.
        if (inBody && had) had->clearFocus();
        body_->hide();
        body_->deleteLater();
    }
    body_ = body;
    layout_->addWidget(body_);
    // At once: a child added to a shown panel is otherwise shown only on the
    // next turn of the event loop, and until then the panel has no height.
    body_->show();
    Access::orderTabs(this);
    // The focus goes into the body once this turn's changes are drawn: one
    // change of the model often follows another at once, and a control
    // focused in a body replaced a moment later reached screen readers as a
    // focus on something already gone.
    // A build that ends at once (a file that is no database) would hand the
    // focus to its progress and take it away again: the progress takes the
    // focus only once it has shown for a moment.
    if (inBody) {
        if (!focusWanted_) focusWanted_ = key;   // where the user was before the first of them
        focusTimer_->start(body == building_ ? kProgressFocusDelay : std::chrono::milliseconds(0));
    }
}

void MenuContent::settleFocus() {
    if (!focusWanted_ || !body_) return;
    const QString key = *std::exchange(focusWanted_, std::nullopt);
    // Unless the user took the focus elsewhere meanwhile.
    QWidget* now = focusWidget();
    if (now && now != this && !body_->isAncestorOf(now)) return;
    QWidget* target = Access::findByFocusKey(body_, key);
    if (!target) target = Access::primaryIn(body_);
    if (target) target->setFocus(Qt::OtherFocusReason);
}

QWidget* MenuContent::makeBody(const AppState& s) {
    QWidget* view = nullptr;
    switch (s.stage.kind) {
        case Stage::Kind::needsGrant: view = grantView(false); break;
        case Stage::Kind::accessLost: view = grantView(true); break;
        case Stage::Kind::ready: view = readyView(s); break;
        case Stage::Kind::live: view = liveView(s); break;
        case Stage::Kind::updatePending: view = pendingView(s); break;
        case Stage::Kind::failed: view = failedView(s); break;
        case Stage::Kind::deleted: view = deletedView(s); break;
        case Stage::Kind::building: return new QWidget;
    }
    // The deleted view says an owed page's removal in its own words.
    const bool owed = s.deletionsOwed && !s.stage.is(Stage::Kind::deleted);
    if (!owed && !s.storeProblem) return view;
    auto* w = new QWidget;
    auto* l = column(w, 0);
    // A profile that is not saved is said before the profile itself.
    if (s.storeProblem) {
        auto* problem = noticeCard(esc(*s.storeProblem), 12.5, 9);
        problem->setObjectName("storeProblem");
        addInset(l, problem, 0, 12);
    }
    l->addWidget(view);
    // An old page's removal, under what the panel is about now: the
    // progress bar and the profile keep their place at the top.
    if (owed) addInset(l, owedCard(s), 16);
    return w;
}

QWidget* MenuContent::owedCard(const AppState& s) {
    // Beside a new profile, "your public page" would be the new one.
    const QString what = s.deletionsOwed == 1
                             ? QString(s.stage.is(Stage::Kind::deleted) ? "Your public page will be removed"
                                                                        : "Your old public page will be removed")
                             : QString::number(s.deletionsOwed) + " deleted public pages will be removed";
    const QString action = s.deletionTrying ? QString(" Trying now\u2026")
                                            : QString(" <a href=\"retry\" style=\"font-weight:600\">Try\u00a0now</a>");
    QWidget* card = noticeCard(what + " when the service is reachable." + action, 12.5, 9);
    card->setObjectName("deletionOwed");
    if (auto* text = card->findChild<TextBlock*>())
        connect(text, &TextBlock::linkActivated, this, [this] { ctx_.actions.retryDeletions(); });
    return card;
}

// --- onboarding

QWidget* MenuContent::grantView(bool accessLost) {
    const AppState& s = ctx_.model.state();
    // Until the model knows its database, the texts speak of it in general.
    const bool known = !s.databasePath.empty();
    const QString where =
        known ? "in " + pathHtml(Texts::tildePath(Files::dirName(s.databasePath), ctx_.home)) : QString("where it was");
    auto* w = new QWidget;
    auto* l = column(w, 0);
    if (accessLost) {
        addInset(l, noticeCard("<b>Keelfold lost access to Messages. </b>The database it reads has moved, "
                                      "was replaced or can no longer be read by your account.",
                                      12.5, 10),
                           0, 13);
        l->addWidget(steps({"Put <b>chat.db</b> back " + where + ", or click <b>Choose database\u2026</b> to "
                            "pick it where it is now",
                            "Check that your account can read the file and its folder",
                            "Come back \u2014 updates resume, your profile and link are untouched"}));
    } else {
        l->addWidget(steps({"Copy <b>chat.db</b> from ~/Library/Messages on the computer you text from, or "
                            "make an iPhone backup",
                            "Click <b>Choose database\u2026</b> below and pick it \u2014 for a backup, the "
                            "<b>Manifest.db</b> in its folder",
                            "Come straight back \u2014 Keelfold starts on its own"}));
    }
    auto* choose = new Button("Choose database\u2026", Button::Style::primary);
    Access::markPrimary(choose);
    connect(choose, &QAbstractButton::clicked, this, [this] { chooseDatabase(); });
    l->addWidget(choose);

    auto* reveal = new TextLink("Show the expected folder", Theme::muted, 12);
    connect(reveal, &QAbstractButton::clicked, this, [this] { revealDatabaseFolder(); });
    auto* rl = row(5);
    rl->addWidget(new Glyph(GlyphKind::folder, Theme::muted, 11));
    rl->addWidget(reveal);
    rl->addStretch(1);
    addInset(l, rl, 10);

    const QString hint = accessLost ? "Watching for access to come back\u2026"
                    : (known ? "Waiting for a readable database at " + pathHtml(Texts::tildePath(s.databasePath, ctx_.home))
                             : QString("Waiting for a readable Messages database")) +
                          "\u2026 Keelfold only reads it, and your messages never leave this computer.";
    addInset(l, waitingHint(hint), 9);
    return w;
}

void MenuContent::chooseDatabase() {
    const AppState& s = ctx_.model.state();
    auto picked = ctx_.shell.askForDatabase(Texts::folderToReveal(s.databasePath, ctx_.home));
    if (picked) ctx_.actions.chooseDatabase(Texts::databaseChoice(*picked));
}

void MenuContent::revealDatabaseFolder() {
    ctx_.platform.revealFolder(Texts::folderToReveal(ctx_.model.state().databasePath, ctx_.home));
    // The user may now copy the database into place: watch for it.
    ctx_.actions.startGrantPolling();
}

// --- profile states

QWidget* MenuContent::snippetText(const std::string& text) {
    std::string shown = AppModel::snippet(text, 60);
    // A cut right after a full sentence needs no ellipsis: "engaged. see more".
    if (const std::string cut = "\u2026 "; shown.size() > cut.size() && shown.ends_with(cut)) {
        const char before = shown[shown.size() - cut.size() - 1];
        if (before == '.' || before == '!' || before == '?') shown.resize(shown.size() - cut.size());
    }
    const QString html = esc(shown) +
                         "<a href=\"keelfold://review\" style=\"font-weight:600\"> see more</a>";
    auto* block = new TextBlock(html, Theme::font(13), Theme::body, 3);
    block->setObjectName("snippet");
    connect(block, &TextBlock::linkActivated, this, [this](const QString& href) {
        if (QUrl(href).scheme() == "keelfold")
            ctx_.platform.openReviewWindow();
        else
            ctx_.platform.openURL(href.toStdString());
    });
    return block;
}

QWidget* MenuContent::lgtmButton(const AppState& s) {
    auto* b = new Button("LGTM \U0001F680", Button::Style::primary);
    b->setObjectName("lgtm");
    Access::markPrimary(b);
    b->setBusy(s.publishing, "Publishing\u2026");
    connect(b, &QAbstractButton::clicked, this, [this] { ctx_.actions.lgtm(); });
    return b;
}

QWidget* MenuContent::modeLine(const std::string& prefix, bool showSwitchToAuto, UpdateMode mode) {
    auto* l = row(3);
    l->addWidget(lineGlyph(GlyphKind::bolt, 9));
    if (showSwitchToAuto) {
        l->addWidget(label(q(prefix), Theme::font(12), Theme::muted));
        auto* sw = new TextLink("switch to auto-update", Theme::muted, 12);
        connect(sw, &QAbstractButton::clicked, this, [this] {
            ctx_.actions.setMode(UpdateMode::automatic);
            ctx_.actions.lgtm();
        });
        l->addWidget(sw);
    } else {
        l->addWidget(label(q(prefix) + " \u00b7", Theme::font(12), Theme::muted));
        auto* change = new TextLink("change", Theme::muted, 12);
        change->setAccessibleDescription("Choose how updates are published");
        auto* menu = new QMenu(change);
        styleMenu(menu);
        // The current mode is the checked item, drawn and told as the
        // desktop draws and tells a checked item; the icons are in the
        // menu's own text colour, so they read on any desktop theme.
        const QColor iconColor = menu->palette().color(QPalette::Active, QPalette::Text);
        auto* group = new QActionGroup(menu);
        QAction* autoItem = menu->addAction(glyphIcon(GlyphKind::bolt, iconColor),
                                            "Auto-update \u2014 new insights publish automatically", this,
                                            [this] { ctx_.actions.setMode(UpdateMode::automatic); });
        QAction* manualItem = menu->addAction(glyphIcon(GlyphKind::clock, iconColor),
                                              "Manual approval \u2014 review each update first", this,
                                              [this] { ctx_.actions.setMode(UpdateMode::manual); });
        for (QAction* a : {autoItem, manualItem}) {
            a->setCheckable(true);
            group->addAction(a);
        }
        (mode == UpdateMode::automatic ? autoItem : manualItem)->setChecked(true);
        change->setMenu(menu);
        Access::attachMenu(change, menu, "How updates are published");
        l->addWidget(change);
    }
    l->addStretch(1);
    auto* w = new QWidget;
    w->setLayout(l);
    return w;
}

QWidget* MenuContent::readyView(const AppState& s) {
    auto* w = new QWidget;
    auto* l = profileColumn(w);
    addInset(l, new Caption("Your profile", Theme::muted), 11, 5);
    l->addWidget(snippetText(s.profile));
    if (s.composedFromNotes) {
        auto* note = new TextBlock("Written from the extracted notes; the model\u2019s summary failed", Theme::font(12),
                                   Theme::muted, 1.5);
        note->setObjectName("fromNotes");
        addInset(l, note, 8);
    }
    auto* lgtm = lgtmButton(s);
    // The approve button publishes: the line under it says so, and where.
    const QString publishes = q(Texts::publishLine(s.publishedURL.has_value()));
    lgtm->setAccessibleDescription(publishes);
    addInset(l, lgtm, 14);
    auto* pl = row(3);
    pl->addWidget(lineGlyph(GlyphKind::globe, 10));
    auto* publishLine = label(publishes, Theme::font(12), Theme::muted);
    publishLine->setObjectName("publishLine");
    pl->addWidget(publishLine, 1);
    addInset(l, pl, 9);
    addInset(l, modeLine(s.mode == UpdateMode::automatic ? "Then auto-update" : "Then manual approval", false, s.mode), 4);
    // A rebuild of a published profile: the page stays public until this
    // text replaces it.
    if (s.publishedURL) {
        addInset(l, new Divider, 14);
        addInset(l, livePage(s), 12);
    }
    return w;
}

QWidget* MenuContent::livePage(const AppState& s) {
    auto* w = new QWidget;
    w->setObjectName("livePage");
    auto* l = column(w, 0);
    const bool current = s.publicTextCurrent;
    l->addLayout(liveCaptionRow(current ? q(Texts::liveCaption(s.mode)) : QString(Texts::kPreviousVersionCaption),
                                current ? q(Texts::liveStatus(s.mode, s.lastPublished, ctx_.platform.now())) : QString()));
    l->addSpacing(9);
    l->addWidget(linkCard(s, false));
    return w;
}

QWidget* MenuContent::liveView(const AppState& s) {
    auto* w = new QWidget;
    auto* l = profileColumn(w);
    if (s.publicTextCurrent) {
        addInset(l, liveCaptionRow(q(Texts::liveCaption(s.mode)),
                                          q(Texts::liveStatus(s.mode, s.lastPublished, ctx_.platform.now()))),
                           11, 5);
    } else {
        // The service holds an older text: no "live", and the way to publish.
        auto* caption = row(4);
        caption->addWidget(new Caption("Your profile", Theme::muted));
        caption->addStretch(1);
        if (s.publishing) {
            caption->addWidget(new Spinner(10, Theme::muted));
            caption->addWidget(label("Publishing\u2026", Theme::font(12), Theme::muted));
        } else {
            auto* status = label("Not yet published \u00b7", Theme::font(12), Theme::muted);
            status->setObjectName("liveStatus");
            caption->addWidget(status);
            auto* publish = new TextLink("Publish", Theme::link, 12);
            publish->setObjectName("publish");
            publish->setAccessibleDescription("Publish this text at your public link");
            Access::markPrimary(publish);
            connect(publish, &QAbstractButton::clicked, this, [this] { ctx_.actions.publish(); });
            caption->addWidget(publish);
        }
        addInset(l, caption, 11, 5);
    }
    // What the last automatic update changed, with the way to see it.
    if (s.lastUpdate) {
        const std::string what = Texts::changeLine(*s.lastUpdate);
        if (!what.empty()) {
            auto* changed = new TextBlock(esc(what) + " \u00b7 <a href=\"changes\" style=\"font-weight:600\">See\u00a0changes</a>",
                                          Theme::font(12), Theme::muted, 1.5);
            changed->setObjectName("lastUpdate");
            connect(changed, &TextBlock::linkActivated, this, [this] { ctx_.platform.openReviewWindow(); });
            addInset(l, changed, 0, 6);
        }
    }
    l->addWidget(snippetText(s.profile));
    addInset(l, linkCard(s, s.publicTextCurrent), 12);
    if (!s.publicTextCurrent)
        addInset(l, new TextBlock("Your public page shows the previous version until you publish.",
                                         Theme::font(12), Theme::muted, 1.5),
                           8);
    return w;
}

QWidget* MenuContent::pendingView(const AppState& s) {
    auto* w = new QWidget;
    auto* l = profileColumn(w);
    // The page stays live while the update waits: it says so, with its link.
    if (s.publishedURL) addInset(l, livePage(s), 11, 4);
    addInset(l, new Caption(q(Texts::pendingCaption(s.newInsightCount)), Theme::muted), 11, 5);
    // An automatic update held back says why.
    if (s.pendingReason) {
        auto* reason = noticeCard(esc(*s.pendingReason) + ".", 12, 7);
        reason->setObjectName("pendingReason");
        addInset(l, reason, 2, 8);
    }
    // What is new comes first; the rest is what the panel showed before.
    l->addWidget(snippetText(s.pendingProfile ? Texts::pendingHighlights(s.profile, *s.pendingProfile) : s.profile));
    addInset(l, lgtmButton(s), 14);
    // "switch to auto-update" publishes what waits: offered for a manual
    // update only. In auto mode it would offer the mode already on, and an
    // update held for a look is published only by approving it.
    if (s.mode == UpdateMode::manual && !s.pendingReason)
        addInset(l, modeLine("Or", true, s.mode), 9);
    else
        addInset(l, reviewFirstLine(s), 9);
    return w;
}

QWidget* MenuContent::reviewFirstLine(const AppState& s) {
    auto* l = row(3);
    // On the link's first line when large text wraps it.
    l->addWidget(lineGlyph(GlyphKind::profileCard, 10), 0, Qt::AlignTop);
    l->addWidget(label("Or", Theme::font(12), Theme::muted), 0, Qt::AlignTop);
    auto* review = new TextLink("review the changes first", Theme::muted, 12);
    review->setObjectName("reviewChanges");
    review->setAccessibleDescription("Open the update in the review window, where you can remove or edit its sentences");
    connect(review, &QAbstractButton::clicked, this, [this] { ctx_.platform.openReviewWindow(); });
    l->addWidget(review);
    l->addStretch(1);
    auto* w = new QWidget;
    auto* col = column(w, 4);
    col->addLayout(l);
    // Leaving it is a choice too: nothing goes public until the user approves.
    if (s.publishedURL) {
        auto* stays = new TextBlock("Until you approve, your page keeps the text it has.", Theme::font(12),
                                    Theme::muted, 1.5);
        stays->setObjectName("pageStays");
        col->addWidget(stays);
    }
    return w;
}

QWidget* MenuContent::linkCard(const AppState& s, bool primary) {
    auto* card = new Card(Theme::card, Theme::line);
    auto* l = row(10);
    l->setContentsMargins(12, 9, 12, 9);
    l->setAlignment(Qt::AlignVCenter);
    card->setLayout(l);
    auto* link = new ElidedLabel(q(Texts::displayedLink(s.publishedURL)), Theme::monoFont(12), Theme::fact);
    link->setObjectName("publishedLink");
    l->addWidget(link, 1);
    auto* open = new Button("Open", Button::Style::small);
    open->setAccessibleDescription("Open your public page in the browser");
    if (primary) Access::markPrimary(open);
    connect(open, &QAbstractButton::clicked, this, [this] {
        const auto& url = ctx_.model.state().publishedURL;
        if (url && Strings::isWebAddress(*url)) ctx_.platform.openURL(*url);
    });
    l->addWidget(open);
    return card;
}

QWidget* MenuContent::failedView(const AppState& s) {
    auto* w = new QWidget;
    auto* l = column(w, 10);
    auto* title = row(7);

    title->addWidget(new Glyph(GlyphKind::warning, Theme::orange, 13, "Warning"));
    title->addWidget(label("Something went wrong", Theme::font(14, Weight::semibold), Theme::orange));
    title->addStretch(1);
    l->addLayout(title);
    auto* reason = new TextBlock(esc(s.stage.message), Theme::font(12.5), Theme::fact, 1.5);
    reason->setObjectName("failureReason");
    l->addWidget(reason);
    // The main way on: trying again, which says what it repeats; or, where
    // repeating cannot help, what can: another database, a shorter profile.
    const Stage::Failure failure = s.stage.failure;
    QWidget* primary = nullptr;
    QList<QWidget*> ways;
    if (failure == Stage::Failure::database) {
        auto* choose = new Button("Choose database\u2026", Button::Style::primary);
        choose->setObjectName("chooseDatabase");
        connect(choose, &QAbstractButton::clicked, this, [this] { chooseDatabase(); });
        primary = choose;
    } else if (failure == Stage::Failure::tooLarge) {
        auto* review = new Button("Review profile\u2026", Button::Style::primary);
        review->setObjectName("reviewProfile");
        review->setAccessibleDescription("Shorten the profile in the review window, then publish it");
        connect(review, &QAbstractButton::clicked, this, [this] { ctx_.platform.openReviewWindow(); });
        primary = review;
    }
    auto* again = primary ? static_cast<QAbstractButton*>(new TextLink(q(Texts::retryLabel(s.stage)), Theme::muted, 12))
                          : new Button(q(Texts::retryLabel(s.stage)), Button::Style::primary);
    again->setObjectName("retry");
    connect(again, &QAbstractButton::clicked, this, [this] { ctx_.actions.retry(); });
    if (primary) ways << again;
    else primary = again;
    Access::markPrimary(primary);
    l->addWidget(primary);

    // The other ways on: the profile there is, and another database; side
    // by side where they fit, one under the other with large text.
    if (!s.profile.empty()) {
        auto* back = new TextLink("Back to your profile", Theme::muted, 12);
        back->setAccessibleDescription("Keep the profile you have, without trying again");
        connect(back, &QAbstractButton::clicked, this, [this] { ctx_.actions.dismissFailure(); });
        ways << back;
    }
    if (failure == Stage::Failure::build) {
        auto* choose = new TextLink("Choose database\u2026", Theme::muted, 12);
        connect(choose, &QAbstractButton::clicked, this, [this] { chooseDatabase(); });
        ways << choose;
    }
    if (!ways.isEmpty()) {
        auto* separator = label(" \u00b7 ", Theme::font(12), Theme::muted);
        int together = 0;
        for (QWidget* way : ways) together += way->sizeHint().width();
        if (ways.size() > 1) together += separator->sizeHint().width();
        const bool fits = together <= kWidth - 32;
        QBoxLayout* wl = fits ? static_cast<QBoxLayout*>(row(0)) : column(nullptr, 6);
        for (int i = 0; i < ways.size(); ++i) {
            if (i && fits) wl->addWidget(separator);
            wl->addWidget(ways[i], 0, Qt::AlignLeft);
        }
        if (!fits || ways.size() < 2) delete separator;
        if (fits) wl->addStretch(1);
        auto* waysWidget = new QWidget;
        waysWidget->setLayout(wl);
        l->addWidget(waysWidget);
    }
    addInset(l, reportLine(s), 2);
    return w;
}

QWidget* MenuContent::deletedView(const AppState& s) {
    auto* w = new QWidget;
    auto* l = column(w, 0);
    auto* title = row(7);
    title->addWidget(new Glyph(GlyphKind::checkmark, Theme::green, 12));
    title->addWidget(label("Profile deleted", Theme::font(14, Weight::semibold), Theme::ink));
    title->addStretch(1);
    l->addLayout(title);
    addInset(l, new TextBlock("Your profile and everything Keelfold made from your messages are gone from this "
                                     "computer. Nothing new is built until you ask.",
                                     Theme::font(12.5), Theme::fact, 1.5),
                       8);
    if (s.deletionsOwed) {
        addInset(l, owedCard(s), 12);
    } else if (s.publicPageRemoved) {
        auto* gone = row(7);
        gone->addWidget(lineGlyph(GlyphKind::checkmark, 10), 0, Qt::AlignTop);
        auto* text = new TextBlock("Your public page is removed from the service.", Theme::font(12.5), Theme::fact, 1.5);
        text->setObjectName("pageRemoved");
        gone->addWidget(text, 1);
        addInset(l, gone, 10);
    }
    auto* build = new Button("Build a new profile", Button::Style::primary);
    build->setObjectName("buildNew");
    Access::markPrimary(build);
    connect(build, &QAbstractButton::clicked, this, [this] { ctx_.actions.buildNew(); });
    addInset(l, build, 14);
    // The struck claims outlive the profile until the user lets them go.
    if (const std::size_t struck = s.userClaims.struck.size()) {
        auto* forget = new TextBlock(esc(Texts::struckLine(struck)) +
                                         " <a href=\"forget\" style=\"font-weight:600\">Forget\u00a0them</a>",
                                     Theme::font(12), Theme::muted, 1.5);
        forget->setObjectName("struckClaims");
        connect(forget, &TextBlock::linkActivated, this, [this] {
            ctx_.actions.forgetStruckClaims();
            Access::announce(this, "Removed claims forgotten");
        });
        addInset(l, forget, 10);
    }
    return w;
}

QWidget* MenuContent::reportLine(const AppState& s) {
    const QFont f = Theme::font(12);
    auto* l = row(5);
    auto link = [&](const QString& text) {
        auto* b = new TextLink(text, Theme::muted, 12);
        connect(b, &QAbstractButton::clicked, this, [this] { reportFailure(); });
        return b;
    };
    switch (s.reportState.kind) {
        case ReportState::Kind::idle:
            l->addWidget(new Glyph(GlyphKind::paperplane, Theme::muted, 10));
            l->addWidget(label("Something keeps breaking?", f, Theme::muted));
            l->addWidget(link("Report it"));
            break;
        case ReportState::Kind::sending:
            l->setSpacing(6);
            l->addWidget(new Spinner(10, Theme::muted));
            l->addWidget(label("Sending report\u2026", f, Theme::muted));
            break;
        case ReportState::Kind::failed: {
            // Not "Try again": that is the failure's own button, above.
            l->addWidget(new Glyph(GlyphKind::paperplane, Theme::muted, 10));
            l->addWidget(label("Sending failed.", f, Theme::muted));
            auto* again = link("Send again");
            again->setAccessibleDescription("Send the report again");
            l->addWidget(again);
            break;
        }
        case ReportState::Kind::sent: {
            l->addWidget(new Glyph(GlyphKind::checkmark, Theme::green, 10));
            // The reference the user can read out when they write to us.
            auto* sent = label(q(Texts::reportSent(s.reportState.id)), f, Theme::muted);
            sent->setObjectName("reportSent");
            sent->setTextInteractionFlags(Qt::TextSelectableByMouse);
            l->addWidget(sent);
            break;
        }
    }
    l->addStretch(1);
    auto* w = new QWidget;
    w->setLayout(l);
    return w;
}

}  // namespace kf::ui
