#pragma once
// In-memory chats for the corpus tests. Every test runs in the fixed zone
// Asia/Kolkata (UTC+05:30, no daylight saving) and the en_US locale, so that
// a date handled in UTC instead of local time shows up as a wrong day or hour.

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "messages/ChatDB.h"

namespace kf::test {

// 2024-03-01 00:00:00 in Asia/Kolkata.
constexpr double kMar1 = 1709231400;
constexpr double kHour = 3600;
constexpr double kDay = 86400;

// The handles the fixtures' messages may name: every chat made here lists
// them as its senders, in this order, so a message may move between chats.
constexpr std::array<std::string_view, 4> kSenders = {"+15551234567", "+15552223333", "+1 555 123 4567",
                                                       "+15559990000"};

inline Message received(double date, std::optional<std::string> text,
                        std::optional<std::string_view> sender = kSenders[0]) {
    Message m;
    m.date = date;
    m.setText(std::move(text));
    if (sender) {
        const auto* it = std::find(kSenders.begin(), kSenders.end(), *sender);
        if (it == kSenders.end()) throw std::invalid_argument("not a fixture handle: " + std::string(*sender));
        m.sender = static_cast<std::uint32_t>(it - kSenders.begin() + 1);
    }
    return m;
}

inline Message sent(double date, std::optional<std::string> text) {
    Message m;
    m.date = date;
    m.isFromMe = true;
    m.setText(std::move(text));
    return m;
}

inline Message reaction(double date, bool fromMe) {
    Message m = fromMe ? sent(date, "Loved \u201Chi\u201D") : received(date, "Liked \u201Cok\u201D");
    m.setTapback("loved");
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
    c.senders.assign(kSenders.begin(), kSenders.end());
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
    c.senders.assign(kSenders.begin(), kSenders.end());
    c.messages = std::move(messages);
    return c;
}

// `count` messages one minute apart from `start`; every `mineEvery`-th is the user's.
std::vector<Message> series(double start, int count, const std::string& text = "hello",
                            int mineEvery = 0);

}  // namespace kf::test
