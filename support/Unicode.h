#pragma once
// Unicode and locale services (ICU). Strings are UTF-8 throughout.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kf::Unicode {

// True when every byte is below 0x80 (checked eight bytes at a time: most
// message texts are plain ASCII, and this is their fast path everywhere).
bool isAscii(std::string_view bytes);
bool isValidUtf8(std::string_view bytes);
// Well-formed UTF-8 with each ill-formed sequence replaced by U+FFFD, in the
// way the Unicode standard recommends (maximal subparts).
std::string repairUtf8(std::string_view bytes);

// User-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view s);
std::string firstGraphemes(std::string_view s, std::size_t n);
std::string lastGraphemes(std::string_view s, std::size_t n);

// True when the code point's Numeric_Type is not None.
bool isNumberCodePoint(char32_t c);
// Calls fn(cluster) for each user-perceived character of s, in order.
void forEachGrapheme(std::string_view s, const std::function<void(std::string_view)>& fn);
// The first code point of a UTF-8 text (U+FFFD for a bad or empty one).
char32_t firstCodePoint(std::string_view s);
std::string lowerCase(std::string_view s);   // default case mapping, root locale

// Decimal with the user's locale's digit grouping (12,345 in English).
std::string groupedNumber(std::int64_t n);

// Calendar helpers in the user's default time zone. `t` is seconds since the
// Unix epoch.
int localHour(double t);
// ICU pattern such as "MMM yyyy" or "yyyy-MM-dd", user's locale and zone.
std::string formatDate(double t, const char* pattern);
// Days as machines read them: "yyyy-MM-dd" in the Gregorian calendar with
// ASCII digits, whatever calendar and digits the user's locale writes (a Thai
// locale counts Buddhist years, a Persian one writes its own digits); the
// day is the local one, in the user's zone.
std::string isoDay(double t);
// Start of day of such a text in the user's zone; strict parse.
std::optional<double> parseDay(std::string_view yyyyMMdd);
// Start of the day after it: a day is 23 or 25 hours long when the clocks change.
std::optional<double> parseDayEnd(std::string_view yyyyMMdd);

}  // namespace kf::Unicode
