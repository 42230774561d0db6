// keelfold-server's reading of a request, in the order the service applies
// it: the head through the HTTP layer's parser (Beast; 400, or 431 over the
// caps), the head's checks (a NUL, a chunked or compressed body, two
// Content-Length headers, a length that is no number: 400, 411, 415; over
// the path's limit: 413), the id in the path (404), then the profile or
// report body (400). Heads and bodies are mostly built from the input as
// HTTP and JSON text with every kind of escape, nesting, white space and
// damage, so the expected outcome is known: a request is accepted with
// exactly the fields it was built with, or refused with the right status,
// never both. An input that starts with a method and a space is a raw head:
// whatever the parser accepts keeps the promises of any accepted head.
// Raw bodies are checked for the promises that hold for any text: accepted
// texts are UTF-8, and the two body readers agree.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Fail.h"
#include "ByteReader.h"
#include "server/Crypto.h"
#include "server/Http.h"
#include "server/Requests.h"
#include "support/Unicode.h"

namespace {

using kf::fuzz::ByteReader;
namespace Requests = kf::server::Requests;
using Fields = Requests::ReportFields;

using kf::fuzz::fail;

// --- bodies built as JSON text ---

// A JSON string literal of the well-formed UTF-8 `text`, each character
// written raw or escaped as the input says.
std::string literal(std::string_view text, ByteReader& in) {
    std::string out = "\"";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = p[i];
        const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (std::size_t k = 1; k < len; ++k) cp = cp << 6 | (p[i + k] & 0x3F);
        auto hex = [&](unsigned unit) {
            char buf[8];
            std::snprintf(buf, sizeof buf, in.flag() ? "\\u%04x" : "\\u%04X", unit);
            out += buf;
        };
        const unsigned how = in.integer<std::uint8_t>() % 4;
        if (cp == '"' || cp == '\\' || cp < 0x20 || how == 0) {
            static const std::map<char32_t, const char*> shortForms = {
                {'"', "\\\""}, {'\\', "\\\\"}, {'/', "\\/"}, {'\b', "\\b"},
                {'\f', "\\f"}, {'\n', "\\n"},  {'\r', "\\r"}, {'\t', "\\t"}};
            auto it = shortForms.find(cp);
            if (it != shortForms.end() && in.flag()) {
                out += it->second;
            } else if (cp > 0xFFFF) {
                hex(0xD800 + ((cp - 0x10000) >> 10));
                hex(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                hex(static_cast<unsigned>(cp));
            }
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out + "\"";
}

std::string space(ByteReader& in) {
    static const char* const kinds[] = {"", "", " ", "\n", "\t ", "\r\n  "};
    return kinds[in.below(6)];
}

// A value that is no string, or a string nested where only the top counts.
std::string otherValue(ByteReader& in) {
    static const char* const values[] = {"null", "true", "false", "0", "-1.5e3", "[]", "{}",
                                         "[\"inside\"]", "{\"profile\":\"nested\"}", "12345678901234567890123"};
    return values[in.below(10)];
}

struct Built {
    std::string body;
    // What the readers must make of it; nothing for raw bytes.
    std::optional<std::optional<Fields>> report;          // the fields, or a refusal
    std::optional<std::optional<std::string>> profile;    // the text, or a refusal
};

// A JSON object of distinct keys, some values strings, then damaged or
// wrapped as the input says.
Built object(ByteReader& in) {
    Built b;
    Fields strings;
    bool allStrings = true, valid = true;
    std::vector<std::string> members;
    std::map<std::string, bool> seen;
    for (std::size_t n = in.below(6); n > 0; --n) {
        std::string key = in.flag() ? std::string("profile") : kf::Unicode::repairUtf8(in.bytes(24));
        if (seen.count(key)) continue;
        seen[key] = true;
        std::string member = space(in) + literal(key, in) + space(in) + ":" + space(in);
        switch (in.below(5)) {
            case 0:
                member += otherValue(in);
                allStrings = false;
                break;
            case 1: {   // text that is not UTF-8, or a lone surrogate: never stored
                std::string raw(in.bytes(16));
                member += in.flag() ? "\"" + raw + "\xC3\x28\"" : "\"a\\ud800" + std::string(in.flag() ? "" : "b") + "\"";
                valid = false;
                break;
            }
            default: {
                std::string value = kf::Unicode::repairUtf8(in.bytes(256));
                member += literal(value, in);
                strings[key] = value;
            }
        }
        members.push_back(member + space(in));
    }
    b.body = space(in) + "{";
    for (std::size_t i = 0; i < members.size(); ++i) b.body += (i ? "," : "") + members[i];
    b.body += members.empty() ? space(in) + "}" : "}";

    std::optional<Fields> report;
    std::optional<std::string> profile;
    if (valid && allStrings) report = strings;
    if (auto it = strings.find("profile"); valid && it != strings.end()) profile = it->second;

    switch (in.below(5)) {
        case 0:   // cut short: a part of an object is no JSON
            b.body.resize(in.below(b.body.size()));
            report.reset();
            profile.reset();
            break;
        case 1:   // not an object at the top
            b.body = in.flag() ? "[" + b.body + "]" : literal(kf::Unicode::repairUtf8(b.body), in);
            report.reset();
            profile.reset();
            break;
        case 2:   // something after the object
            b.body += in.flag() ? "," : "{}";
            report.reset();
            profile.reset();
            break;
        default:
            b.body += space(in);
    }
    b.report = report;
    b.profile = profile;
    return b;
}

// --- paths and lengths ---

enum class Route { createProfile, replaceProfile, createReport, uploadTrajectory, other };

struct Target {
    Route route;
    std::string path;
    std::string segment;   // the id's place in the path
    std::size_t limit;     // the largest body it may carry
};

std::string segment(ByteReader& in) {
    static const char hex[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 30; ++i) id += hex[in.below(16)];
    switch (in.below(8)) {
        case 0: id[in.below(30)] = static_cast<char>("ABCDEFg/.%"[in.below(10)]); break;
        case 1: id.pop_back(); break;
        case 2: id += hex[in.below(16)]; break;
        case 3: id = std::string(in.bytes(40)); break;
        case 4: id.insert(in.below(31), "/x"); break;
        default: break;
    }
    return id;
}

Target target(ByteReader& in) {
    switch (in.below(6)) {
        case 0: return {Route::createProfile, "/api/profiles", "", Requests::kMaxProfileBody};
        case 1: {
            std::string s = segment(in);
            return {Route::replaceProfile, "/api/profiles/" + s, s, Requests::kMaxProfileBody};
        }
        case 2: return {Route::createReport, "/api/reports", "", Requests::kMaxReportBody};
        case 3: {
            // Only a path the trajectory route takes may carry a trajectory's size.
            std::string s = segment(in);
            return {Route::uploadTrajectory, "/api/reports/" + s + "/trajectory", s,
                    s.find('/') == std::string::npos ? Requests::kMaxTrajectoryBody : Requests::kMaxReportBody};
        }
        case 4: return {Route::other, "/p/" + segment(in), "", Requests::kMaxOtherBody};
        default: {
            std::string path(in.bytes(64));
            const std::size_t limit = Requests::bodyLimit(path);
            if (limit != Requests::kMaxProfileBody && limit != Requests::kMaxReportBody &&
                limit != Requests::kMaxTrajectoryBody && limit != Requests::kMaxOtherBody)
                fail("a path has a limit of its own");
            return {Route::other, path, "", limit};
        }
    }
}

// The Content-Length text, with the refusal status it must get (0: none),
// or nothing when the text is anything at all.
struct Length {
    std::string text;
    std::optional<int> refusal;
};

Length length(ByteReader& in, const Target& t) {
    auto decimal = [&](std::uint64_t n) {
        std::string zeros(in.below(3), '0');
        return Length{zeros + std::to_string(n), n > t.limit ? 413 : 0};
    };
    switch (in.below(6)) {
        case 0: return decimal(t.limit + in.below(5) - 2);   // around the limit
        case 1: return decimal(in.integer<std::uint64_t>());
        case 2: return {"99999999999999999999999", 400};     // beyond 64 bits
        case 3: return {"-" + std::to_string(in.below(1000)), 400};
        case 4: return {std::string(in.bytes(24)), std::nullopt};
        default: return decimal(in.integer<std::uint16_t>());
    }
}

bool isIdShape(std::string_view s) {
    if (s.size() != 30) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Promises that hold for any body: what is accepted is UTF-8, and the two
// readers agree on a body both could take.
void checkAnyBody(std::string_view body) {
    auto profile = Requests::profileText(body);
    auto report = Requests::reportFields(body);
    for (const auto* r : {std::get_if<Requests::Refusal>(&profile), std::get_if<Requests::Refusal>(&report)})
        if (r && (r->status != 400 || r->text.empty())) fail("a body is refused with another status than 400");
    if (auto* text = std::get_if<std::string>(&profile); text && !kf::Unicode::isValidUtf8(*text))
        fail("an accepted profile is not UTF-8");
    if (auto* fields = std::get_if<Fields>(&report)) {
        for (const auto& [k, v] : *fields)
            if (!kf::Unicode::isValidUtf8(k) || !kf::Unicode::isValidUtf8(v)) fail("an accepted report field is not UTF-8");
        auto it = fields->find("profile");
        auto* text = std::get_if<std::string>(&profile);
        if ((it == fields->end()) != (text == nullptr) || (text && *text != it->second))
            fail("the report reader and the profile reader disagree about \"profile\"");
    }
}

// The caps the server runs with.
constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kMaxHeaders = 64;

// The outcome of a head as the server reaches it: 0 when the body may be
// read (`length` then holds its length), else the status of the refusal.
int headOutcome(std::string_view head, kf::server::HttpRequest& req, std::size_t& length) {
    auto parsed = kf::server::parseHead(head, kMaxHead, kMaxHeaders);
    if (auto* refused = std::get_if<kf::server::HeadRefusal>(&parsed)) {
        if (refused->status != 400 && refused->status != 431) fail("the parser refuses with another status than 400 or 431");
        return refused->status;
    }
    req = std::move(std::get<kf::server::HttpRequest>(parsed));
    auto checked = Requests::checkHead(req.method, req.path, req.headers);
    if (auto* refused = std::get_if<Requests::Refusal>(&checked)) {
        const int s = refused->status;
        if (refused->text.empty() || (s != 400 && s != 411 && s != 413 && s != 415))
            fail("a head is refused with another status than 400, 411, 413 or 415, or without a text");
        return s;
    }
    length = std::get<std::size_t>(checked);
    return 0;
}

// What holds for any head the server lets a body follow.
void checkAccepted(const kf::server::HttpRequest& req, std::size_t length) {
    if (req.headers.size() > kMaxHeaders) fail("a head with too many fields is accepted");
    for (const auto& [k, v] : req.headers)
        if (k.find('\0') != std::string::npos || v.find('\0') != std::string::npos) fail("a NUL byte passes");
    if (req.count("Transfer-Encoding") > 0) fail("a chunked body is accepted");
    if (req.count("Content-Length") > 1) fail("two Content-Length headers are accepted");
    if (length > Requests::bodyLimit(req.path)) fail("a body over the path's limit is accepted");
    if (length > 0 && req.count("Content-Length") != 1) fail("a body length comes from nowhere");
}

bool isMethodStart(std::string_view s) {
    for (std::string_view m : {"GET ", "PUT ", "POST ", "HEAD ", "DELETE ", "OPTIONS "})
        if (s.substr(0, m.size()) == m) return true;
    return false;
}

bool cleanPath(std::string_view path) {
    for (unsigned char c : path)
        if (c <= 0x20 || c >= 0x7f || c == '?' || c == '#') return false;
    return !path.empty() && path[0] == '/';
}

// A header added to a built head, and what it must lead to.
enum class Extra { none, secondLength, chunked, gzip, nulInAuthorization };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view whole(reinterpret_cast<const char*>(data), size);
    if (isMethodStart(whole)) {
        const auto end = whole.find("\r\n\r\n");
        kf::server::HttpRequest req;
        std::size_t length = 0;
        if (headOutcome(end == std::string_view::npos ? whole : whole.substr(0, end + 4), req, length) == 0)
            checkAccepted(req, length);
        return 0;
    }

    ByteReader in(data, size);
    const Target t = target(in);
    const bool raw = in.integer<std::uint8_t>() % 8 == 0;
    const Length declared = length(in, t);
    const auto extra = static_cast<Extra>(in.below(8) % 5 * (in.flag() ? 1 : 0));
    Built built;
    if (raw) built.body = std::string(in.rest());
    else built = object(in);
    checkAnyBody(built.body);

    // The head as a client would send it, read by the server's parser and checks.
    const char* method = t.route == Route::replaceProfile ? "PUT" : t.route == Route::other ? "GET" : "POST";
    std::string head = std::string(method) + " " + t.path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + declared.text + "\r\n";
    switch (extra) {
        case Extra::secondLength: head += "Content-Length: " + declared.text + "\r\n"; break;
        case Extra::chunked: head += "Transfer-Encoding: chunked\r\n"; break;
        case Extra::gzip: head += "Content-Encoding: gzip\r\n"; break;
        case Extra::nulInAuthorization: head += std::string("Authorization: Bearer a\0b\r\n", 26); break;
        case Extra::none: break;
    }
    head += "\r\n";
    kf::server::HttpRequest req;
    std::size_t accepted = 0;
    const int outcome = headOutcome(head, req, accepted);
    const bool clean = cleanPath(t.path) && declared.text.find_first_of("\r\n") == std::string::npos;
    auto expect = [&](bool ok, const char* what) {
        if (ok) return;
        std::fprintf(stderr, "path %s, Content-Length \"%s\", extra %d: status %d\n", t.path.c_str(),
                     declared.text.c_str(), static_cast<int>(extra), outcome);
        fail(what);
    };
    switch (extra) {
        case Extra::secondLength: expect(outcome == 400 || (outcome == 431 && !clean), "two Content-Length headers pass"); break;
        case Extra::chunked: expect(outcome == 400 || outcome == 411 || outcome == 431, "a chunked body passes"); break;
        case Extra::gzip: expect(outcome == 400 || outcome == 415 || outcome == 431, "a compressed body passes"); break;
        case Extra::nulInAuthorization: expect(outcome == 400 || outcome == 431, "a NUL in a header passes"); break;
        case Extra::none:
            if (clean && declared.refusal) expect(outcome == *declared.refusal, "a Content-Length gets the wrong outcome");
            break;
    }
    if (outcome != 0) return 0;
    checkAccepted(req, accepted);
    if (clean && (req.target != t.path || req.path != t.path.substr(0, t.path.find('?')))) {
        std::fprintf(stderr, "sent %s, read %s\n", t.path.c_str(), req.target.c_str());
        fail("the path is not read as it was sent");
    }

    // Then the id: any other text is not found, and nothing is looked up.
    if (t.route == Route::replaceProfile || t.route == Route::uploadTrajectory) {
        if (kf::server::Crypto::isId(t.segment) != isIdShape(t.segment)) fail("an id is taken for another");
        if (!isIdShape(t.segment)) return 0;
    }

    // Then the body: accepted with exactly what it was built with, or refused.
    if (raw) return 0;
    if (t.route == Route::createProfile || t.route == Route::replaceProfile) {
        auto read = Requests::profileText(built.body);
        auto* text = std::get_if<std::string>(&read);
        if (*built.profile ? !text || *text != **built.profile : text != nullptr)
            fail("a profile body is not read as it was built");
    }
    if (t.route == Route::createReport) {
        auto read = Requests::reportFields(built.body);
        auto* fields = std::get_if<Fields>(&read);
        if (*built.report ? !fields || *fields != **built.report : fields != nullptr)
            fail("a report body is not read as it was built");
    }
    return 0;
}
