/*
 * Byte-wise text helpers: trimming ASCII white space, splitting on '\n', joining, strict 32-bit
 * parsing, and a check that an address is an absolute web address.
 */
#include "support/Strings.h"

#include <cctype>
#include <charconv>

namespace kf::Strings {

std::string trim(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    // Empty or all-blank input gives an empty string.
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

std::vector<std::string> splitLines(std::string_view s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= s.size()) {
        auto nl = s.find('\n', start);
        if (nl == std::string_view::npos) {
            // A trailing newline adds no empty last line: "a\n" gives {"a"}, while "a\n\nb" keeps
            // its empty middle line. A '\r' stays in its line.
            if (start < s.size()) out.emplace_back(s.substr(start));
            break;
        }
        out.emplace_back(s.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

bool parseInt32(std::string_view s, int& out) {
    if (s.empty()) return false;
    const char* b = s.data();
    // from_chars does not accept a leading '+', so it is stepped over: "+7" parses as 7.
    if (*b == '+') ++b;   // strtol-style leading plus
    auto [p, ec] = std::from_chars(b, s.data() + s.size(), out);
    // The whole text must be consumed and fit an int: "7 " fails, and 2147483648 fails as out of
    // range.
    return ec == std::errc() && p == s.data() + s.size();
}

bool isWebAddress(const std::string& url) {
    auto hostAfter = [&](std::string_view scheme) {
        if (url.size() <= scheme.size()) return false;
        for (std::size_t i = 0; i < scheme.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
        const char first = url[scheme.size()];
        return first != '/' && first != '?' && first != '#';
    };
    if (url.find_first_of(" \t\r\n") != std::string::npos) return false;
    return hostAfter("https://") || hostAfter("http://");
}

}  // namespace kf::Strings
