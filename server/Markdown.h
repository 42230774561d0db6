#pragma once
// Profile Markdown to HTML for the public page (cmark-gfm with tables).
//
// What a reader's browser gets from a profile is text and formatting only:
// raw HTML is dropped, images become their alt text (the page makes no
// requests), and links keep only http, https, mailto and tel addresses
// (or relative ones); any other link gets an empty address.

#include <string>
#include <string_view>

namespace kf::server::Markdown {

struct Rendered {
    std::string html;
    std::string title;   // the first heading's text, "" when there is none
};

Rendered render(std::string_view markdown);

// True when a link to `url` may stay on the page.
bool allowedLink(std::string_view url);

}  // namespace kf::server::Markdown
