/*
 * Builds the public profile page. render passes Markdown through Markdown::render, profile wraps
 * the result in an article with a footer linking to the id's ".md" text, and document puts that in
 * a full HTML page with the inline stylesheet. A Rendering keeps the page and its gzip form side
 * by side. headers() builds a Content-Security-Policy whose style-src is the SHA-256 of the same
 * kStylesheet constant that document inlines, so the inline style is the only one the policy
 * allows.
 */
#include "server/Page.h"

#include <zlib.h>

#include "server/Crypto.h"

namespace kf::server::Page {

namespace {

// System fonts only: nothing is downloaded (local() faces are not fetched).
// Emoji come from a colour emoji face limited to emoji code points, so
// letters and digits keep the text face. Light and dark follow the reader's
// setting; tables scroll and long words wrap instead of widening the page.
constexpr std::string_view kStylesheet = R"css(
:root {
  color-scheme: light dark;
  --bg: #fbfaf7; --fg: #1d2126; --muted: #5d646e; --rule: #e2ded5;
  --accent: #2456a6; --tint: #f1ede4;
}
@media (prefers-color-scheme: dark) {
  :root {
    --bg: #15171b; --fg: #e5e4df; --muted: #9ba1a9; --rule: #30343b;
    --accent: #8db5f5; --tint: #22252b;
  }
}
@font-face {
  font-family: "Profile Emoji";
  src: local("Apple Color Emoji"), local("Segoe UI Emoji"), local("Noto Color Emoji");
  unicode-range: U+00A9, U+00AE, U+203C, U+2049, U+2122, U+2139, U+2194-21AA, U+231A-23FF,
    U+24C2, U+25AA-25FE, U+2600-27BF, U+2934-2935, U+2B05-2B55, U+3030, U+303D, U+3297, U+3299,
    U+1F000-1FAFF, U+200D, U+20E3, U+FE0F, U+E0020-E007F;
}
*, *::before, *::after { box-sizing: border-box; }
html { -webkit-text-size-adjust: 100%; text-size-adjust: 100%; }
body {
  margin: 0; background: var(--bg); color: var(--fg);
  font-family: "Profile Emoji", system-ui, -apple-system, "Segoe UI", Roboto, "Noto Sans",
    "DejaVu Sans", "Helvetica Neue", Arial, sans-serif;
  font-size: 1.0625rem; line-height: 1.65;
  -webkit-font-smoothing: antialiased;
}
main { max-width: 44rem; margin: 0 auto; padding: 3.5rem 1.5rem 4rem; }
article { overflow-wrap: break-word; }
h1, h2, h3, h4 { line-height: 1.25; font-weight: 650; }
h1 { font-size: 2.1rem; letter-spacing: -0.015em; margin: 0 0 1.75rem; }
h2 {
  font-size: 1.3rem; margin: 2.5rem 0 0.85rem; padding-bottom: 0.4rem;
  border-bottom: 1px solid var(--rule);
}
h3 { font-size: 1.1rem; margin: 1.9rem 0 0.6rem; }
h4, h5, h6 { font-size: 1rem; margin: 1.5rem 0 0.5rem; }
p, ul, ol, blockquote, pre, table { margin: 0 0 1.1rem; }
ul, ol { padding-left: 1.35rem; }
li { margin: 0.35rem 0; }
li > ul, li > ol { margin: 0.35rem 0 0; }
li::marker { color: var(--muted); }
a { color: var(--accent); text-underline-offset: 0.18em; text-decoration-thickness: 1px; overflow-wrap: anywhere; }
strong { font-weight: 650; }
blockquote > :last-child, li > :last-child { margin-bottom: 0; }
blockquote { margin-left: 0; padding: 0.1rem 0 0.1rem 1rem; border-left: 3px solid var(--rule); color: var(--muted); }
code {
  font-family: ui-monospace, "SF Mono", "DejaVu Sans Mono", Menlo, Consolas, monospace;
  font-size: 0.88em; background: var(--tint); padding: 0.12em 0.35em; border-radius: 4px;
}
pre { background: var(--tint); padding: 0.9rem 1rem; border-radius: 8px; overflow-x: auto; line-height: 1.5; }
pre code { background: none; padding: 0; font-size: 0.85em; }
table {
  display: block; width: fit-content; max-width: 100%; overflow-x: auto;
  border-collapse: separate; border-spacing: 0; border: 1px solid var(--rule); border-radius: 8px;
  font-size: 0.95em; line-height: 1.45;
}
th, td {
  min-width: 4.5em; padding: 0.5rem 0.75rem; vertical-align: top;
  border-right: 1px solid var(--rule); border-bottom: 1px solid var(--rule);
}
th:last-child, td:last-child { border-right: 0; }
tbody tr:last-child > td { border-bottom: 0; }
th { background: var(--tint); font-weight: 650; }
th:not([align]) { text-align: left; }
hr { border: 0; border-top: 1px solid var(--rule); margin: 2.25rem 0; }
footer {
  margin-top: 3.5rem; padding-top: 1.1rem; border-top: 1px solid var(--rule);
  color: var(--muted); font-size: 0.875rem; line-height: 1.5;
}
footer a { color: inherit; }
.missing { text-align: center; padding-top: 6rem; }
.missing h1 { font-size: 1.6rem; }
.missing p { color: var(--muted); }
@media (max-width: 32rem) {
  body { font-size: 1rem; }
  main { padding: 2rem 1.1rem 3rem; }
  h1 { font-size: 1.7rem; margin-bottom: 1.25rem; }
  h2 { font-size: 1.2rem; margin-top: 2rem; }
}
)css";

// The title is escaped, but `mainHtml` is inserted as it is, so callers pass markup they have
// already built. The extra 512 bytes of reserve cover the fixed markup; the title is not counted,
// which only affects allocation.
std::string document(std::string_view title, std::string_view mainHtml) {
    std::string out;
    out.reserve(kStylesheet.size() + mainHtml.size() + 512);
    out += "<!doctype html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<meta name=\"color-scheme\" content=\"light dark\">\n"
           "<meta name=\"robots\" content=\"noindex\">\n<title>";
    out += escapeHtml(title);
    out += "</title>\n<style>";
    out += kStylesheet;
    out += "</style>\n</head>\n<body>\n<main>\n";
    out += mainHtml;
    out += "</main>\n</body>\n</html>\n";
    return out;
}

}  // namespace

// Shares Markdown::appendEscaped, so page text and rendered Markdown use the same entities. The
// reserve is a lower bound, since each entity is longer than the character it replaces.
std::string escapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    Markdown::appendEscaped(out, text);
    return out;
}

// An empty title falls back to "Profile". The href is escaped, so an id cannot close the
// attribute.
std::string profile(std::string_view bodyHtml, std::string_view title, std::string_view markdownHref) {
    std::string main = "<article>\n";
    main += bodyHtml;
    main += "</article>\n<footer>\n<p>A personal profile, shared by link. The same text as "
            "<a href=\"";
    main += escapeHtml(markdownHref);
    main += "\">plain Markdown</a>, ready to paste into an assistant.</p>\n</footer>\n";
    return document(title.empty() ? "Profile" : title, main);
}

// deflateBound gives the worst-case output size for this input, so one deflate call with Z_FINISH
// can complete the stream into the preallocated string. Memory level 9 is zlib's largest. An init
// failure or an unfinished stream yields an empty string.
std::string gzip(std::string_view bytes) {
    z_stream zs{};
    // Window bits 15 + 16: a gzip header and trailer rather than zlib's.
    // zlib's default level: on pages it gives within a percent of the
    // highest level's size in a fraction of its time, and every write pays it.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())), '\0');
    // zlib's next_in is not const, but deflate only reads from it.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    // avail_out is the unused tail of the buffer, so this trims the string to the bytes actually
    // written.
    out.resize(out.size() - zs.avail_out);
    deflateEnd(&zs);
    return rc == Z_STREAM_END ? out : std::string();
}

// A refusal is passed on unchanged, with its reason for the author. The footer link is relative:
// id "abc" links to "abc.md".
std::variant<Rendering, Markdown::Refused> render(std::string_view markdown, std::string_view id,
                                                  const Markdown::Limits& limits) {
    auto rendered = Markdown::render(markdown, limits);
    if (auto* refused = std::get_if<Markdown::Refused>(&rendered)) return *refused;
    auto& r = std::get<Markdown::Rendered>(rendered);
    Rendering out;
    out.html = profile(r.html, r.title, std::string(id) + ".md");
    out.gzip = gzip(out.html);
    return out;
}

// The whole Markdown is escaped inside a pre element and never parsed, so no depth, column or time
// limit applies; the empty title becomes "Profile".
Rendering plainRendering(std::string_view markdown, std::string_view id) {
    Rendering out;
    out.html = profile("<pre>" + escapeHtml(markdown) + "</pre>\n", "", std::string(id) + ".md");
    out.gzip = gzip(out.html);
    return out;
}

// Only the document comes back, with no gzip form.
std::string notFound() {
    return document("Profile not found",
                    "<section class=\"missing\">\n<h1>This profile isn\xE2\x80\x99t here</h1>\n"
                    "<p>The link may be mistyped, or its owner has taken the profile down.</p>\n"
                    "</section>\n");
}

// Built once on the first call (a function-local static) and shared after that. The hash covers
// kStylesheet byte for byte as document inlines it between the style tags. frame-ancestors 'none'
// stops other sites framing the page, and no-cache makes browsers revalidate before reuse.
const Headers& headers() {
    static const Headers h = [] {
        const std::string policy = "default-src 'none'; style-src 'sha256-" +
                                   Crypto::sha256Base64(kStylesheet) +
                                   "'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
        return Headers{{"Content-Security-Policy", policy},
                       {"X-Content-Type-Options", "nosniff"},
                       {"Referrer-Policy", "no-referrer"},
                       {"X-Robots-Tag", "noindex"},
                       {"Cache-Control", "no-cache"}};
    }();
    return h;
}

}  // namespace kf::server::Page
