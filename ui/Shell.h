#pragma once
// What the views ask of the application around them: the shell's own
// operations and the questions only the user can answer. The tray
// application implements it; the snapshot mode and the tests have their own.

#include <optional>
#include <string>

namespace kf::ui {

// A question with two answers, the affirmative one named.
struct Question {
    std::string title;
    std::string text;
    std::string details;       // shown on request (what exactly would be sent)
    std::string acceptLabel;   // "Send", "Delete"
    bool destructive = false;
};

class Shell {
public:
    virtual ~Shell() = default;
    virtual void checkForUpdates() = 0;
    virtual void showAbout() = 0;
    virtual void quit() = 0;
    // The user picks a Messages database file; nothing when cancelled.
    virtual std::optional<std::string> askForDatabase(const std::string& startFolder) = 0;
    // True when the user accepts.
    virtual bool confirm(const Question& question) = 0;
};

}  // namespace kf::ui
