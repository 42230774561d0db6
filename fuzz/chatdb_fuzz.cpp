// The Messages reader over damaged database files: the input is the database
// file itself (seeds are small valid databases for the fuzzer to mutate).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "Fail.h"
#include "InputFile.h"
#include "messages/ChatDB.h"
#include "support/Unicode.h"

namespace {

using kf::fuzz::fail;

// An absent text passes; a present one must be well-formed UTF-8.
bool validOrAbsent(const std::string* s) { return !s || kf::Unicode::isValidUtf8(*s); }
// Forwards to the pointer form, passing null when the optional is empty.
bool validOrAbsent(const std::optional<std::string>& s) { return validOrAbsent(s ? &*s : nullptr); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // writeInput returns the private folder, so joining "chat.db" gives the path of the file it
    // has just replaced.
    const std::string path = kf::Files::join(
        kf::fuzz::writeInput("chat.db", {reinterpret_cast<const char*>(data), size}), "chat.db");
    auto result = kf::ChatDB::extract(path, kf::fuzz::tempDir());
    if (!result) {
        // A failed extraction must still be a chatDB error that carries a description.
        if (result.error().kind != kf::Error::Kind::chatDB || result.error().description.empty())
            fail("an extraction error of another kind, or without a description");
        return 0;
    }
    // The total across all chats bounds recoveredFromBlob below.
    std::int64_t messages = 0;
    for (const kf::Chat& chat : result->chats) {
        if (chat.messages.empty()) fail("a chat without messages");
        messages += static_cast<std::int64_t>(chat.messages.size());
        if (!kf::Unicode::isValidUtf8(chat.identifier) || !validOrAbsent(chat.displayName))
            fail("a chat's text is not UTF-8");
        for (const std::string& p : chat.participants)
            if (!kf::Unicode::isValidUtf8(p)) fail("a participant is not UTF-8");
        for (const kf::Message& m : chat.messages)
            if (!validOrAbsent(m.text()) || !validOrAbsent(chat.sender(m))) fail("a message's text is not UTF-8");
    }
    // With ">" as the order, is_sorted demands non-increasing message counts: 5, 3, 3, 1 passes
    // and 3, 5 fails.
    if (!std::is_sorted(result->chats.begin(), result->chats.end(), [](const kf::Chat& a, const kf::Chat& b) {
            return a.messages.size() > b.messages.size();
        }))
        fail("chats are not ordered by message count");
    // A count of 0 up to the total, e.g. 7 of 7, passes.
    if (result->recoveredFromBlob < 0 || result->recoveredFromBlob > messages)
        fail("more texts recovered than messages read");
    return 0;
}
