#pragma once
// The public profile page: one self-contained HTML document with its own
// stylesheet (no fonts, scripts or images from anywhere), and the headers
// that go with it.

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "server/Markdown.h"

namespace kf::server::Page {

using Headers = std::vector<std::pair<std::string, std::string>>;

// `bodyHtml` is trusted HTML (the Markdown renderer's output); `title` and
// `markdownHref` are text and get escaped.
std::string profile(std::string_view bodyHtml, std::string_view title, std::string_view markdownHref);
// A profile's page as it is stored and served: the document and its gzip
// form, both made once when the profile is written.
struct Rendering {
    std::string html;
    std::string gzip;
};
// The page of profile `id` from its Markdown, or why it cannot be one.
std::variant<Rendering, Markdown::Refused> render(std::string_view markdown, std::string_view id,
                                                  const Markdown::Limits& limits = {});
// The Markdown as preformatted text: for profiles stored before pages were
// rendered at write time whose Markdown is now over the limits.
Rendering plainRendering(std::string_view markdown, std::string_view id);
// `bytes` as one gzip member (zlib, best compression: it runs once a write).
std::string gzip(std::string_view bytes);

// The page for an address that leads to no profile.
std::string notFound();

// Security headers for every page: a policy that allows no scripts and
// only our own inline stylesheet, no sniffing, no referrer, no indexing.
const Headers& headers();

std::string escapeHtml(std::string_view text);

}  // namespace kf::server::Page
