#pragma once
// HTML character references (&amp; &#233; &#xE9;) to the text they stand for.

#include <string>
#include <string_view>

namespace kf::server::HtmlEntities {

// Appends the text of `ref` (the whole reference, '&' to ';') to `out`; false,
// with `out` unchanged, when it is no reference HTML knows. Numeric ones
// outside Unicode, and NUL, give U+FFFD.
bool decode(std::string_view ref, std::string& out);

}  // namespace kf::server::HtmlEntities
