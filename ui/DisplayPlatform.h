#pragma once
// A Platform that keeps everything inside the process: preferences and the
// token in memory, desktop operations recorded instead of performed, posted
// work queued until drain(). The snapshot mode draws with it so that nothing
// reaches the user's settings, keyring or screen; the widget tests read
// what it recorded.

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/Platform.h"

namespace kf::ui {

class MemoryPreferences final : public Preferences {
public:
    std::optional<std::string> string(const std::string& key) const override;
    std::optional<double> date(const std::string& key) const override;
    std::optional<std::int64_t> integer(const std::string& key) const override;
    void setString(const std::string& key, const std::string& value) override { values_[key] = value; }
    void setDate(const std::string& key, double t) override { values_[key] = t; }
    void setInteger(const std::string& key, std::int64_t v) override { values_[key] = v; }
    void remove(const std::string& key) override { values_.erase(key); }
    bool empty() const { return values_.empty(); }

private:
    std::map<std::string, std::variant<std::string, double, std::int64_t>> values_;
};

class MemoryCredentials final : public CredentialStore {
public:
    std::optional<std::string> read(const std::string& name) override {
        auto it = secrets_.find(name);
        if (it == secrets_.end()) return std::nullopt;
        return it->second;
    }
    Status write(const std::string& name, const std::string& secret) override {
        secrets_[name] = secret;
        return okStatus();
    }
    void remove(const std::string& name) override { secrets_.erase(name); }

private:
    std::map<std::string, std::string> secrets_;
};

class DisplayPlatform : public Platform {
public:
    // The clock reads `fixedNow` when set, the wall clock otherwise.
    std::optional<double> fixedNow;
    // Desktop calls, in order: "copy:<text>", "open:<url>", "reveal:<path>",
    // "alert:<title>", "ask:<title>" (answered no), "review".
    std::vector<std::string> calls;

    double now() const override;
    void post(std::function<void()> fn) override;
    std::unique_ptr<Timer> repeat(std::chrono::milliseconds interval, std::function<void()> tick) override;
    void background(std::function<void()> fn) override { post(std::move(fn)); }
    Preferences& preferences() override { return preferences_; }
    CredentialStore& credentials() override { return credentials_; }
    void copyToPasteboard(const std::string& text) override { calls.push_back("copy:" + text); }
    void openURL(const std::string& url) override { calls.push_back("open:" + url); }
    void revealFolder(const std::string& path) override { calls.push_back("reveal:" + path); }
    void alert(const std::string& title, const std::string&) override { calls.push_back("alert:" + title); }
    void ask(const Question& question, std::function<void(bool)> answer) override {
        calls.push_back("ask:" + question.title);
        answer(false);
    }
    void openReviewWindow() override { calls.push_back("review"); }

    // Runs the posted work, including work that it posts in turn.
    void drain();

private:
    MemoryPreferences preferences_;
    MemoryCredentials credentials_;
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
};

}  // namespace kf::ui
