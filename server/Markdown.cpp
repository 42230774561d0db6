/*
 * Renders Markdown to HTML through md4c's callback parser: render() sets up a Renderer whose
 * enter, leave and text callbacks append tags and escaped text to one output string, and turns any
 * stop those callbacks ask for into a Refused with a reason. The Renderer enforces the limits as
 * it goes: nesting depth of quotes, lists and items, the column count of tables, and a deadline
 * read on every kClockEvery-th callback. Link targets must pass allowedLink() and are
 * percent-encoded; text and link titles go through appendEscaped(). The text of the first heading
 * is gathered, unescaped, as the title.
 */
#include "server/Markdown.h"

#include <md4c.h>

#include "server/HtmlEntities.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace kf::server::Markdown {

namespace {

using Clock = std::chrono::steady_clock;

// Tables and strikethrough as profiles use them; raw HTML is text. No
// permissive autolinks (see the header).
constexpr unsigned kFlags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_NOHTML;

// What a callback returns to stop the parser.
enum Abort : int { kTooDeep = 1, kTooWide, kTooSlow };
// The clock is read once every this many callbacks.
constexpr unsigned kClockEvery = 256;

// Appends a reference as the text it stands for (md4c hands over only
// well-formed ones; one HTML does not know stays as written).
void appendDecoded(std::string& out, std::string_view ref) {
    // When decode returns false, the reference is appended as written, so no text is lost.
    if (!HtmlEntities::decode(ref, out)) out.append(ref);
}

// An attribute's text with its references decoded, as CommonMark reads it;
// it is escaped again when written.
std::string attributeText(const MD_ATTRIBUTE& a) {
    std::string s;
    // An attribute without text or offsets yields "", which allowedLink accepts as a relative
    // link, so such an href is written empty.
    if (!a.text || !a.substr_offsets) return s;
    // The offsets end with an entry equal to size, so piece i runs from offset i to offset i+1 and
    // the loop stops at that terminator.
    for (unsigned i = 0; a.substr_offsets[i] < a.size; ++i) {
        const MD_OFFSET from = a.substr_offsets[i], to = a.substr_offsets[i + 1];
        // A NUL in the source becomes U+FFFD in UTF-8, as text() does for body text.
        if (a.substr_types[i] == MD_TEXT_NULLCHAR) s += "\xEF\xBF\xBD";
        else if (a.substr_types[i] == MD_TEXT_ENTITY) appendDecoded(s, std::string_view(a.text + from, to - from));
        else s.append(a.text + from, to - from);
    }
    return s;
}

// A URL in an attribute: characters that URLs carry as they are stay, the
// rest is percent-encoded, and the result is escaped for the attribute.
void appendUrl(std::string& out, std::string_view url) {
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : url) {
        // '%' stays, so an already encoded sequence is not encoded twice; quotes, '<' and '>' are
        // outside the set and get percent-encoded, which keeps the attribute closed.
        if (std::isalnum(c) || std::string_view("-_.!~*();/?:@=+$,%#[]").find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else if (c == '&') {
            out += "&amp;";
        } else {
            // Each other byte becomes %XX from its two nibbles: a space, 0x20, gives %20; each
            // byte of a multi-byte UTF-8 character is encoded on its own.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}

// Holds the state shared by the callbacks of one parse; depth, imageDepth and listTight return to
// where they were as each leave callback undoes its enter.
struct Renderer {
    Renderer(const Limits& l, Clock::time_point d) : limits(l), deadline(d) {}
    const Limits& limits;
    Clock::time_point deadline;
    std::string out;
    std::string title;
    int titleState = 0;   // 0: before the first heading, 1: inside it, 2: after it
    int depth = 0;
    int imageDepth = 0;
    std::vector<bool> listTight;   // per enclosing container: a tight list (its paragraphs get no <p>)
    unsigned calls = 0;
    unsigned widestTable = 0;

    // md4c 0.4.8 stops at a callback's non-zero answer but returns 0, so
    // the reason is kept here.
    int stopped = 0;
    // Keeps only the first reason, so a later callback cannot overwrite why the parse ended.
    int stop(int why) {
        if (!stopped) stopped = why;
        return why;
    }

    // Once stopped, every later callback returns the same code; as the clock is read only every
    // kClockEvery calls, the deadline can be overrun by that many callbacks' work.
    int tick() {
        if (stopped) return stopped;
        if (++calls % kClockEvery == 0 && Clock::now() > deadline) return stop(kTooSlow);
        return 0;
    }

    bool inTightList() const { return !listTight.empty() && listTight.back(); }

    int enterBlock(MD_BLOCKTYPE type, void* detail) {
        if (int stop = tick()) return stop;
        switch (type) {
            case MD_BLOCK_DOC: break;
            case MD_BLOCK_QUOTE:
                // depth counts quotes, lists and items together: a bullet inside a bullet reaches
                // 4 (list, item, list, item), so with maxDepth 3 that input is refused.
                if (++depth > limits.maxDepth) return stop(kTooDeep);
                out += "<blockquote>\n";
                // A quote pushes false, so its paragraphs get <p> even when the quote sits inside
                // a tight list item.
                listTight.push_back(false);
                break;
            case MD_BLOCK_UL:
            case MD_BLOCK_OL: {
                if (++depth > limits.maxDepth) return stop(kTooDeep);
                bool tight;
                if (type == MD_BLOCK_UL) {
                    tight = static_cast<MD_BLOCK_UL_DETAIL*>(detail)->is_tight;
                    out += "<ul>\n";
                } else {
                    auto* d = static_cast<MD_BLOCK_OL_DETAIL*>(detail);
                    tight = d->is_tight;
                    // A list starting at 1 needs no attribute; one starting at 3 gets <ol
                    // start="3">.
                    out += d->start == 1 ? "<ol>\n" : "<ol start=\"" + std::to_string(d->start) + "\">\n";
                }
                listTight.push_back(tight);
                break;
            }
            case MD_BLOCK_LI:
                if (++depth > limits.maxDepth) return stop(kTooDeep);
                out += "<li>";
                break;
            case MD_BLOCK_HR: out += "<hr>\n"; break;
            case MD_BLOCK_H: {
                out += "<h" + std::to_string(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level) + ">";
                // Only the first heading moves titleState from 0 to 1; later headings leave it as
                // it is.
                if (titleState == 0) titleState = 1;
                break;
            }
            case MD_BLOCK_CODE: out += "<pre><code>"; break;
            case MD_BLOCK_HTML: break;   // not produced with MD_FLAG_NOHTML
            case MD_BLOCK_P:
                if (!inTightList()) out += "<p>";
                break;
            case MD_BLOCK_TABLE: {
                unsigned cols = static_cast<MD_BLOCK_TABLE_DETAIL*>(detail)->col_count;
                // The widest table is recorded before the check, so the refusal can name the count
                // that failed.
                widestTable = std::max(widestTable, cols);
                if (cols > limits.maxTableColumns) return stop(kTooWide);
                out += "<table>\n";
                listTight.push_back(false);
                break;
            }
            case MD_BLOCK_THEAD: out += "<thead>\n"; break;
            case MD_BLOCK_TBODY: out += "<tbody>\n"; break;
            case MD_BLOCK_TR: out += "<tr>\n"; break;
            case MD_BLOCK_TH:
            case MD_BLOCK_TD: {
                out += type == MD_BLOCK_TH ? "<th" : "<td";
                switch (static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align) {
                    case MD_ALIGN_LEFT: out += " align=\"left\""; break;
                    case MD_ALIGN_CENTER: out += " align=\"center\""; break;
                    case MD_ALIGN_RIGHT: out += " align=\"right\""; break;
                    default: break;
                }
                out += '>';
                break;
            }
        }
        return 0;
    }

    int leaveBlock(MD_BLOCKTYPE type, void* detail) {
        if (int stop = tick()) return stop;
        switch (type) {
            case MD_BLOCK_DOC: break;
            case MD_BLOCK_QUOTE:
                // Each leave undoes what its enter added; an item pushes nothing onto listTight,
                // so only quotes, lists and tables pop it.
                --depth;
                listTight.pop_back();
                out += "</blockquote>\n";
                break;
            case MD_BLOCK_UL:
                --depth;
                listTight.pop_back();
                out += "</ul>\n";
                break;
            case MD_BLOCK_OL:
                --depth;
                listTight.pop_back();
                out += "</ol>\n";
                break;
            case MD_BLOCK_LI:
                --depth;
                out += "</li>\n";
                break;
            case MD_BLOCK_HR: break;
            case MD_BLOCK_H:
                out += "</h" + std::to_string(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level) + ">\n";
                // From here titleState stays 2, so no later text reaches the title.
                if (titleState == 1) titleState = 2;
                break;
            case MD_BLOCK_CODE: out += "</code></pre>\n"; break;
            case MD_BLOCK_HTML: break;
            case MD_BLOCK_P:
                if (!inTightList()) out += "</p>\n";
                else out += '\n';
                break;
            case MD_BLOCK_TABLE:
                listTight.pop_back();
                out += "</table>\n";
                break;
            case MD_BLOCK_THEAD: out += "</thead>\n"; break;
            case MD_BLOCK_TBODY: out += "</tbody>\n"; break;
            case MD_BLOCK_TR: out += "</tr>\n"; break;
            case MD_BLOCK_TH: out += "</th>\n"; break;
            case MD_BLOCK_TD: out += "</td>\n"; break;
        }
        return 0;
    }

    int enterSpan(MD_SPANTYPE type, void* detail) {
        if (int stop = tick()) return stop;
        // An image writes no tag, and while imageDepth is above 0 no span tags are written either,
        // so only its alt text reaches the output; a counter, not a flag, handles an image inside
        // another's alt text.
        if (type == MD_SPAN_IMG) {
            ++imageDepth;   // an image leaves its alt text, as text
            return 0;
        }
        if (imageDepth > 0) return 0;
        switch (type) {
            case MD_SPAN_EM: out += "<em>"; break;
            case MD_SPAN_STRONG: out += "<strong>"; break;
            case MD_SPAN_CODE: out += "<code>"; break;
            case MD_SPAN_DEL: out += "<del>"; break;
            case MD_SPAN_U: out += "<u>"; break;
            case MD_SPAN_A: {
                auto* d = static_cast<MD_SPAN_A_DETAIL*>(detail);
                std::string href = attributeText(d->href);
                out += "<a href=\"";
                // A link allowedLink refuses keeps its text but gets an empty href.
                if (allowedLink(href)) appendUrl(out, href);
                out += '"';
                std::string linkTitle = attributeText(d->title);
                if (!linkTitle.empty()) {
                    out += " title=\"";
                    appendEscaped(out, linkTitle);
                    out += '"';
                }
                out += '>';
                break;
            }
            default: break;
        }
        return 0;
    }

    int leaveSpan(MD_SPANTYPE type, void*) {
        if (int stop = tick()) return stop;
        if (type == MD_SPAN_IMG) {
            --imageDepth;
            return 0;
        }
        if (imageDepth > 0) return 0;
        switch (type) {
            case MD_SPAN_EM: out += "</em>"; break;
            case MD_SPAN_STRONG: out += "</strong>"; break;
            case MD_SPAN_CODE: out += "</code>"; break;
            case MD_SPAN_DEL: out += "</del>"; break;
            case MD_SPAN_U: out += "</u>"; break;
            case MD_SPAN_A: out += "</a>"; break;
            default: break;
        }
        return 0;
    }

    int text(MD_TEXTTYPE type, const MD_CHAR* p, MD_SIZE n) {
        if (int stop = tick()) return stop;
        switch (type) {
            case MD_TEXT_NULLCHAR: out += "\xEF\xBF\xBD"; break;
            // Inside alt text no tags are written, so breaks become spaces.
            case MD_TEXT_BR: out += imageDepth > 0 ? " " : "<br>\n"; break;
            case MD_TEXT_SOFTBR: out += imageDepth > 0 ? " " : "\n"; break;
            // md4c hands over only well-formed references (&name; &#9; &#x9;).
            case MD_TEXT_ENTITY: out.append(p, n); break;
            default: appendEscaped(out, std::string_view(p, n));
        }
        // The title takes the raw text, entities decoded and breaks as single spaces; it is not
        // escaped here.
        if (titleState == 1) {
            if (type == MD_TEXT_BR || type == MD_TEXT_SOFTBR) title += ' ';
            else if (type == MD_TEXT_ENTITY) appendDecoded(title, std::string_view(p, n));
            else if (type != MD_TEXT_NULLCHAR) title.append(p, n);
        }
        return 0;
    }
};

}  // namespace

// Escapes the five characters with meaning in HTML text and quoted attributes; every other byte,
// including UTF-8, is copied as it is.
void appendEscaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
}

// True for a relative link and for the schemes http, https, mailto and tel, in any case; any other
// scheme is refused.
bool allowedLink(std::string_view url) {
    // Browsers ignore leading blanks and controls, and tabs and newlines
    // anywhere, when they read a scheme; so do we.
    std::string cleaned;
    for (char c : url) {
        auto u = static_cast<unsigned char>(c);
        // Bytes up to 0x20 are dropped until something has been kept, and tab, CR and LF anywhere,
        // so a leading space or a tab inside the scheme does not hide it.
        if (u <= 0x20 && (cleaned.empty() || c == '\t' || c == '\n' || c == '\r')) continue;
        cleaned += c;
    }
    std::size_t i = 0;
    // A scheme is the run of letters, digits, '+', '-' and '.' before ':'; when the run ends at
    // anything else, as at '/' in "a/b:c", the link counts as relative.
    while (i < cleaned.size() && (std::isalnum(static_cast<unsigned char>(cleaned[i])) ||
                                  cleaned[i] == '+' || cleaned[i] == '-' || cleaned[i] == '.'))
        ++i;
    if (i == cleaned.size() || cleaned[i] != ':') return true;   // relative: no scheme
    std::string scheme;
    for (std::size_t k = 0; k < i; ++k) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(cleaned[k])));
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

std::variant<Rendered, Refused> render(std::string_view markdown, const Limits& limits) {
    const auto start = Clock::now();
    // The buffer is reserved at the input plus a quarter plus 64 bytes: 4000 bytes of Markdown
    // reserves 5064.
    Renderer r(limits, start + limits.budget);
    r.out.reserve(markdown.size() + markdown.size() / 4 + 64);

    MD_PARSER parser{};
    parser.abi_version = 0;
    parser.flags = kFlags;
    // Captureless lambdas convert to the C function pointers md4c takes; the Renderer travels as
    // the user data pointer and is cast back in each.
    parser.enter_block = [](MD_BLOCKTYPE t, void* d, void* u) { return static_cast<Renderer*>(u)->enterBlock(t, d); };
    parser.leave_block = [](MD_BLOCKTYPE t, void* d, void* u) { return static_cast<Renderer*>(u)->leaveBlock(t, d); };
    parser.enter_span = [](MD_SPANTYPE t, void* d, void* u) { return static_cast<Renderer*>(u)->enterSpan(t, d); };
    parser.leave_span = [](MD_SPANTYPE t, void* d, void* u) { return static_cast<Renderer*>(u)->leaveSpan(t, d); };
    parser.text = [](MD_TEXTTYPE t, const MD_CHAR* p, MD_SIZE n, void* u) {
        return static_cast<Renderer*>(u)->text(t, p, n);
    };
    const int rc = md_parse(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &parser, &r);
    // r.stopped is read first because md4c can return 0 after a callback stopped it; a non-zero
    // result with no stop recorded falls to the default refusal.
    switch (r.stopped ? r.stopped : rc) {
        case 0: break;
        case kTooDeep:
            return Refused{"lists or quotes are nested more than " + std::to_string(limits.maxDepth) +
                           " levels deep"};
        case kTooWide:
            return Refused{"a table has " + std::to_string(r.widestTable) + " columns; at most " +
                           std::to_string(limits.maxTableColumns) + " fit on the page"};
        case kTooSlow: return Refused{"it takes too long to lay out as a page"};
        default: return Refused{"it could not be read as Markdown"};
    }
    // A parse that ends between two clock reads can still have overrun the budget, so the deadline
    // is checked once more here.
    if (Clock::now() > r.deadline) return Refused{"it takes too long to lay out as a page"};
    return Rendered{std::move(r.out), std::move(r.title)};
}

}  // namespace kf::server::Markdown
