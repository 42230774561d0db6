// The typed-stream decoder over any bytes, checked against a plain reading of
// the format done with bounds-checked accesses only.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "messages/TypedStream.h"
#include "support/Unicode.h"

namespace {

using Bytes = std::string_view;

// The class name, five bytes of bookkeeping, a length marker (one byte, or
// 0x81 + 16 bits, or 0x82 + 32 bits, little-endian), then the UTF-8 bytes.
std::optional<std::string> reference(Bytes in) {
    std::size_t at = in.find("NSString");
    if (at == Bytes::npos) return std::nullopt;
    std::size_t i = at + 8 + 5;
    if (i >= in.size()) return std::nullopt;
    auto byte = [&](std::size_t k) { return static_cast<std::size_t>(static_cast<unsigned char>(in.at(k))); };
    std::size_t length = 0, start = 0;
    switch (byte(i)) {
        case 0x00: return std::nullopt;
        case 0x81:
            if (in.size() < i + 3) return std::nullopt;
            length = byte(i + 1) | byte(i + 2) << 8;
            start = i + 3;
            break;
        case 0x82:
            if (in.size() < i + 5) return std::nullopt;
            length = byte(i + 1) | byte(i + 2) << 8 | byte(i + 3) << 16 | byte(i + 4) << 24;
            start = i + 5;
            break;
        default:
            length = byte(i);
            start = i + 1;
    }
    if (length == 0 || start + length > in.size()) return std::nullopt;
    return kf::Unicode::repairUtf8(in.substr(start, length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input sits in a heap block of exactly its size: a read past the end is caught.
    const Bytes in(reinterpret_cast<const char*>(data), size);
    const auto got = kf::TypedStream::decodeText(in);
    const auto want = reference(in);
    if (got != want || (got && (got->empty() || !kf::Unicode::isValidUtf8(*got)))) {
        std::fprintf(stderr, "decoded %s, expected %s\n", got ? got->c_str() : "(none)",
                     want ? want->c_str() : "(none)");
        std::abort();
    }
    return 0;
}
