#include "server/Markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace kf::server::Markdown {

namespace {

constexpr const char* kExtensions[] = {"table", "strikethrough", "autolink", "tagfilter"};

struct ParserFree {
    void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
    void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterFree {
    void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

std::vector<cmark_node*> nodesOfType(cmark_node* root, cmark_node_type type) {
    std::vector<cmark_node*> out;
    std::unique_ptr<cmark_iter, IterFree> it(cmark_iter_new(root));
    cmark_event_type ev;
    while ((ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE) {
        cmark_node* n = cmark_iter_get_node(it.get());
        if (ev == CMARK_EVENT_ENTER && cmark_node_get_type(n) == type) out.push_back(n);
    }
    return out;
}

// An image would make the reader's browser fetch it; its alt text stays.
void replaceImagesByText(cmark_node* root) {
    for (cmark_node* image : nodesOfType(root, CMARK_NODE_IMAGE)) {
        while (cmark_node* child = cmark_node_first_child(image)) {
            cmark_node_unlink(child);
            cmark_node_insert_before(image, child);
        }
        cmark_node_unlink(image);
        cmark_node_free(image);
    }
}

void blankDisallowedLinks(cmark_node* root) {
    for (cmark_node* link : nodesOfType(root, CMARK_NODE_LINK)) {
        const char* url = cmark_node_get_url(link);
        if (url && !allowedLink(url)) cmark_node_set_url(link, "");
    }
}

std::string plainText(cmark_node* node) {
    std::string out;
    std::unique_ptr<cmark_iter, IterFree> it(cmark_iter_new(node));
    cmark_event_type ev;
    while ((ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE) {
        if (ev != CMARK_EVENT_ENTER) continue;
        cmark_node* n = cmark_iter_get_node(it.get());
        auto type = cmark_node_get_type(n);
        if (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE) {
            if (const char* lit = cmark_node_get_literal(n)) out += lit;
        } else if (type == CMARK_NODE_SOFTBREAK || type == CMARK_NODE_LINEBREAK) {
            out += ' ';
        }
    }
    return out;
}

}  // namespace

bool allowedLink(std::string_view url) {
    // Browsers ignore leading blanks and controls, and tabs and newlines
    // anywhere, when they read a scheme; so do we.
    std::string cleaned;
    for (char c : url) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 && (cleaned.empty() || c == '\t' || c == '\n' || c == '\r')) continue;
        cleaned += c;
    }
    std::size_t i = 0;
    while (i < cleaned.size() && (std::isalnum(static_cast<unsigned char>(cleaned[i])) ||
                                  cleaned[i] == '+' || cleaned[i] == '-' || cleaned[i] == '.'))
        ++i;
    if (i == cleaned.size() || cleaned[i] != ':') return true;   // relative: no scheme
    std::string scheme;
    for (std::size_t k = 0; k < i; ++k) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(cleaned[k])));
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

Rendered render(std::string_view markdown) {
    // The extension registry is global and its set-up unguarded: once only.
    static std::once_flag registered;
    std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
    // CMARK_OPT_DEFAULT leaves out raw HTML and dangerous link schemes;
    // VALIDATE_UTF8 replaces broken sequences instead of passing them on.
    const int options = CMARK_OPT_DEFAULT | CMARK_OPT_VALIDATE_UTF8;
    std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(options));
    for (const char* name : kExtensions)
        if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(parser.get(), ext);
    cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
    std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));

    replaceImagesByText(doc.get());
    blankDisallowedLinks(doc.get());

    Rendered out;
    auto headings = nodesOfType(doc.get(), CMARK_NODE_HEADING);
    if (!headings.empty()) out.title = plainText(headings.front());
    char* html = cmark_render_html(doc.get(), options, cmark_parser_get_syntax_extensions(parser.get()));
    if (html) {
        out.html = html;
        std::free(html);
    }
    return out;
}

}  // namespace kf::server::Markdown
