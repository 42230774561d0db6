#pragma once
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace kf::Strings {

// printf-style formatting into a std::string ("." decimal point: we never
// call setlocale for LC_NUMERIC).
template <class... Args>
std::string format(const char* fmt, Args... args) {
    int n = std::snprintf(nullptr, 0, fmt, args...);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::snprintf(out.data(), out.size() + 1, fmt, args...);
    return out;
}

std::string trim(std::string_view s);
std::vector<std::string> splitLines(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// A signed 32-bit decimal, blanks already trimmed; nothing on any junk.
bool parseInt32(std::string_view s, int& out);
// True for an absolute http or https address with a host and no white space:
// the only addresses handed to a browser.
bool isWebAddress(const std::string& url);

}  // namespace kf::Strings
