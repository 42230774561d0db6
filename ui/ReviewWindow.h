#pragma once
// The window "Keelfold — Profile": the whole profile to read and edit (the
// pending update while one waits for approval, its new sentences marked and
// the ones it drops listed under it), copy as standing instructions, delete,
// and close. Beside the text, where the sentence under the cursor came from:
// the messages behind it, read from the Messages database at that moment,
// and "Remove this"; below that the claims the user removed, to restore.

#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "ui/ViewContext.h"

class QLabel;
class QPlainTextEdit;
class QScrollArea;
class QVBoxLayout;

namespace kf::ui {

class Button;
class Caption;
class TextBlock;
class TextLink;

class ReviewWindow : public QWidget {
public:
    static constexpr int kDefaultWidth = 900;
    static constexpr int kDefaultHeight = 600;
    static constexpr int kMinimumWidth = 560;
    static constexpr int kMinimumHeight = 480;
    static constexpr int kSourcesWidth = 290;

    explicit ReviewWindow(ViewContext context, QWidget* parent = nullptr);
    ~ReviewWindow() override;

    // True while an update waits for approval and its text is there: the
    // editor then shows and edits the pending text.
    static bool editingPending(const AppState& s);
    // The window's title: it says when the text is a pending update.
    static QString titleFor(const AppState& s);

    QPlainTextEdit* editor() const { return editor_; }
    // The panel beside the text: it takes focus, its arrow keys move between
    // sentences and Delete removes the selected one.
    QWidget* sourcesPane() const;
    // "Done": in live auto mode the edits are stored and published first.
    void done();
    void copy();
    // Asks first; deletes and closes only when the user agrees.
    void deleteProfile();
    // Never larger than `available` (a screen's free area), frame included,
    // even where that is below the usual minimum.
    void fitTo(const QRect& available);

    // The sentence the cursor is in, as the text states it; nothing when the
    // cursor is in a heading or a blank line.
    std::optional<std::string> currentClaim() const;
    // Moves the cursor to the sentence `delta` sentences away.
    void moveClaim(int delta);
    // "Remove this": the sentence under the cursor goes on the struck list.
    void removeCurrent();

protected:
    void paintEvent(QPaintEvent*) override;
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    // One claim of the editor's text, in the editor's positions.
    struct Claim {
        int begin = 0;
        int end = 0;
        std::string text;
    };
    class SourcesPane;

    void applyTheme();
    void refresh();
    void edited();
    void findClaims();
    int claimAt(int position) const;
    void cursorMoved();
    // Shows where the current claim came from; `spoken`: the user moved
    // there by keyboard, and hears the sentence and what the panel says.
    void showCurrent(bool spoken);
    void fillSources();
    void announceCurrent();
    void markText();
    // The claim at `claim` is (part of) a sentence the pending update adds.
    bool isNew(int claim) const;
    void fillChanges();
    void fillStruck();

    ViewContext ctx_;
    int observer_ = 0;
    QPlainTextEdit* editor_ = nullptr;
    bool updating_ = false;
    Button* copyButton_ = nullptr;

    QWidget* banner_ = nullptr;         // "update waiting for your approval", or the last automatic update
    QWidget* bannerLine_ = nullptr;
    Caption* bannerCaption_ = nullptr;
    QLabel* bannerText_ = nullptr;
    QWidget* changes_ = nullptr;        // the sentences the update drops
    QWidget* changesLine_ = nullptr;
    TextBlock* removedList_ = nullptr;
    SourcesPane* pane_ = nullptr;
    QWidget* sourcesContent_ = nullptr;
    QVBoxLayout* sourcesLayout_ = nullptr;
    QWidget* struckSection_ = nullptr;
    QVBoxLayout* struckLayout_ = nullptr;
    std::string struckKey_;
    std::string changesKey_;   // the texts the pending changes were worked out for
    bool changesShown_ = false;
    bool struckOpen_ = false;

    std::vector<Claim> claims_;
    std::vector<std::pair<int, int>> newSpans_;   // sentences new in the update
    int current_ = -1;                            // index into claims_
    std::string shownKey_;                        // what the sources panel shows
    std::optional<int> keepClaim_;                // after a strike: the claim to select
    bool loading_ = false;
    bool speak_ = false;                          // announce what arrives
    QString status_;                              // where the shown claim came from, in words
    int generation_ = 0;
    std::vector<SourceExcerpt> excerpts_;
};

}  // namespace kf::ui
