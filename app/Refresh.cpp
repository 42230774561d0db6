// The refresh loop, pending updates and approval, and the profile's text
// helpers.

#include <unordered_set>

#include "app/ModelPrivate.h"
#include "messages/MessageSource.h"
#include "support/Strings.h"
#include "support/Unicode.h"

namespace kf {

namespace {

constexpr auto kRefreshInterval = std::chrono::milliseconds(1800 * 1000);
constexpr double kRebuildAfterSeconds = 21600;
constexpr std::size_t kShortestSentence = 13;   // characters

std::string_view trimSpacesAndTabs(std::string_view s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Calls `fn(piece, lowered)` for every sentence of the text: a piece between
// "." and newline, trimmed, of more than 12 characters.
template <class Fn>
void forEachSentence(std::string_view text, Fn&& fn) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(".\n", start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = trimSpacesAndTabs(text.substr(start, end - start));
        // No piece has more characters than bytes: short ones need no counting.
        if (piece.size() >= kShortestSentence) {
            std::string lowered = Unicode::lowerCase(piece);
            if (Unicode::graphemeCount(lowered) >= kShortestSentence) fn(piece, std::move(lowered));
        }
        start = end + 1;
    }
}

std::unordered_set<std::string> sentences(std::string_view text) {
    std::unordered_set<std::string> out;
    forEachSentence(text, [&](std::string_view, std::string lowered) { out.insert(std::move(lowered)); });
    return out;
}

std::vector<std::string_view> splitAt(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace

std::int64_t AppModel::newSentenceCount(const std::string& oldText, const std::string& newText) {
    const auto before = sentences(oldText);
    std::int64_t count = 0;
    for (const std::string& sentence : sentences(newText))
        if (!before.count(sentence)) ++count;
    return count;
}

std::vector<std::string> AppModel::newSentences(const std::string& oldText, const std::string& newText) {
    const auto before = sentences(oldText);
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    forEachSentence(newText, [&](std::string_view piece, std::string lowered) {
        if (!before.count(lowered) && seen.insert(std::move(lowered)).second) out.emplace_back(piece);
    });
    return out;
}

std::string AppModel::snippet(const std::string& text, int wordLimit) {
    std::vector<std::string> kept;
    for (std::string_view line : splitAt(text, '\n')) {
        if (line.front() == '#' || trimSpacesAndTabs(line).empty()) continue;
        if (Strings::startsWith(line, "- ")) line.remove_prefix(2);
        kept.emplace_back(line);
    }
    std::string joined = Strings::join(kept, " ");
    std::vector<std::string_view> words = splitAt(joined, ' ');
    if (wordLimit < 0 || words.size() <= static_cast<std::size_t>(wordLimit)) return joined;
    std::string out;
    for (std::size_t i = 0; i < static_cast<std::size_t>(wordLimit); ++i) {
        if (i) out += ' ';
        out += words[i];
    }
    return out + "\u2026 ";
}

void AppModel::startRefreshLoop() {
    if (p_->displayOnly) return;
    std::weak_ptr<AppModel> weak = weak_from_this();
    p_->refreshTimer = p_->platform().repeat(kRefreshInterval, [weak] {
        if (auto model = weak.lock()) model->maybeRebuild();
    });
    // The first tick runs as soon as the current work (creation) is done.
    postToModel(p_->platform(), weak, [](AppModel& model) { model.maybeRebuild(); });
}

void AppModel::maybeRebuild() {
    if (p_->displayOnly) return;
    if (state_.deletionOwed) p_->settleOwedDeletion();
    // A tick with nothing due costs one access check and nothing else.
    const Stage::Kind stage = state_.stage.kind;
    const bool showsProfile =
        stage == Stage::Kind::live || stage == Stage::Kind::ready || stage == Stage::Kind::updatePending;
    if (showsProfile && !p_->databaseReadable()) {
        state_.stage = Stage::of(Stage::Kind::accessLost);
        changed();
        startGrantPolling();
        return;
    }
    // Only a live profile is rebuilt, and live is a stage checked above;
    // not while the user has yet to say where the model runs.
    if (p_->rebuild || stage != Stage::Kind::live || state_.serverOffer) return;
    if (p_->lastBuilt && p_->now() - *p_->lastBuilt <= kRebuildAfterSeconds) return;
    // Nothing new since the last build: nothing to copy, read or ask.
    auto stamp = MessageSource::stamp(state_.databasePath);
    const std::optional<SourceRecord> recorded = p_->recordedSource();
    if (stamp && recorded && recorded->stamp == *stamp) return;
    p_->launchRebuild(std::move(stamp), recorded ? std::optional(recorded->mark) : std::nullopt);
}

void AppModel::Private::launchRebuild(std::optional<MessageSource::Stamp> stamp,
                                      std::optional<MessagesMark> lastRead) {
    auto task = std::make_shared<Task>();
    rebuild = task;
    Platform& platform = this->platform();
    std::weak_ptr<AppModel> weak = m.weak_from_this();
    BuildFunction build = buildFunction(now());
    std::string path = m.state_.databasePath;
    BuildOptions options{false, lastRead};
    platform.background([&platform, weak, task, build = std::move(build), path = std::move(path), options,
                         stamp = std::move(stamp)] {
        Result<Distillation> result =
            build(path, options, [](const DistillEvent&) {}, [] {}, task->stop.get_token());
        postToModel(platform, weak, [task, result = std::move(result), stamp](AppModel& model) {
            model.p_->finishRebuild(task, result, stamp);
        });
    });
}

void AppModel::Private::finishRebuild(const std::shared_ptr<Task>& task, Result<Distillation> result,
                                      const std::optional<MessageSource::Stamp>& stamp) {
    if (rebuild != task) return;
    rebuild.reset();
    // A failed rebuild leaves no trace; the next tick tries again.
    if (task->discarded || !result) return;
    // The file changed but not the messages in it (the log was folded in, a
    // backup was made again): the same messages need no reading.
    if (result->sourceUnchanged) {
        recordSource(stamp, result->source);
        return;
    }
    if (result->profile.empty()) return;
    recordSource(stamp, result->source);
    AppState& s = m.state_;
    // The user's edits so far are theirs in the new text too.
    m.foldEdits();
    std::string text = withUserClaims(result->profile);
    auto origins = ClaimOrigins::parse(result->claims);
    setLastBuilt(now());
    const std::int64_t fresh = AppModel::newSentenceCount(s.profile, text);
    if (fresh == 0) return;
    if (s.mode == UpdateMode::automatic) {
        adoptBuiltProfile(std::move(text), std::move(origins));
        m.changed();
        publishAsked(Asked::automatically);
        return;
    }
    setPending(std::move(text), std::move(origins));
    s.newInsightCount = fresh;
    prefs().setInteger(Prefs::newInsightCount, fresh);
    s.stage = Stage::of(Stage::Kind::updatePending);
    m.changed();
}

void AppModel::lgtm() {
    if (p_->displayOnly) return;
    if (state_.stage.is(Stage::Kind::updatePending) && state_.pendingProfile) {
        // The user's edits, of the profile and of the update, become strikes
        // and pins first, so approving never undoes them.
        foldEdits();
        p_->adoptBuiltProfile(p_->withUserClaims(*state_.pendingProfile), state_.pendingOrigins);
        clearPending();
    }
    publish();
}

void AppModel::saveProfileEdits() {
    if (p_->displayOnly) return;
    p_->store.save(state_.profile);
    if (state_.stage.is(Stage::Kind::live) && state_.mode == UpdateMode::automatic)
        p_->publishAsked(Private::Asked::byUser);
}

void AppModel::copyInjectionBlock() {
    if (p_->displayOnly) return;
    p_->platform().copyToPasteboard(kInjectionPrefix + state_.profile);
}

}  // namespace kf
