#pragma once
// Writes attributedBody values the way the Messages app archives a plain
// attributed string (typedstream format, one message part, no styling).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kf::sample::TypedStreamWriter {

// The archive of an NSAttributedString holding `utf8` with one message-part
// attribute over the whole text. An empty text gives the archive of an empty
// string, whose length field is zero.
std::string attributedBody(std::string_view utf8);

// The same as current macOS archives a message whose text the data detectors
// recognised (a date, an address, a number): a second attribute holding the
// detector's archived result, `detectorBytes` of it. Such bodies run to a
// kilobyte or more where the plain one is a couple of hundred bytes.
std::string attributedBody(std::string_view utf8, std::size_t detectorBytes);

// A typedstream integer: one byte for -110..127 (here: 0..127), 0x81 and a
// 16-bit little-endian value up to 32767, else 0x82 and 32 bits.
void appendInteger(std::string& out, std::uint32_t value);

}  // namespace kf::sample::TypedStreamWriter
