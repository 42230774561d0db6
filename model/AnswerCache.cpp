/*
 * Keeps model answers on disk, one file per entry under the support folder, each named by a
 * 64-digit lower-case hex key and holding a header of format, key, byte count and digest ahead of
 * the answer. find accepts an entry only when every header field matches, deletes any file that
 * fails, and refreshes the file's modification time. store writes the entry atomically and then
 * trim evicts by that time to keep the folder within its byte budget. CachingModelClient sits in
 * front of another ModelClient: it learns each model's identity once, derives the key, consults
 * the cache when reuse is on, and stores each successful reply.
 */
#include "model/AnswerCache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "support/Digest.h"
#include "support/Files.h"

namespace kf {

namespace {

namespace fs = std::filesystem;

// Raised whenever the entry's form or the meaning of its key changes: older
// entries then simply miss.
constexpr const char* kFormat = "keelfold-answer 1";
// isKey demands exactly this many hex digits, which separates entries from the temporary files
// trim finds beside them; such a name also cannot hold a slash, so entryPath stays inside the
// folder.
constexpr std::size_t kKeyLength = 64;
// A temporary file this old belongs to a write that will never finish.
constexpr auto kAbandonedAfter = std::chrono::hours(1);

// Only '0'-'9' and 'a'-'f' pass, so an upper-case or shorter key makes find miss, store and trim
// ignore it, and trim treat the file as a temporary.
bool isKey(std::string_view name) {
    return name.size() == kKeyLength &&
           std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "<format>\n<key>\n<bytes>\n<digest of the answer>\n<answer>"
std::string entryText(const std::string& key, const std::string& answer) {
    // For the answer "hi" under key K the text is "keelfold-answer 1\nK\n2\n<digest of hi>\nhi";
    // the digest covers the answer alone.
    return std::string(kFormat) + "\n" + key + "\n" + std::to_string(answer.size()) + "\n" + Digest::hex(answer) +
           "\n" + answer;
}

// Exactly four newline-ended fields are split off, and the rest is the answer whole, so an answer
// may itself contain newlines.
std::optional<std::string> answerOf(const std::string& key, std::string_view text) {
    std::string_view fields[4];
    for (auto& field : fields) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        field = text.substr(0, end);
        text.remove_prefix(end + 1);
    }
    // Comparing the byte count before hashing rejects a truncated file cheaply; the key field
    // rejects a valid entry that sits under another file name.
    if (fields[0] != kFormat || fields[1] != key || fields[2] != std::to_string(text.size())) return std::nullopt;
    std::string answer(text);
    if (fields[3] != Digest::hex(answer)) return std::nullopt;
    return answer;
}

}  // namespace

// Nothing on disk is touched here; store creates the folder on first use.
AnswerCache::AnswerCache(const std::string& supportDir, FileSystem& files, std::uint64_t budgetBytes)
    : folder_(Files::join(supportDir, kFolder)), files_(files), budget_(budgetBytes) {}

// The parts form a JSON array, so field boundaries survive: scope "a" with model "bc" and scope
// "ab" with model "c" dump differently. A missing limit is null, never equal to any number, and
// kFormat's presence means raising it changes every key.
std::string AnswerCache::key(const std::string& scope, const std::string& model, const std::string& identity,
                             std::optional<int> numPredict, const std::string& prompt) {
    const nlohmann::json parts{kFormat, scope, model, identity, numPredict ? nlohmann::json(*numPredict) : nullptr,
                               prompt};
    return Digest::hex(parts.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string AnswerCache::entryPath(const std::string& key) const { return Files::join(folder_, key); }

std::optional<std::string> AnswerCache::find(const std::string& key) {
    // A malformed key is a miss without touching the disk.
    if (!isKey(key)) return std::nullopt;
    const std::string path = entryPath(key);
    auto text = files_.readAll(path);
    if (!text) return std::nullopt;
    auto answer = answerOf(key, *text);
    if (!answer) {
        files_.remove(path);   // torn or altered: no use to anyone
        return std::nullopt;
    }
    // Used now: the last to go when the folder is trimmed.
    ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
    return answer;
}

void AnswerCache::store(const std::string& key, const std::string& answer) {
    // Invalid keys are dropped silently, and the folder is made sure of on every store.
    if (!isKey(key)) return;
    Files::ensurePrivateDir(folder_);
    // When the write fails nothing new was added, so trimming is skipped.
    if (!files_.writeAtomic(entryPath(key), entryText(key, answer), 0600)) return;
    trim();
}

// The entries used least recently go until the rest fit the budget; so do
// temporary files that a write left behind long ago.
void AnswerCache::trim() {
    // Generations may run on several threads, and each successful store calls trim; the lock keeps
    // two walks from removing files against the same total.
    std::lock_guard lock(trimming_);
    struct Entry {
        fs::path path;
        std::uint64_t size;
        fs::file_time_type used;
    };
    std::vector<Entry> entries;
    std::uint64_t total = 0;
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    // An error opening or advancing the listing ends the walk; only the entries gathered so far
    // are weighed.
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        if (!it->is_regular_file(e)) continue;
        const auto size = it->file_size(e);
        const auto used = it->last_write_time(e);
        // A file whose size or time cannot be read is neither counted nor removed.
        if (e) continue;
        if (!isKey(it->path().filename().string())) {
            // Temporaries never count toward the budget; they go only once older than
            // kAbandonedAfter, so a write in progress is left alone.
            if (now - used > kAbandonedAfter) files_.remove(it->path().string());
            continue;
        }
        entries.push_back({it->path(), size, used});
        total += size;
    }
    if (total <= budget_) return;
    // Oldest modification time first. With a 16 MiB budget, a 17 MiB total and two oldest entries
    // of 0.6 MiB each, both go and 15.8 MiB remain.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.used < b.used; });
    for (const Entry& e : entries) {
        if (total <= budget_) break;
        // A removal that fails leaves the total unchanged, so the loop moves on to the next oldest
        // entry.
        if (files_.remove(e.path.string())) total -= e.size;
    }
}

void AnswerCache::remove(const std::string& key) { files_.remove(entryPath(key)); }

// Static, so it needs no instance; the whole answers folder goes, entries and temporaries alike.
void AnswerCache::removeAll(const std::string& supportDir) { Files::removeTree(Files::join(supportDir, kFolder)); }

// --- CachingModelClient ------------------------------------------------------

CachingModelClient::CachingModelClient(ModelClient& model, AnswerCache& cache, std::string scope, bool reuse)
    : model_(model), cache_(cache), scope_(std::move(scope)), reuse_(reuse) {}

Result<std::string> CachingModelClient::answerIdentity(const std::string& model, std::stop_token stop) {
    // The lock is held across the model call, so threads asking about the same model's identity at
    // once query it only once.
    std::lock_guard lock(identitiesMutex_);
    if (auto it = identities_.find(model); it != identities_.end()) return it->second;
    auto identity = model_.answerIdentity(model, stop);
    // A model whose identity could not be learnt is not cached in this run.
    const std::string known = identity ? identity.value() : std::string();
    // Cancellation is returned without being remembered, so a later call asks again; any other
    // failure is remembered as empty, which turns caching off for that model for this client's
    // lifetime.
    if (!identity && identity.error().kind == Error::Kind::cancelled) return identity.error();
    identities_[model] = known;
    return known;
}

Result<std::string> CachingModelClient::generate(const std::string& prompt, const std::string& model,
                                                 std::optional<int> numPredict, std::stop_token stop) {
    auto identity = answerIdentity(model, stop);
    if (!identity) return identity.error();
    // An empty identity means no key can be trusted: the model is asked and nothing is stored.
    if (identity->empty()) {
        ++asked_;
        return model_.generate(prompt, model, numPredict, stop);
    }
    const std::string key = AnswerCache::key(scope_, model, *identity, numPredict, prompt);
    // With reuse off the lookup is skipped, but the reply below is still stored, replacing the old
    // entry.
    if (reuse_) {
        if (auto answer = cache_.find(key)) {
            ++hits_;
            return std::move(*answer);
        }
    }
    ++asked_;
    auto answer = model_.generate(prompt, model, numPredict, stop);
    // Errors reach the caller but never the cache.
    if (answer) cache_.store(key, answer.value());
    return answer;
}

// The model is never called here: only an identity already learnt in generate can rebuild the same
// key, and a model never asked or with an empty identity had nothing stored.
void CachingModelClient::forget(const std::string& prompt, const std::string& model, std::optional<int> numPredict) {
    std::string identity;
    {
        std::lock_guard lock(identitiesMutex_);
        auto it = identities_.find(model);
        if (it == identities_.end() || it->second.empty()) return;   // nothing of it was stored
        identity = it->second;
    }
    cache_.remove(AnswerCache::key(scope_, model, identity, numPredict, prompt));
}

}  // namespace kf
