#pragma once
// Decompression of gzip bodies the tests receive (the code under test only
// compresses). Link ZLIB::ZLIB.

#include <zlib.h>

#include <optional>
#include <string>
#include <string_view>

namespace kf::test {

// The data of a whole gzip stream; nothing when it is not one.
inline std::optional<std::string> gunzip(std::string_view bytes) {
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    char buffer[65536];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buffer);
        zs.avail_out = sizeof buffer;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - zs.avail_out);
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END || zs.avail_in != 0) return std::nullopt;
    return out;
}

}  // namespace kf::test
