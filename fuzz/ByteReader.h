#pragma once
// Takes structured values from a fuzz input, front to back. An exhausted
// input gives zeros and empty strings, so every input decodes to something.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kf::fuzz {

class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size)
        : rest_(reinterpret_cast<const char*>(data), size) {}

    bool empty() const { return rest_.empty(); }

    template <class T>
    T integer() {
        unsigned char raw[sizeof(T)] = {};
        std::size_t n = std::min(sizeof(T), rest_.size());
        if (n > 0) std::memcpy(raw, rest_.data(), n);   // an empty input may have no data pointer
        rest_.remove_prefix(n);
        T value;
        std::memcpy(&value, raw, sizeof(T));
        return value;
    }

    // A number in [0, n); n must be positive.
    std::size_t below(std::size_t n) { return integer<std::uint16_t>() % n; }
    bool flag() { return integer<std::uint8_t>() & 1; }

    // Up to `max` bytes, as many as a length field says (and the input holds).
    std::string_view bytes(std::size_t max) {
        std::size_t n = std::min({static_cast<std::size_t>(integer<std::uint16_t>()), max, rest_.size()});
        std::string_view out = rest_.substr(0, n);
        rest_.remove_prefix(n);
        return out;
    }

    // Everything not taken yet.
    std::string_view rest() {
        std::string_view out = rest_;
        rest_.remove_prefix(rest_.size());
        return out;
    }

private:
    std::string_view rest_;
};

}  // namespace kf::fuzz
