/*
 * Decodes a non-interlaced 8-bit greyscale, RGB or RGBA PNG into 0xRRGGBB pixels, or gives nothing
 * for any other format or a damaged file. readPng walks the chunks, takes size and format from
 * IHDR and joins every IDAT body. It inflates them with zlib in one call, then undoes each row's
 * filter against the previous row with the help of be32 and paeth.
 */
#include "Png.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "testsupport/TestSupport.h"

namespace kf::test {

namespace {

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// PNG's Paeth predictor picks the neighbour closest to a + b - c, with ties going to a, then b.
int paeth(int a, int b, int c) {
    int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
}

}  // namespace

std::optional<Image> readPng(const std::string& path) {
    std::string file = readFile(path);
    const auto* d = reinterpret_cast<const unsigned char*>(file.data());
    if (file.size() < 8 || std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) != 0) return std::nullopt;
    Image img;
    int channels = 0;
    std::string idat;
    // Each chunk is a 4-byte length, a 4-byte type, the body and a 4-byte CRC, hence 12 bytes
    // besides the body.
    for (std::size_t at = 8; at + 12 <= file.size();) {
        std::uint32_t len = be32(d + at);
        std::string type(file, at + 4, 4);
        if (at + 12 + len > file.size()) return std::nullopt;
        const unsigned char* body = d + at + 8;
        if (type == "IHDR") {
            img.width = static_cast<int>(be32(body));
            img.height = static_cast<int>(be32(body + 4));
            int depth = body[8], colour = body[9], interlace = body[12];
            channels = colour == 0 ? 1 : colour == 2 ? 3 : colour == 6 ? 4 : 0;
            if (depth != 8 || channels == 0 || interlace != 0) return std::nullopt;
        } else if (type == "IDAT") {
            idat.append(reinterpret_cast<const char*>(body), len);
        } else if (type == "IEND") {
            break;
        }
        at += 12 + len;
    }
    if (img.width <= 0 || img.height <= 0) return std::nullopt;

    const std::size_t stride = static_cast<std::size_t>(img.width) * channels;
    // Every row carries a leading filter byte, so a 3-pixel RGB row is 9 + 1 = 10 bytes; the
    // inflated size must match exactly.
    std::vector<unsigned char> raw((stride + 1) * img.height);
    uLongf rawLen = raw.size();
    if (uncompress(raw.data(), &rawLen, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
        rawLen != raw.size())
        return std::nullopt;

    // prev starts zeroed, so the first row sees b = c = 0.
    std::vector<unsigned char> prev(stride, 0), cur(stride);
    img.pixels.reserve(static_cast<std::size_t>(img.width) * img.height);
    for (int y = 0; y < img.height; ++y) {
        const unsigned char* line = raw.data() + y * (stride + 1);
        int filter = line[0];
        for (std::size_t i = 0; i < stride; ++i) {
            // a and c fall to zero for a row's first pixel; sums wrap to a byte at the cast below.
            int a = i >= static_cast<std::size_t>(channels) ? cur[i - channels] : 0;
            int b = prev[i];
            int c = i >= static_cast<std::size_t>(channels) ? prev[i - channels] : 0;
            int x = line[1 + i];
            switch (filter) {
                case 1: x += a; break;
                case 2: x += b; break;
                case 3: x += (a + b) / 2; break;
                case 4: x += paeth(a, b, c); break;
                // Filter 0, and any unknown type, keep the byte as it is.
                default: break;
            }
            cur[i] = static_cast<unsigned char>(x);
        }
        for (int px = 0; px < img.width; ++px) {
            const unsigned char* p = cur.data() + static_cast<std::size_t>(px) * channels;
            // Grey replicates the byte, e.g. 0x40 * 0x010101 = 0x404040; RGBA's alpha byte is
            // skipped.
            std::uint32_t rgb = channels == 1 ? (p[0] * 0x010101u) : (std::uint32_t(p[0]) << 16 | p[1] << 8 | p[2]);
            img.pixels.push_back(rgb);
        }
        std::swap(prev, cur);
    }
    return img;
}

}  // namespace kf::test
