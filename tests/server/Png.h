#pragma once
// Just enough of a PNG reader to look at a screenshot: 8-bit grey, RGB or
// RGBA, not interlaced (what Chromium writes).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kf::test {

struct Image {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;   // 0xRRGGBB, row by row
    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

std::optional<Image> readPng(const std::string& path);

}  // namespace kf::test
