/*
 * Compresses a buffer in memory into one gzip member with zlib's deflate. Input goes in slices of
 * at most 1 GiB, and output is collected through a 64 KiB buffer. A size limit ends compression as
 * soon as the output grows past it.
 */
#include "service/Gzip.h"

#include <zlib.h>

#include <algorithm>
#include <array>

namespace kf::Gzip {

namespace {

// Window bits 15 plus 16: a gzip header and trailer instead of zlib's.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemLevel = 8;
// zlib counts in 32-bit unsigned values; larger inputs go in slices.
constexpr std::size_t kSlice = 1u << 30;

}  // namespace

std::optional<std::string> compress(std::string_view data, std::size_t limit) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    std::string out;
    std::array<unsigned char, 64 * 1024> buffer;
    std::size_t offset = 0;
    int rc = Z_OK;
    do {
        // Empty input gives a slice of 0 and an offset that already equals the size, so the first
        // pass finishes with Z_FINISH and yields only the gzip header and trailer.
        const std::size_t slice = std::min(kSlice, data.size() - offset);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
        zs.avail_in = static_cast<uInt>(slice);
        offset += slice;
        // Only the last slice finishes the stream: 2.5 GiB goes in as 1 GiB, 1 GiB and 0.5 GiB,
        // and only the third uses Z_FINISH.
        const int flush = offset == data.size() ? Z_FINISH : Z_NO_FLUSH;
        do {
            zs.next_out = buffer.data();
            zs.avail_out = static_cast<uInt>(buffer.size());
            rc = deflate(&zs, flush);
            if (rc == Z_STREAM_ERROR) break;
            out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - zs.avail_out);
            // The limit is checked after each chunk is appended, so the output may pass it by up
            // to 64 KiB before stopping. Setting Z_STREAM_ERROR ends both loops, and the caller
            // gets nothing.
            if (out.size() > limit) rc = Z_STREAM_ERROR;
        } while (rc != Z_STREAM_ERROR && zs.avail_out == 0);
    } while (rc != Z_STREAM_ERROR && rc != Z_STREAM_END);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

}  // namespace kf::Gzip
