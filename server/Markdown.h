#pragma once
// Profile Markdown to HTML for the public page (md4c, with tables and
// strikethrough), under bounded work.
//
// What a reader's browser gets from a profile is text and formatting only:
// raw HTML is shown as text, images become their alt text (the page makes no
// requests), and links keep only http, https, mailto and tel addresses (or
// relative ones); any other link gets an empty address.
//
// A render runs when a profile is written, never when it is viewed. Its work
// is bounded: the parser is linear in the input for the syntax enabled here
// (bare-URL autolinking is left out: md4c takes quadratic time on it), and a
// document deeper or wider than the limits, or slower than the time budget,
// is refused with a reason the author can act on.

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

namespace kf::server::Markdown {

struct Limits {
    int maxDepth = 32;                         // blocks inside blocks (quotes, lists, items)
    unsigned maxTableColumns = 64;
    std::chrono::milliseconds budget{1000};    // parse and render time
};

struct Rendered {
    std::string html;
    std::string title;   // the first heading's text, "" when there is none
};

struct Refused {
    std::string reason;   // a sentence for the author, e.g. "a table has more than 64 columns"
};

std::variant<Rendered, Refused> render(std::string_view markdown, const Limits& limits = {});

// True when a link to `url` may stay on the page.
bool allowedLink(std::string_view url);

// Appends `text` with the characters HTML gives meaning to as entities.
void appendEscaped(std::string& out, std::string_view text);

}  // namespace kf::server::Markdown
