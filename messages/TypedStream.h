#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace kf::TypedStream {

// The first archived string of an attributedBody blob, without parsing the
// archive; nothing when the pattern does not match. Never reads out of bounds.
std::optional<std::string> decodeText(std::string_view bytes);

}  // namespace kf::TypedStream
