#pragma once
// In-memory chats for the corpus tests. Every test runs in the fixed zone
// Asia/Kolkata (UTC+05:30, no daylight saving) and the en_US locale, so that
// a date handled in UTC instead of local time shows up as a wrong day or hour.

#include <optional>
#include <string>
#include <vector>

#include "messages/ChatDB.h"

namespace kf::test {

// 2024-03-01 00:00:00 in Asia/Kolkata.
constexpr double kMar1 = 1709231400;
constexpr double kHour = 3600;
constexpr double kDay = 86400;

inline Message received(double date, std::optional<std::string> text,
                        std::optional<std::string> sender = "+15551234567") {
    Message m;
    m.date = date;
    m.text = std::move(text);
    m.sender = std::move(sender);
    return m;
}

inline Message sent(double date, std::optional<std::string> text) {
    Message m;
    m.date = date;
    m.isFromMe = true;
    m.text = std::move(text);
    return m;
}

inline Message reaction(double date, bool fromMe) {
    Message m = fromMe ? sent(date, "Loved \u201Chi\u201D") : received(date, "Liked \u201Cok\u201D");
    m.tapback = "loved";
    return m;
}

inline Message systemEvent(double date) {
    Message m = received(date, "renamed the conversation");
    m.isSystemEvent = true;
    return m;
}

inline Chat oneToOne(std::string identifier, std::vector<Message> messages = {}) {
    Chat c;
    c.identifier = identifier;
    c.participants = {std::move(identifier)};
    c.messages = std::move(messages);
    return c;
}

inline Chat group(std::vector<std::string> participants, std::vector<Message> messages = {},
                  std::optional<std::string> displayName = std::nullopt) {
    Chat c;
    c.identifier = "chat1000";
    c.isGroup = true;
    c.displayName = std::move(displayName);
    c.participants = std::move(participants);
    c.messages = std::move(messages);
    return c;
}

// `count` messages one minute apart from `start`; every `mineEvery`-th is the user's.
std::vector<Message> series(double start, int count, const std::string& text = "hello",
                            int mineEvery = 0);

}  // namespace kf::test
