#pragma once
// The window "Keelfold — Profile": the whole profile to read and edit (the
// pending update while one waits for approval), copy as standing
// instructions, delete, and close.

#include <QWidget>

#include "ui/ViewContext.h"

class QPlainTextEdit;

namespace kf::ui {

class Button;

class ReviewWindow : public QWidget {
public:
    static constexpr int kDefaultWidth = 640;
    static constexpr int kDefaultHeight = 560;
    static constexpr int kMinimumWidth = 560;
    static constexpr int kMinimumHeight = 480;

    explicit ReviewWindow(ViewContext context, QWidget* parent = nullptr);
    ~ReviewWindow() override;

    // True while an update waits for approval and its text is there: the
    // editor then shows and edits the pending text.
    static bool editingPending(const AppState& s);

    QPlainTextEdit* editor() const { return editor_; }
    // "Done": in live auto mode the edits are stored and published first.
    void done();
    void copy();
    // Asks first; deletes and closes only when the user agrees.
    void deleteProfile();
    // Never larger than `available` (a screen's free area), frame included,
    // even where that is below the usual minimum.
    void fitTo(const QRect& available);

protected:
    void paintEvent(QPaintEvent*) override;
    bool event(QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void showEvent(QShowEvent* e) override;

private:
    void applyTheme();
    void refresh();
    void edited();

    ViewContext ctx_;
    int observer_ = 0;
    QPlainTextEdit* editor_ = nullptr;
    bool updating_ = false;
};

}  // namespace kf::ui
