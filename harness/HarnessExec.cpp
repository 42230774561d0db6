// Runs one harness in a fresh JavaScriptCore context with the host bridge.

#include <JavaScriptCore/JavaScript.h>
#include <unicode/ustring.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "harness/HarnessInternal.h"
#include "harness/HarnessRuntime.h"
#include "model/DistillError.h"
#include "support/Files.h"
#include "support/Paths.h"
#include "support/Strings.h"
#include "support/Unicode.h"

// Exported by libjavascriptcoregtk-4.1 but declared only in its private
// JSContextRefPrivate.h. The limit counts the CPU time of script code since it
// was set; the callback decides whether to stop the script.
extern "C" {
typedef bool (*JSShouldTerminateCallback)(JSContextRef ctx, void* context);
JS_EXPORT void JSContextGroupSetExecutionTimeLimit(JSContextGroupRef group, double limit,
                                                   JSShouldTerminateCallback callback,
                                                   void* context);
}

namespace kf::HarnessRuntime {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLogFile = "harness.log";
constexpr const char* kPrevLogFile = "harness.prev.log";
constexpr std::size_t kMinProfileCharacters = 41;
// How much script CPU time may pass between two looks at the wall-clock
// deadline and the stop request; bounds how long a script runs on after either.
constexpr double kWatchdogSliceSeconds = 0.2;
constexpr const char* kLogCapMarker = "[earlier lines dropped: the harness log reached its size cap]\n";

Error failed(const std::string& message) { return DistillError::makeOllamaFailed(message); }

// "harness.log": the run's header line, then one line per log call. Past the
// size cap the file keeps its header and the newest half of its lines, so a
// chatty or looping harness cannot fill the disk while reports still see how
// the run ended.
class HarnessLog {
public:
    HarnessLog(FileSystem& files, const std::string& dir, const std::string& header)
        : files_(files), path_(Files::join(dir, kLogFile)), header_(header) {
        if (Files::exists(path_)) {
            const std::string prev = Files::join(dir, kPrevLogFile);
            files_.remove(prev);
            if (auto old = files_.readAll(path_)) (void)files_.writeAtomic(prev, *old);
        }
        (void)files_.writeAtomic(path_, header_);
        size_ = header_.size();
    }

    void append(const std::string& text) {
        std::string line = text + "\n";
        if (size_ + line.size() > kLogCapBytes) trim(line.size());
        if (files_.append(path_, line)) size_ += line.size();
    }

private:
    void trim(std::size_t incoming) {
        auto current = files_.readAll(path_);
        if (!current) return;
        std::string_view body(*current);
        if (body.substr(0, header_.size()) == header_) body.remove_prefix(header_.size());
        if (body.substr(0, std::string_view(kLogCapMarker).size()) == kLogCapMarker)
            body.remove_prefix(std::string_view(kLogCapMarker).size());
        // Keep the newest half of the room, from a line start.
        std::size_t keep = std::min<std::size_t>(body.size(), kLogCapBytes / 2 > incoming
                                                                 ? kLogCapBytes / 2 - incoming
                                                                 : 0);
        std::string_view tail = body.substr(body.size() - keep);
        if (auto nl = tail.find('\n'); nl != std::string_view::npos && keep < body.size())
            tail.remove_prefix(nl + 1);
        std::string rewritten = header_ + kLogCapMarker + std::string(tail);
        if (files_.writeAtomic(path_, rewritten)) size_ = rewritten.size();
    }

    FileSystem& files_;
    std::string path_;
    std::string header_;
    std::uint64_t size_ = 0;
};

// --- text between UTF-8 and JavaScript strings ---
// Converted through UTF-16 with U+FFFD for anything ill-formed: the UTF-8
// helpers of the C API give up on a lone surrogate (a harness slicing an emoji
// in half) or on one bad input byte, and lose the rest of the text.

std::string toUtf8(JSStringRef s) {
    const auto* chars = reinterpret_cast<const UChar*>(JSStringGetCharactersPtr(s));
    const auto length = static_cast<int32_t>(JSStringGetLength(s));
    if (length == 0) return {};
    UErrorCode status = U_ZERO_ERROR;
    int32_t needed = 0;
    u_strToUTF8WithSub(nullptr, 0, &needed, chars, length, 0xFFFD, nullptr, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
    std::string out(static_cast<std::size_t>(needed), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), needed, &needed, chars, length, 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return {};
    return out;
}

JSStringRef jsString(std::string_view utf8) {
    std::u16string buffer;
    if (!utf8.empty()) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t needed = 0;
        const auto length = static_cast<int32_t>(utf8.size());
        u_strFromUTF8WithSub(nullptr, 0, &needed, utf8.data(), length, 0xFFFD, nullptr, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status)) {
            buffer.resize(static_cast<std::size_t>(needed));
            status = U_ZERO_ERROR;
            u_strFromUTF8WithSub(buffer.data(), needed, &needed, utf8.data(), length, 0xFFFD,
                                 nullptr, &status);
            if (U_FAILURE(status)) buffer.clear();
        }
    }
    return JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(buffer.data()),
                                        buffer.size());
}

JSValueRef jsValue(JSContextRef ctx, std::string_view utf8) {
    JSStringRef s = jsString(utf8);
    JSValueRef value = JSValueMakeString(ctx, s);
    JSStringRelease(s);
    return value;
}

// The value's text form (String(value)); nothing when that conversion throws,
// in which case the exception goes to *exception when one is given.
std::optional<std::string> textOf(JSContextRef ctx, JSValueRef value, JSValueRef* exception) {
    JSValueRef thrown = nullptr;
    JSStringRef s = JSValueToStringCopy(ctx, value, &thrown);
    if (!s) {
        if (exception) *exception = thrown;
        return std::nullopt;
    }
    std::string out = toUtf8(s);
    JSStringRelease(s);
    return out;
}

// An own or inherited property of an object result; nothing for other
// values, a missing property or a getter that throws.
JSValueRef resultProperty(JSContextRef ctx, JSValueRef value, const char* name) {
    if (!JSValueIsObject(ctx, value)) return nullptr;
    JSObjectRef object = JSValueToObject(ctx, value, nullptr);
    if (!object) return nullptr;
    JSStringRef key = JSStringCreateWithUTF8CString(name);
    JSValueRef thrown = nullptr;
    JSValueRef property = JSObjectGetProperty(ctx, object, key, &thrown);
    JSStringRelease(key);
    if (thrown || !property || JSValueIsUndefined(ctx, property)) return nullptr;
    return property;
}

// JSON.stringify of the value; nothing when it has no JSON form, throws, or
// is larger than the host keeps.
std::optional<std::string> jsonOf(JSContextRef ctx, JSValueRef value) {
    constexpr std::size_t kLargestClaims = 16'000'000;
    JSValueRef thrown = nullptr;
    JSStringRef s = JSValueCreateJSONString(ctx, value, 0, &thrown);
    if (!s) return std::nullopt;
    std::optional<std::string> out;
    if (JSStringGetLength(s) <= kLargestClaims) out = toUtf8(s);
    JSStringRelease(s);
    return out;
}

// --- one run ---

struct Run {
    Run(const CorpusIndex& c, const Callbacks& cb, const Host& h)
        : corpus(c), callbacks(cb), host(h),
          deadline(Clock::now() + h.timeLimit), stop(h.stop) {}

    const CorpusIndex& corpus;
    const Callbacks& callbacks;
    const Host& host;
    Deadline deadline;
    std::stop_token stop;
    std::optional<HarnessLog> log;
    JSContextGroupRef group = nullptr;
    JSGlobalContextRef ctx = nullptr;
    std::optional<std::string> exception;   // the latest uncaught exception's text
    Interruption interrupted = Interruption::none;
    mutable ReadingTally tally;

    Generations generations() const {
        return Generations{host.model, host.defaultModel, host.synthesisModel, deadline,
                           host.timeLimit, stop, &tally};
    }

    void noteException(JSValueRef thrown) {
        exception = textOf(ctx, thrown, nullptr).value_or("unknown harness error");
    }
};

// The native functions get no user data from the C API; the run they belong
// to is the one executing on this thread.
thread_local Run* currentRun = nullptr;

bool onWatchdog(JSContextRef, void* context);

// Arms the watchdog for the next slice of script time; false when the run
// must end (a stop request, or the deadline has passed).
bool arm(Run& run) {
    if (run.stop.stop_requested()) {
        run.interrupted = Interruption::stopped;
        return false;
    }
    const auto now = Clock::now();
    if (now >= run.deadline) {
        run.interrupted = Interruption::timedOut;
        return false;
    }
    const double left = std::chrono::duration<double>(run.deadline - now).count();
    JSContextGroupSetExecutionTimeLimit(run.group, std::min(left, kWatchdogSliceSeconds), onWatchdog,
                                        &run);
    return true;
}

// Runs at the end of each slice: another slice until the deadline, then true,
// which terminates the script (no handler of its own can catch that).
bool onWatchdog(JSContextRef, void* context) { return !arm(*static_cast<Run*>(context)); }

// Evaluates source as a global script; an uncaught exception goes to the slot.
JSValueRef evaluate(Run& run, std::string_view source) {
    if (!arm(run)) return nullptr;
    JSStringRef script = jsString(source);
    JSValueRef thrown = nullptr;
    JSValueRef result = JSEvaluateScript(run.ctx, script, nullptr, nullptr, 1, &thrown);
    JSStringRelease(script);
    if (thrown) run.noteException(thrown);
    return result;
}

// --- argument conversion ---

JSValueRef argument(JSContextRef ctx, std::size_t argc, const JSValueRef argv[], std::size_t i) {
    return i < argc ? argv[i] : JSValueMakeUndefined(ctx);
}

std::optional<std::string> textArgument(JSContextRef ctx, std::size_t argc, const JSValueRef argv[],
                                        std::size_t i, JSValueRef* exception) {
    return textOf(ctx, argument(ctx, argc, argv, i), exception);
}

// null and undefined are "no model"; anything else is its text form.
bool modelArgument(JSContextRef ctx, std::size_t argc, const JSValueRef argv[], std::size_t i,
                   std::optional<std::string>& model, JSValueRef* exception) {
    JSValueRef v = argument(ctx, argc, argv, i);
    if (JSValueIsNull(ctx, v) || JSValueIsUndefined(ctx, v)) {
        model.reset();
        return true;
    }
    model = textOf(ctx, v, exception);
    return model.has_value();
}

// Returns false when the conversion threw (the exception is in *exception).
bool numberArgument(JSContextRef ctx, std::size_t argc, const JSValueRef argv[], std::size_t i,
                    double& out, JSValueRef* exception) {
    JSValueRef thrown = nullptr;
    out = JSValueToNumber(ctx, argument(ctx, argc, argv, i), &thrown);
    if (thrown) {
        *exception = thrown;
        return false;
    }
    return true;
}

std::int64_t toInt64(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

// JavaScript's ToInt32: truncation modulo 2^32.
int toInt32(double d) {
    if (!std::isfinite(d)) return 0;
    double m = std::fmod(std::trunc(d), 4294967296.0);
    if (m < 0) m += 4294967296.0;
    auto u = static_cast<std::uint32_t>(m);
    return static_cast<int>(u);
}

// --- the native globals ---

#define KF_NATIVE(name)                                                                    \
    JSValueRef name(JSContextRef ctx, JSObjectRef, JSObjectRef, std::size_t argc,          \
                    const JSValueRef argv[], JSValueRef* exception)

KF_NATIVE(nativeChats) {
    (void)argc, (void)argv, (void)exception;
    return jsValue(ctx, currentRun->corpus.chatsJSON());
}

KF_NATIVE(nativeTranscript) {
    double id = 0;
    if (!numberArgument(ctx, argc, argv, 0, id, exception)) return nullptr;
    auto opts = textArgument(ctx, argc, argv, 1, exception);
    if (!opts) return nullptr;
    // An id that is no whole number of chats' range gives the empty transcript.
    long long chatId = std::isfinite(id) && std::fabs(id) < 9e15 ? static_cast<long long>(id) : -1;
    return jsValue(ctx, currentRun->corpus.transcript(chatId, *opts));
}

KF_NATIVE(nativeDisclosures) {
    auto opts = textArgument(ctx, argc, argv, 0, exception);
    if (!opts) return nullptr;
    return jsValue(ctx, currentRun->corpus.disclosuresJSON(*opts));
}

KF_NATIVE(nativeForget) {
    auto prompt = textArgument(ctx, argc, argv, 0, exception);
    if (!prompt) return nullptr;
    std::optional<std::string> model;
    if (!modelArgument(ctx, argc, argv, 1, model, exception)) return nullptr;
    forgetAnswer(currentRun->generations(), *prompt, model);
    return JSValueMakeUndefined(ctx);
}

KF_NATIVE(nativeHeadlines) {
    (void)argc, (void)argv, (void)exception;
    return jsValue(ctx, currentRun->corpus.headlinesJSON());
}

KF_NATIVE(nativeOwner) {
    (void)argc, (void)argv, (void)exception;
    std::string text = "{}";
    if (auto name = Paths::userFullName()) {
        try {
            text = nlohmann::json{{"name", *name}}.dump();
        } catch (const nlohmann::json::exception&) {
            // A name that is not UTF-8 cannot be encoded.
        }
    }
    return jsValue(ctx, text);
}

// After a stop request a model call throws, so the script unwinds at once
// instead of carrying on with error texts until the watchdog ends it.
bool stopping(JSContextRef ctx, Run& run, JSValueRef* exception) {
    if (!run.stop.stop_requested()) return false;
    run.interrupted = Interruption::stopped;
    *exception = jsValue(ctx, cancelledError().description);
    return true;
}

KF_NATIVE(nativeUserClaims) {
    (void)argc, (void)argv, (void)exception;
    const std::string& claims = currentRun->host.userClaims;
    return jsValue(ctx, claims.empty() ? R"({"struck":[],"pinned":[]})" : claims);
}

KF_NATIVE(nativeGenerate) {
    auto prompt = textArgument(ctx, argc, argv, 0, exception);
    if (!prompt) return nullptr;
    std::optional<std::string> model;
    if (!modelArgument(ctx, argc, argv, 1, model, exception)) return nullptr;
    Run& run = *currentRun;
    Interruption why = Interruption::none;
    std::string text = blockingGenerate(run.generations(), *prompt, model, &why);
    if (why != Interruption::none) run.interrupted = why;
    if (stopping(ctx, run, exception)) return nullptr;
    return jsValue(ctx, text);
}

KF_NATIVE(nativeGenerateParallel) {
    auto prompts = textArgument(ctx, argc, argv, 0, exception);
    if (!prompts) return nullptr;
    std::optional<std::string> model;
    if (!modelArgument(ctx, argc, argv, 1, model, exception)) return nullptr;
    double concurrency = 0;
    if (!numberArgument(ctx, argc, argv, 2, concurrency, exception)) return nullptr;
    Run& run = *currentRun;
    Interruption why = Interruption::none;
    std::string texts = blockingGenerateParallel(run.generations(), *prompts, model, toInt32(concurrency), &why);
    if (why != Interruption::none) run.interrupted = why;
    if (stopping(ctx, run, exception)) return nullptr;
    return jsValue(ctx, texts);
}

KF_NATIVE(nativeStatus) {
    auto text = textArgument(ctx, argc, argv, 0, exception);
    if (!text) return nullptr;
    if (currentRun->callbacks.status) currentRun->callbacks.status(*text);
    return JSValueMakeUndefined(ctx);
}

KF_NATIVE(nativeFact) {
    auto text = textArgument(ctx, argc, argv, 0, exception);
    if (!text) return nullptr;
    if (currentRun->callbacks.fact) currentRun->callbacks.fact(*text);
    return JSValueMakeUndefined(ctx);
}

KF_NATIVE(nativeProgress) {
    double done = 0, total = 0;
    if (!numberArgument(ctx, argc, argv, 0, done, exception)) return nullptr;
    if (!numberArgument(ctx, argc, argv, 1, total, exception)) return nullptr;
    currentRun->tally.plan(toInt64(total));
    if (currentRun->callbacks.progress) currentRun->callbacks.progress(toInt64(done), toInt64(total));
    return JSValueMakeUndefined(ctx);
}

KF_NATIVE(nativeLog) {
    auto text = textArgument(ctx, argc, argv, 0, exception);
    if (!text) return nullptr;
    if (currentRun->log) currentRun->log->append(*text);
    return JSValueMakeUndefined(ctx);
}

#undef KF_NATIVE

void install(Run& run) {
    const std::pair<const char*, JSObjectCallAsFunctionCallback> natives[] = {
        {"__chats", nativeChats},         {"__transcript", nativeTranscript},
        {"__headlines", nativeHeadlines}, {"__owner", nativeOwner},
        {"__generate", nativeGenerate},   {"__generateParallel", nativeGenerateParallel},
        {"__status", nativeStatus},       {"__fact", nativeFact},
        {"__progress", nativeProgress},   {"__log", nativeLog},
        {"__userClaims", nativeUserClaims}, {"__disclosures", nativeDisclosures},
        {"__forget", nativeForget},
    };
    JSObjectRef global = JSContextGetGlobalObject(run.ctx);
    for (const auto& [name, callback] : natives) {
        JSStringRef jsName = JSStringCreateWithUTF8CString(name);
        JSObjectRef fn = JSObjectMakeFunctionWithCallback(run.ctx, jsName, callback);
        JSObjectSetProperty(run.ctx, global, jsName, fn, kJSPropertyAttributeNone, nullptr);
        JSStringRelease(jsName);
    }
}

// Owns the engine objects of one run and sets the thread's current run.
class Engine {
public:
    explicit Engine(Run& run) : run_(run) {
        run.group = JSContextGroupCreate();
        if (run.group) run.ctx = JSGlobalContextCreateInGroup(run.group, nullptr);
        previous_ = currentRun;
        currentRun = &run;
    }
    ~Engine() {
        currentRun = previous_;
        if (run_.ctx) JSGlobalContextRelease(run_.ctx);
        if (run_.group) JSContextGroupRelease(run_.group);
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    bool ok() const { return run_.ctx != nullptr; }

private:
    Run& run_;
    Run* previous_ = nullptr;
};

}  // namespace

void removeLogs(const std::string& supportDir, FileSystem& files) {
    for (const char* name : {kLogFile, kPrevLogFile}) files.remove(Files::join(supportDir, name));
}

std::string timedOutMessage(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    if (ms % 1000 == 0) return "harness timed out after " + std::to_string(ms / 1000) + " seconds";
    return "harness timed out after " + Strings::format("%.1f", static_cast<double>(ms) / 1000) + " seconds";
}

const std::string& prelude() {
    static const std::string text =
        "const host = {\n"
        "    chats: () => JSON.parse(__chats()),\n"
        "    transcript: (id, opts) => __transcript(id, JSON.stringify(opts || {})),\n"
        "    corpusHeadlines: () => JSON.parse(__headlines()),\n"
        "    userClaims: () => JSON.parse(__userClaims()),\n"
        "    disclosures: (opts) => JSON.parse(__disclosures(JSON.stringify(opts || {}))),\n"
        "};\n"
        "const llm = {\n"
        "    generate: (prompt, model) => __generate(prompt, model || null),\n"
        "    generateParallel: (prompts, model, concurrency) =>\n"
        "        JSON.parse(__generateParallel(JSON.stringify(prompts), model || null,\n"
        "                                      concurrency || 4)),\n"
        "    forget: (prompt, model) => __forget(prompt, model || null),\n"
        "};\n"
        "const ui = { status: __status, fact: __fact, progress: __progress };\n"
        "const log = __log;";
    return text;
}

Result<Outcome> execute(const std::string& script, const std::string& origin, const CorpusIndex& corpus,
                        const Callbacks& callbacks, const Host& host, Reading* reading) {
    if (script.empty()) return failed("no harness script available");

    Run run(corpus, callbacks, host);
    // Filled in on every way out, a failure included: it tells why the run failed.
    struct Report {
        const Run& run;
        Reading* out;
        ~Report() {
            if (!out) return;
            *out = run.tally.reading();
            out->interrupted = run.interrupted != Interruption::none;
        }
    } report{run, reading};
    Engine engine(run);
    if (!engine.ok()) return failed("couldn't create JS context");

    const std::string header = "runtime: " + std::to_string(corpus.chats.size()) +
                               " chats extracted, " + std::to_string(corpus.names.size()) +
                               " contacts resolved, harness origin: " + origin + "\n";
    run.log.emplace(host.files, Files::ensurePrivateDir(host.supportDir), header);
    install(run);

    // A stop request wins over every other outcome, a profile included: the
    // caller has moved on.
    const auto interrupted = [&]() -> std::optional<Error> {
        if (run.stop.stop_requested()) return cancelledError();
        if (run.interrupted == Interruption::timedOut) return failed(timedOutMessage(host.timeLimit));
        return std::nullopt;
    };

    evaluate(run, prelude());
    if (run.interrupted == Interruption::none) evaluate(run, script);
    if (auto e = interrupted()) return *e;
    if (run.exception) return failed("harness error: " + *run.exception);

    // A `const distill = ...` is no property of the global object, so the
    // name is looked up the way the script itself would see it.
    JSValueRef distill = nullptr;
    {
        if (!arm(run)) return *interrupted();
        JSStringRef lookup = jsString("typeof distill === 'undefined' ? undefined : distill");
        JSValueRef thrown = nullptr;
        distill = JSEvaluateScript(run.ctx, lookup, nullptr, nullptr, 1, &thrown);
        JSStringRelease(lookup);
        if (auto e = interrupted()) return *e;
        if (thrown) distill = nullptr;
    }
    if (!distill || JSValueIsUndefined(run.ctx, distill))
        return failed("harness script defines no distill()");

    JSValueRef result = nullptr;
    JSObjectRef function = JSValueToObject(run.ctx, distill, nullptr);
    if (function && JSObjectIsFunction(run.ctx, function) && arm(run)) {
        JSValueRef thrown = nullptr;
        result = JSObjectCallAsFunction(run.ctx, function, nullptr, 0, nullptr, &thrown);
        if (thrown) run.noteException(thrown);
    }
    if (auto e = interrupted()) return *e;
    if (run.exception) return failed("harness error: " + *run.exception);

    // A result object carries the profile text and its claims; anything else
    // is the profile in its text form, which may run the result's own
    // toString, under the same limit.
    Outcome out;
    std::optional<std::string> profile;
    if (result && arm(run)) {
        if (auto text = resultProperty(run.ctx, result, "profile"); text && JSValueIsString(run.ctx, text)) {
            profile = textOf(run.ctx, text, nullptr);
            if (JSValueRef claims = resultProperty(run.ctx, result, "claims"); claims && arm(run))
                out.claims = jsonOf(run.ctx, claims).value_or("");
        } else {
            profile = textOf(run.ctx, result, nullptr);
        }
    }
    if (auto e = interrupted()) return *e;
    if (!profile || *profile == "undefined" ||
        Unicode::graphemeCount(*profile) < kMinProfileCharacters)
        return failed("harness returned an empty profile");
    out.profile = std::move(*profile);
    return out;
}

}  // namespace kf::HarnessRuntime
