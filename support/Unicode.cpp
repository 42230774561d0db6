/*
 * UTF-8 validation and repair, grapheme counting and cutting, case mapping, number grouping and
 * local dates, built on ICU. Text checks take an ASCII path before any ICU work. The grapheme
 * functions all cut along one boundary list made by a per-thread break iterator. The ICU
 * formatters, time zone and Gregorian calendar are kept per thread, so no two threads share them.
 * isoDay also caches the last local day it computed.
 */
#include "support/Unicode.h"

#include <unicode/brkiter.h>
#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace kf::Unicode {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when ill-formed;
// `bad` then receives the length of the maximal subpart to replace.
std::size_t sequenceAt(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size();
    unsigned char c = p[i];
    // bad defaults to 1, so a stray continuation byte or an impossible lead byte (0x80 to 0xC1,
    // 0xF5 to 0xFF) becomes one U+FFFD each.
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t len;
    // lo and hi narrow only the second byte's range. E0 needs A0 to BF, which refuses overlong
    // forms. ED needs 80 to 9F, which refuses surrogates. F0 needs 90 to BF and F4 needs 80 to 8F,
    // which keep the value within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) { len = 3; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) { len = 4; hi = 0x8F; }
    else return 0;
    for (std::size_t k = 1; k < len; ++k) {
        // A sequence cut off by the end of the text reports its valid prefix as bad: E2 82 as the
        // last two bytes gives bad = 2, which becomes a single U+FFFD.
        if (i + k >= n) { bad = k; return 0; }
        unsigned char b = p[i + k];
        unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
        // bad = k covers only the valid prefix: E2 41 gives bad = 1, so only E2 is replaced and 41
        // is read again as 'A'.
        if (b < l || b > h) { bad = k; return 0; }
    }
    return len;
}

const icu::Locale& userLocale() {
    // The locale is fixed at first use for the whole process; later changes to ICU's default
    // locale are not seen.
    static const icu::Locale loc = [] {
        icu::Locale d = icu::Locale::getDefault();
        // A C or POSIX default, which ICU names en_US_POSIX, is swapped for en_US so that
        // groupedNumber still groups digits.
        std::string name = d.getName();
        // The C/POSIX locale maps to en_US_POSIX, which has no grouping.
        if (name.empty() || name == "en_US_POSIX" || name == "c" || name == "C")
            return icu::Locale("en_US");
        return d;
    }();
    return loc;
}

icu::BreakIterator* graphemeIterator() {
    // Each thread gets its own iterator, because the iterator holds the text it walks and its
    // position in it. A creation failure leaves nullptr, and boundaries then falls back to bytes.
    thread_local std::unique_ptr<icu::BreakIterator> it = [] {
        UErrorCode st = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> b(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), st));
        if (U_FAILURE(st)) b.reset();
        return b;
    }();
    return it.get();
}

// Byte offsets of every grapheme boundary of s, 0 and s.size() included.
std::vector<std::size_t> boundaries(std::string_view s) {
    std::vector<std::size_t> out;
    out.push_back(0);
    if (s.empty()) return out;
    icu::BreakIterator* bi = graphemeIterator();
    UErrorCode st = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &st);
    // Without an iterator, or when the UText cannot be opened, every byte is treated as a
    // boundary, so counts become byte counts.
    if (!bi || U_FAILURE(st)) {
        if (ut) utext_close(ut);
        for (std::size_t i = 1; i <= s.size(); ++i) out.push_back(i);
        return out;
    }
    // The UText reads s in place, so s must outlive it until utext_close. For UTF-8 text the
    // boundaries come back as byte offsets.
    bi->setText(ut, st);
    for (int32_t b = bi->next(); b != icu::BreakIterator::DONE; b = bi->next())
        out.push_back(static_cast<std::size_t>(b));
    utext_close(ut);
    // This makes s.size() the last offset in every case, which the cutting functions rely on.
    if (out.back() != s.size()) out.push_back(s.size());
    return out;
}

// ASCII text: every byte is a cluster except CR LF, which is one.
std::size_t asciiClusters(std::string_view s) {
    std::size_t n = s.size();
    // "a\r\nb" has 4 bytes but 3 clusters.
    for (std::size_t i = 0; i + 1 < s.size(); ++i)
        if (s[i] == '\r' && s[i + 1] == '\n') --n;
    return n;
}

}  // namespace

bool isAscii(std::string_view s) {
    std::size_t i = 0;
    // Each step tests eight bytes by masking the high bit of each; memcpy avoids an unaligned
    // load. Fewer than eight remaining bytes are checked one by one.
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if (word & 0x8080808080808080ull) return false;
    }
    for (; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
}

bool isValidUtf8(std::string_view bytes) {
    if (isAscii(bytes)) return true;
    std::size_t i = 0, bad;
    while (i < bytes.size()) {
        // ASCII bytes skip sequenceAt.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) { ++i; continue; }
        std::size_t len = sequenceAt(bytes, i, bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string repairUtf8(std::string_view bytes) {
    // Valid input is copied unchanged; only invalid input is rebuilt piece by piece.
    if (isValidUtf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t i = 0, bad;
    while (i < bytes.size()) {
        std::size_t len = sequenceAt(bytes, i, bad);
        if (len) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            // EF BF BD is U+FFFD in UTF-8, so "a\xC3" becomes "a" followed by one U+FFFD.
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

std::size_t graphemeCount(std::string_view s) {
    if (isAscii(s)) return asciiClusters(s);
    // The list holds one more offset than there are clusters: "e" plus a combining acute is 3
    // bytes with offsets {0, 3}, which is one cluster.
    return boundaries(s).size() - 1;
}

std::string firstGraphemes(std::string_view s, std::size_t n) {
    // Cutting by bytes is refused when '\r' is present, because a cut could split a CR LF pair
    // that forms one cluster.
    if (isAscii(s) && s.find('\r') == std::string_view::npos)
        return std::string(s.substr(0, n));
    auto b = boundaries(s);
    // b[n] is the end of the n-th cluster; when n is at least the number of clusters, all of s is
    // returned.
    if (n + 1 >= b.size()) return std::string(s);
    return std::string(s.substr(0, b[n]));
}

std::string lastGraphemes(std::string_view s, std::size_t n) {
    if (isAscii(s) && s.find('\r') == std::string_view::npos)
        return std::string(s.size() > n ? s.substr(s.size() - n) : s);
    auto b = boundaries(s);
    std::size_t clusters = b.size() - 1;
    if (n >= clusters) return std::string(s);
    // b[clusters - n] is where the last n clusters begin: with 5 clusters and n = 2, the result is
    // the text from b[3] on.
    return std::string(s.substr(b[clusters - n]));
}

void forEachGrapheme(std::string_view s, const std::function<void(std::string_view)>& fn) {
    auto b = boundaries(s);
    // Empty s gives the boundaries {0}, so fn is never called.
    for (std::size_t i = 0; i + 1 < b.size(); ++i) fn(s.substr(b[i], b[i + 1] - b[i]));
}

char32_t firstCodePoint(std::string_view s) {
    // sequenceAt reads p[i] without a bounds check, so empty text must be handled first.
    if (s.empty()) return 0xFFFD;
    std::size_t bad;
    std::size_t len = sequenceAt(s, 0, bad);
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    switch (len) {
        case 1: return p[0];
        // A two-byte lead keeps 5 bits and a continuation byte keeps 6: C3 A9 gives (3 << 6) |
        // 0x29 = 0xE9.
        case 2: return ((p[0] & 0x1F) << 6) | (p[1] & 0x3F);
        case 3: return ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        case 4:
            return ((p[0] & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
                   (p[3] & 0x3F);
        // An ill-formed start gives U+FFFD, not any value taken from its bytes.
        default: return 0xFFFD;
    }
}

bool isNumberCodePoint(char32_t c) {
    if (c >= '0' && c <= '9') return true;
    // No ASCII character other than the digits has a numeric type, so ICU is asked only about code
    // points above 0x7F.
    if (c < 0x80) return false;
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string lowerCase(std::string_view s) {
    // ASCII text only maps A to Z. Other text goes through ICU, whose lowercasing can change the
    // byte length.
    if (isAscii(s)) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // With the root locale, no language-specific rules such as Turkish dotted and dotless i apply.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string groupedNumber(std::int64_t n) {
    // The formatter is created once per thread with the user's locale. If creation fails, the
    // plain to_string text is used, such as "12345" without grouping.
    thread_local std::unique_ptr<icu::NumberFormat> fmt = [] {
        UErrorCode st = U_ZERO_ERROR;
        std::unique_ptr<icu::NumberFormat> f(icu::NumberFormat::createInstance(userLocale(), st));
        if (U_FAILURE(st)) f.reset();
        return f;
    }();
    if (!fmt) return std::to_string(n);
    icu::UnicodeString u;
    fmt->format(static_cast<int64_t>(n), u);
    std::string out;
    u.toUTF8String(out);
    return out;
}

int localHour(double t) {
    // The default zone is read once per thread, so that thread does not see a later zone change.
    thread_local std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    int32_t raw = 0, dst = 0;
    UErrorCode st = U_ZERO_ERROR;
    double ms = t * 1000.0;
    // With local false, ms is taken as UTC, and the raw and daylight-saving offsets are returned
    // separately. On failure both are set to zero, which gives UTC.
    zone->getOffset(ms, false, raw, dst, st);
    if (U_FAILURE(st)) raw = dst = 0;
    // Flooring before fmod keeps times before the epoch correct: -1 s in UTC gives fmod -1, plus
    // 86400 is 86399, which is hour 23.
    double local = std::floor((ms + raw + dst) / 1000.0);
    long long secOfDay = static_cast<long long>(std::fmod(local, 86400.0));
    if (secOfDay < 0) secOfDay += 86400;
    return static_cast<int>(secOfDay / 3600);
}

std::string formatDate(double t, const char* pattern) {
    // Formatters are cached by pattern text. A pattern ICU refuses leaves a null entry, so it is
    // tried again on each call and gives empty text.
    thread_local std::map<std::string, std::unique_ptr<icu::SimpleDateFormat>> cache;
    auto& fmt = cache[pattern];
    if (!fmt) {
        UErrorCode st = U_ZERO_ERROR;
        fmt = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString::fromUTF8(pattern),
                                                      userLocale(), st);
        if (U_FAILURE(st)) {
            fmt.reset();
            return {};
        }
    }
    icu::UnicodeString u;
    // UDate counts milliseconds since the epoch.
    fmt->format(static_cast<UDate>(t * 1000.0), u);
    std::string out;
    u.toUTF8String(out);
    return out;
}

namespace {

// A Gregorian calendar in the user's zone, one per thread.
icu::Calendar* gregorian() {
    // The calendar takes the default zone at first use in each thread. startOfDay and isoDay both
    // set leniency and fields themselves before each use, because they share it.
    thread_local std::unique_ptr<icu::Calendar> cal = [] {
        UErrorCode st = U_ZERO_ERROR;
        std::unique_ptr<icu::Calendar> c(
            new icu::GregorianCalendar(icu::TimeZone::createDefault(), icu::Locale::getRoot(), st));
        if (U_FAILURE(st)) c.reset();
        return c;
    }();
    return cal.get();
}

// Returns local midnight of a strict yyyy-MM-dd day, moved by addDays calendar days, as epoch
// seconds.
std::optional<double> startOfDay(std::string_view s, int addDays) {
    // Strict yyyy-MM-dd only; lenient forms such as one-digit months are refused.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    auto digits = [&](std::size_t from, std::size_t count, int& out) {
        out = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            out = out * 10 + (s[i] - '0');
        }
        return true;
    };
    int y, m, d;
    if (!digits(0, 4, y) || !digits(5, 2, m) || !digits(8, 2, d)) return std::nullopt;
    // This check only bounds each field; a day 31 in a 30-day month is left to the calendar below.
    if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
    icu::Calendar* cal = gregorian();
    if (!cal) return std::nullopt;
    UErrorCode st = U_ZERO_ERROR;
    // A non-lenient calendar makes 2023-02-30 fail in getTime instead of rolling over to March 2.
    cal->setLenient(false);
    // clear() drops the milliseconds and other fields left by isoDay's setTime, which set() does
    // not reset.
    cal->clear();
    cal->set(y, m - 1, d, 0, 0, 0);
    cal->getTime(st);
    if (U_FAILURE(st)) return std::nullopt;   // e.g. 2023-02-30
    // Adding one calendar day, not 86400 seconds, lands on the true next midnight when the clocks
    // change.
    if (addDays != 0) cal->add(UCAL_DATE, addDays, st);
    UDate when = cal->getTime(st);
    if (U_FAILURE(st)) return std::nullopt;
    return when / 1000.0;
}

}  // namespace

std::string isoDay(double t) {
    // Transcripts format a date per line and neighbouring lines share their day.
    thread_local double from = 1, to = 0;
    thread_local char text[32] = {};
    // Any t inside the last computed local day returns the cached text without touching the
    // calendar.
    if (t >= from && t < to) return text;
    icu::Calendar* cal = gregorian();
    if (!cal) return {};
    UErrorCode st = U_ZERO_ERROR;
    // startOfDay leaves the shared calendar non-lenient, so leniency is set back on each time
    // here.
    cal->setLenient(true);
    cal->setTime(static_cast<UDate>(t * 1000.0), st);
    // The Gregorian calendar gives Gregorian years whatever calendar the locale uses;
    // UCAL_EXTENDED_YEAR counts years before 1 CE as 0 and below.
    const int y = cal->get(UCAL_EXTENDED_YEAR, st), m = cal->get(UCAL_MONTH, st) + 1, d = cal->get(UCAL_DATE, st);
    if (U_FAILURE(st)) return {};
    cal->set(UCAL_HOUR_OF_DAY, 0);
    cal->set(UCAL_MINUTE, 0);
    cal->set(UCAL_SECOND, 0);
    cal->set(UCAL_MILLISECOND, 0);
    const double start = cal->getTime(st) / 1000.0;
    cal->add(UCAL_DATE, 1, st);
    const double end = cal->getTime(st) / 1000.0;
    // The clamps keep the text to ten characters: years outside 0 to 9999 print as 0000 or 9999.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", std::clamp(y, 0, 9999), std::clamp(m, 1, 12), std::clamp(d, 1, 31));
    // The day is cached only when every ICU call succeeded and t lies inside it. Otherwise the
    // empty range forces the next call to recompute.
    if (U_SUCCESS(st) && start <= t && t < end) from = start, to = end;
    else from = 1, to = 0;
    return text;
}

std::optional<double> parseDay(std::string_view s) { return startOfDay(s, 0); }

// The range [parseDay(a), parseDayEnd(b)) covers day b completely, however long that day is.
std::optional<double> parseDayEnd(std::string_view s) { return startOfDay(s, 1); }

}  // namespace kf::Unicode
