#pragma once
// gzip compression in memory (zlib), for uploads.

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace kf::Gzip {

// `data` as one gzip member. Nothing when zlib fails or when the compressed
// bytes would exceed `limit`, in which case compression stops as soon as the
// limit is passed.
std::optional<std::string> compress(std::string_view data,
                                    std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace kf::Gzip
