/*
 * Loads harness JavaScript into a fresh JavaScriptCore global context after defining do-nothing
 * versions of log, ui, host, llm and __owner, then lets tests evaluate expressions and read the
 * results back as JSON. Each constructor records the first load failure in loadError_ and stops
 * evaluating scripts once it is set. eval passes the expression through JSON.stringify and parses
 * the returned text with nlohmann::json. literal turns JSON values into ASCII-only source text for
 * building expressions. loadPrivacyCases reads a go/stay table, and checkPrivacyCase runs one case
 * through FactStore.add and redactProfile with an empty owner.
 */
#include "BareHarness.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

namespace kf::test {

namespace {

using nlohmann::json;

// Inert stand-ins: the harness touches these only from inside distill().
constexpr const char* kStubs =
    "var log = function () {};"
    "var ui = { status: function () {}, fact: function () {}, progress: function () {} };"
    "var host = { chats: function () { return []; }, transcript: function () { return ''; },"
    "             corpusHeadlines: function () { return []; } };"
    "var llm = { generate: function () { return ''; }, generateParallel: function () { return []; } };"
    "function __owner() { return '{}'; }";

// Sizes the buffer for the worst case, then shrinks it to the bytes actually written;
// JSStringGetUTF8CString counts the terminating null, hence the minus one. The caller still owns
// `s` and must release it.
std::string utf8(JSStringRef s) {
    std::string out(JSStringGetMaximumUTF8CStringSize(s), '\0');
    out.resize(JSStringGetUTF8CString(s, out.data(), out.size()) - 1);
    return out;
}

// Evaluates `script`; the exception's text when it throws.
std::string evaluate(JSGlobalContextRef ctx, const std::string& script, JSValueRef* result) {
    // The source string is released right after evaluation; the result value belongs to the
    // context, not to this function.
    JSStringRef source = JSStringCreateWithUTF8CString(script.c_str());
    // Starts null so that a script that completes normally leaves it null, and the function
    // returns an empty string meaning success.
    JSValueRef thrown = nullptr;
    *result = JSEvaluateScript(ctx, source, nullptr, nullptr, 1, &thrown);
    JSStringRelease(source);
    if (!thrown) return {};
    // Turning the exception into a string can itself fail and give null, which is reported as
    // "unknown exception".
    JSStringRef text = JSValueToStringCopy(ctx, thrown, nullptr);
    std::string out = text ? utf8(text) : "unknown exception";
    if (text) JSStringRelease(text);
    // Callers treat an empty string as success, so an exception whose text is empty must still
    // come back non-empty.
    return out.empty() ? "unknown exception" : out;
}

// Reads the whole file in binary mode so its bytes reach the JavaScript engine unchanged; nullopt
// only when the file cannot be opened.
std::optional<std::string> readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// The stubs run first so that harness code touching log, ui, host or llm at load time finds them;
// the source runs only if the stubs loaded.
BareHarness::BareHarness(const std::string& source) : ctx_(JSGlobalContextCreate(nullptr)) {
    JSValueRef ignored = nullptr;
    loadError_ = evaluate(ctx_, kStubs, &ignored);
    if (loadError_.empty()) loadError_ = evaluate(ctx_, source, &ignored);
}

// Same stubs as the whole-script constructor, in the same context that every part then shares.
BareHarness::BareHarness(const HarnessParts& parts) : ctx_(JSGlobalContextCreate(nullptr)) {
    JSValueRef ignored = nullptr;
    loadError_ = evaluate(ctx_, kStubs, &ignored);
    // KF_HARNESS_PARTS: every part in the shipped order, separated by blanks.
    std::vector<std::string> order;
    // The macro is one whitespace-separated string; `>>` splits it on blanks, so "tuning prompts
    // whose" gives three names in that order.
    std::istringstream list(KF_HARNESS_PARTS);
    for (std::string name; list >> name;) order.push_back(name);
    // An unknown name sets the error before anything is evaluated, so the loop below returns at
    // once; with several unknown names the last one is reported.
    for (const auto& name : parts.names)
        if (std::find(order.begin(), order.end(), name) == order.end()) loadError_ = "no harness part " + name;
    for (const auto& name : order) {
        // Checked at the top of each pass, so nothing runs after the first failure, including a
        // stub failure.
        if (!loadError_.empty()) return;
        // Parts run in the build's order, not the order of parts.names, and a name listed twice is
        // still evaluated once.
        if (std::find(parts.names.begin(), parts.names.end(), name) == parts.names.end()) continue;
        const std::string path = std::string(KF_HARNESS_PARTS_DIR) + "/" + name + ".js";
        auto text = readText(path);
        // Either error stops the loop at its next pass; evaluation errors carry the part's file
        // name as a prefix.
        if (!text) loadError_ = "cannot read " + path;
        else if (std::string error = evaluate(ctx_, *text, &ignored); !error.empty()) loadError_ = name + ".js: " + error;
    }
}

// Copying is deleted, so each context has exactly one owner and is released once.
BareHarness::~BareHarness() { JSGlobalContextRelease(ctx_); }

// The expression is wrapped in parentheses so that a comma expression or an object literal reads
// as one argument: "1, 2" becomes JSON.stringify((1, 2)) and yields 2.
Result<json> BareHarness::eval(const std::string& expression) {
    JSValueRef value = nullptr;
    std::string error = evaluate(ctx_, "JSON.stringify((" + expression + "))", &value);
    // Every thrown exception, whatever its cause, is reported as a decoding error with code 0.
    if (!error.empty()) return Error{Error::Kind::decoding, 0, error};
    // JSON.stringify gives undefined for undefined itself, and also for functions, both of which
    // come back as null.
    if (!value || JSValueIsUndefined(ctx_, value)) return json(nullptr);
    JSStringRef text = JSValueToStringCopy(ctx_, value, nullptr);
    std::string out = utf8(text);
    JSStringRelease(text);
    return json::parse(out);
}

std::string BareHarness::literal(const json& value) {
    // ASCII escapes keep line and paragraph separators out of the source text.
    return value.dump(-1, ' ', true);
}

// Each row is [kind, text]; all "go" rows come before all "stay" rows. A missing file gives an
// empty string that json::parse rejects, and a missing side makes `at` throw.
std::vector<PrivacyCase> loadPrivacyCases(const std::string& path) {
    json doc = json::parse(readText(path).value_or(""));
    std::vector<PrivacyCase> cases;
    // Only the first letter of the side is compared, so 'g' marks a case that must go.
    for (const char* side : {"go", "stay"})
        for (const auto& row : doc.at(side))
            cases.push_back({row.at(0).get<std::string>(), row.at(1).get<std::string>(), side[0] == 'g'});
    return cases;
}

PrivacyOutcome checkPrivacyCase(BareHarness& harness, const PrivacyCase& c) {
    // The case is placed between these two harmless sentences on one bullet line.
    const std::string before = "You bake bread every morning.", after = "You climb on Sundays.";
    const std::string text = BareHarness::literal(c.text);
    PrivacyOutcome out;

    // A store that was told nothing about the user or the people around them.
    auto fact = harness.eval("(function () { var s = new FactStore({ name: '', firstName: '' }, []);"
                             " s.add({ category: 'life', text: " + text + " }, 0);"
                             " return s.facts.length ? s.facts[0].text : null; })()");
    // The line reads "- You bake bread every morning. <case> You climb on Sundays." and
    // redactProfile may remove only the case's sentence.
    auto line = harness.eval("redactProfile(" + BareHarness::literal("- " + before + " " + c.text + " " + after) + ")");
    // When either evaluation throws, both flags stay false and detail holds the first error.
    if (!fact.ok() || !line.ok()) {
        out.detail = !fact.ok() ? fact.error().description : line.error().description;
        return out;
    }
    // A case that must go passes when the store kept nothing; one that stays must be kept word for
    // word.
    out.asFact = c.go ? fact->is_null() : *fact == c.text;
    // For a staying "You work as a pharmacist." the line must come back whole; for a case that
    // goes it must read "- You bake bread every morning. You climb on Sundays."
    out.inProfile = *line == "- " + before + " " + (c.go ? "" : c.text + " ") + after;
    // dump() keeps JSON quoting, so a null result and a kept sentence read differently in the
    // report.
    if (!out.asFact) out.detail += "fact: " + fact->dump() + "\n";
    if (!out.inProfile) out.detail += "profile: " + line->dump() + "\n";
    return out;
}

}  // namespace kf::test
