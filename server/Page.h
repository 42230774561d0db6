#pragma once
// The public profile page: one self-contained HTML document with its own
// stylesheet (no fonts, scripts or images from anywhere), and the headers
// that go with it.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kf::server::Page {

using Headers = std::vector<std::pair<std::string, std::string>>;

// `bodyHtml` is trusted HTML (the Markdown renderer's output); `title` and
// `markdownHref` are text and get escaped.
std::string profile(std::string_view bodyHtml, std::string_view title, std::string_view markdownHref);
// The page for an address that leads to no profile.
std::string notFound();

// Security headers for every page: a policy that allows no scripts and
// only our own inline stylesheet, no sniffing, no referrer, no indexing.
const Headers& headers();

std::string escapeHtml(std::string_view text);

}  // namespace kf::server::Page
