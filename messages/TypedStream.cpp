#include "messages/TypedStream.h"

#include <cstdint>

#include "support/Unicode.h"

namespace kf::TypedStream {

std::optional<std::string> decodeText(std::string_view bytes) {
    // The text of an attributed body is the first archived NSString: its class
    // name, five bytes of archive bookkeeping, then a length and the UTF-8 bytes.
    constexpr std::string_view className = "NSString";
    const std::size_t at = bytes.find(className);
    if (at == std::string_view::npos) return std::nullopt;

    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    const std::size_t e = at + className.size();
    const std::size_t i = e + 5;
    if (i >= n) return std::nullopt;

    std::size_t length, start;
    switch (p[i]) {
        case 0x82:  // 32-bit little-endian length
            if (n < e + 10) return std::nullopt;
            length = std::size_t{p[i + 1]} | std::size_t{p[i + 2]} << 8 |
                     std::size_t{p[i + 3]} << 16 | std::size_t{p[i + 4]} << 24;
            start = i + 5;
            break;
        case 0x81:  // 16-bit little-endian length
            if (n < e + 8) return std::nullopt;
            length = std::size_t{p[i + 1]} | std::size_t{p[i + 2]} << 8;
            start = i + 3;
            break;
        case 0x00:
            return std::nullopt;
        default:  // the marker is itself the length
            length = p[i];
            start = i + 1;
            break;
    }
    if (length == 0 || length > n - start) return std::nullopt;

    // Ill-formed bytes still give a text, with U+FFFD in their place.
    return Unicode::repairUtf8(bytes.substr(start, length));
}

}  // namespace kf::TypedStream
