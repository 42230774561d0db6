#pragma once
// A stable digest of bytes (BLAKE2b, 256 bits) in lower-case hex: the same
// text gives the same digest on every run and every machine, so digests can
// be stored and compared later.

#include <string>
#include <string_view>

namespace kf::Digest {

std::string hex(std::string_view bytes);

}  // namespace kf::Digest
