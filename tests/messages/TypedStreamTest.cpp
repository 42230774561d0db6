/*
 * Checks TypedStream::decodeText. It finds the first "NSString", skips the five bytes after it and
 * reads a length marker. 0x81 is followed by a two-byte little-endian length and 0x82 by a
 * four-byte one; 0x00 means no text, and any other byte is itself the length. The text must be
 * non-empty and fit inside the input, and invalid UTF-8 is repaired. Real blobs from shared
 * fixtures are checked when those fixtures are present.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "messages/TypedStream.h"
#include "support/Unicode.h"
#include "testsupport/MessagesFixture.h"
#include "tools/TypedStreamWriter.h"
#include "testsupport/TestSupport.h"

using namespace kf;
using namespace std::string_literals;

namespace {

const std::string cls = "NSString";
// The case "any five bytes are skipped" shows that the content of these bytes does not matter.
const std::string gap = "\x01\x94\x84\x01+";   // the five bytes between class name and length

struct Case {
    const char* what;
    std::string input;
    // nullopt means decodeText must return no text at all, not an empty string.
    std::optional<std::string> expected;
};

TEST(TypedStream, DecodesTheFirstStringOrNothing) {
    const std::string t300(300, 't');
    // Worked lengths: "\x81\x2C\x01" is 0x2C + 0x01·256 = 300 bytes. "\x82\xFF\xFF\xFF\xFF" asks
    // for far more bytes than exist and so gives nothing. "marker 0x83 too long" needs 0x83 = 131
    // bytes but has 130. Only the first class name is examined: a 0x00 marker there gives nothing
    // even though a valid string follows.
    const std::vector<Case> cases = {
        {"empty input", "", std::nullopt},
        {"no class name", "streamtyped NSMutableString hello", std::nullopt},
        {"one-byte length", "junk" + cls + gap + "\x05hello", "hello"},
        {"any five bytes are skipped", cls + "\xFF\x00\x81\x82\x00"s + "\x05hello", "hello"},
        {"trailing bytes ignored", cls + gap + "\x02hi" + "\x86\x84 more", "hi"},
        {"0x81 two-byte length", cls + gap + "\x81\x2C\x01" + t300 + "tail", t300},
        {"0x81 zero length", cls + gap + "\x81\x00\x00" + "hello", std::nullopt},
        {"0x81 with one length byte", cls + gap + "\x81\x05", std::nullopt},
        {"0x81 as the last byte", cls + gap + "\x81", std::nullopt},
        {"0x82 four-byte length", cls + gap + "\x82\x05\x00\x00\x00"s + "hello", "hello"},
        {"0x82 as the last byte", cls + gap + "\x82", std::nullopt},
        {"0x82 with three length bytes", cls + gap + "\x82\x05\x00\x00"s, std::nullopt},
        {"0x82 zero length", cls + gap + "\x82\x00\x00\x00\x00"s + "x", std::nullopt},
        {"0x82 huge length", cls + gap + "\x82\xFF\xFF\xFF\xFF" + "abc", std::nullopt},
        {"marker 0x00", cls + gap + "\x00"s + "hello", std::nullopt},
        {"length reaches the last byte", cls + gap + "\x03" + "abc", "abc"},
        {"length one byte too long", cls + gap + "\x04" + "abc", std::nullopt},
        {"class name in the last five bytes", "xx" + cls + "\x01\x02\x03\x04"s, std::nullopt},
        {"class name, five bytes, no marker", cls + gap, std::nullopt},
        {"only the first class name counts", cls + gap + "\x00"s + cls + gap + "\x02ok", std::nullopt},
        {"second string not taken", cls + gap + "\x03one" + cls + gap + "\x03two", "one"},
        {"lone 0xFF repaired", cls + gap + "\x03" + "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"cut sequence repaired", cls + gap + "\x04" + "ab\xE2\x82", "ab\xEF\xBF\xBD"},
        {"marker 0x80 is a length", cls + gap + "\x80" + std::string(0x80, 'q'), std::string(0x80, 'q')},
        {"marker 0x83 is a length", cls + gap + "\x83" + std::string(0x83, 'r'), std::string(0x83, 'r')},
        {"marker 0xFF is a length", cls + gap + "\xFF" + std::string(0xFF, 's'), std::string(0xFF, 's')},
        {"marker 0x83 too long", cls + gap + "\x83" + std::string(0x82, 'r'), std::nullopt},
        {"multi-byte text", cls + gap + "\x06" + "caf\xC3\xA9!", "caf\xC3\xA9!"},
        {"written by the sample generator", sample::TypedStreamWriter::attributedBody("round trip"), "round trip"},
    };
    // The case name is streamed into each failure message.
    for (const Case& c : cases)
        EXPECT_EQ(TypedStream::decodeText(c.input), c.expected) << c.what;
}

TEST(TypedStream, BlobsFromARealMessagesDatabase) {
    auto folder = test::sharedFixture("real/typedstream");
    if (!folder) GTEST_SKIP() << "shared fixtures not present";
    // Each fixture file is read whole and decoded as one blob.
    auto decode = [&](const char* name) { return TypedStream::decodeText(test::readFile(*folder + "/" + name)); };
    const std::vector<std::pair<const char*, std::optional<std::string>>> exact = {
        {"AttributedBodyTextOnly", "Noter test"},
        {"AttributedBodyTextOnly2", "Test 3"},
        {"0123456789", "0123456789"},
        {"Arabic", "\xD8\xA3\xD9\x87\xD9\x84\xD8\xA7\xD9\x8B \xD8\xA8\xD8\xA7\xD9\x84\xD8\xB9\xD8\xA7\xD9\x84\xD9\x85"},
        {"AppMessage", "\xEF\xBF\xBC"},
        {"Blank", std::nullopt},       // an empty string is archived with length 0
        {"ExtraData", std::nullopt},   // announces more bytes than it holds
    };
    for (const auto& [name, expected] : exact) EXPECT_EQ(decode(name), expected) << name;

    auto apostrophe = decode("chatdb-msg-452567");
    ASSERT_TRUE(apostrophe);
    // rfind with position 0 tests for a prefix, so the rest of the message may be anything.
    EXPECT_EQ(apostrophe->rfind("I\xE2\x80\x99m going to try", 0), 0u) << *apostrophe;
    auto longText = decode("LongMessage");
    ASSERT_TRUE(longText);
    EXPECT_EQ(longText->size(), 2359u);
    auto lyrics = decode("AppleMusicLyrics");
    ASSERT_TRUE(lyrics);
    EXPECT_EQ(lyrics->size(), 145u);
    EXPECT_EQ(lyrics->rfind("https://music.apple.com/", 0), 0u);
    auto weird = decode("WeirdText");
    ASSERT_TRUE(weird);
    // Only the grapheme count is checked, not the exact bytes.
    EXPECT_EQ(Unicode::graphemeCount(*weird), 11u);
}

}  // namespace
