// The refresh loop, pending updates and approval, and the profile's text
// helpers.

#include <cctype>
#include <unordered_set>

#include "app/ModelPrivate.h"
#include "app/UpdateReview.h"
#include "messages/MessageSource.h"
#include "support/Strings.h"
#include "support/Unicode.h"

namespace kf {

namespace {

constexpr auto kRefreshInterval = std::chrono::milliseconds(1800 * 1000);
constexpr double kRebuildAfterSeconds = 21600;
constexpr std::size_t kShortestSentence = 13;   // characters
// The start of the filler line the shipped harness writes under a heading it
// found nothing for, lower-cased: it is no insight.
constexpr std::string_view kFillerStart = "your conversations did not say much about";

std::string_view trimSpacesAndTabs(std::string_view s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Calls `fn(piece, lowered)` for every sentence of the text (fn may move
// from `lowered`): a piece between "." and newline, trimmed, of more than 12
// characters.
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
            if (Unicode::graphemeCount(lowered) >= kShortestSentence) fn(piece, lowered);
        }
        start = end + 1;
    }
}

// A piece that is no insight: a heading, or the filler line under a heading
// the harness found nothing for. `lowered` is the lower-cased piece.
bool noInsight(const std::string& lowered) {
    if (!lowered.empty() && lowered[0] == '#') return true;
    const std::size_t from = lowered.rfind("- ", 0) == 0 || lowered.rfind("* ", 0) == 0 ? 2 : 0;
    return lowered.compare(from, kFillerStart.size(), kFillerStart) == 0;
}

std::unordered_set<std::string> sentences(std::string_view text) {
    std::unordered_set<std::string> out;
    forEachSentence(text, [&](std::string_view, std::string& lowered) { out.insert(std::move(lowered)); });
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

// The insights are the new sentences the pending view lists: the same list,
// so the count and the list never disagree.
std::int64_t AppModel::newSentenceCount(const std::string& oldText, const std::string& newText) {
    return static_cast<std::int64_t>(listedSentences(oldText, newText).size());
}

std::vector<std::string> AppModel::newSentences(const std::string& oldText, const std::string& newText) {
    const auto before = sentences(oldText);
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    forEachSentence(newText, [&](std::string_view piece, std::string& lowered) {
        if (noInsight(lowered) || before.count(lowered)) return;
        if (seen.insert(std::move(lowered)).second) out.emplace_back(piece);
    });
    return out;
}

std::vector<std::string> AppModel::listedSentences(const std::string& oldText, const std::string& newText) {
    std::vector<std::string> shown;
    std::size_t from = 0;
    for (std::string piece : newSentences(oldText, newText)) {
        // Each piece as the new text writes it, and whether a full stop ended it there.
        const std::size_t at = newText.find(piece, from);
        const bool stopped = at != std::string::npos && newText.compare(at + piece.size(), 1, ".") == 0;
        if (at != std::string::npos) from = at + piece.size();
        if (piece.rfind("- ", 0) == 0 || piece.rfind("* ", 0) == 0) piece.erase(0, 2);
        if (stopped || std::isalnum(static_cast<unsigned char>(piece.back()))) piece += '.';
        shown.push_back(std::move(piece));
    }
    return shown;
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
    // Writes the disk refused are tried again.
    if (!p_->unsaved.empty()) {
        p_->writeUnsaved();
        changed();
    }
    // Owed deletions have their own back-off; this only catches a try
    // that no timer holds.
    if (!p_->deletionRetry) p_->settleOwedDeletions();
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
        returnBuildMemory();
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
    const std::vector<std::string> added = AppModel::listedSentences(s.profile, text);
    if (added.empty()) return;
    std::optional<std::string> held;
    if (s.mode == UpdateMode::automatic) {
        // What speaks of other people or of private matters is not published unseen.
        std::vector<std::string> names;
        for (const ClaimOrigin& origin : origins)
            for (const ClaimSource& source : origin.sources) names.push_back(source.chatName);
        held = UpdateReview::holdReason(added, names, ownerNames());
        if (!held) {
            AppState::UpdateChange change{added, AppModel::listedSentences(text, s.profile), now()};
            adoptBuiltProfile(std::move(text), std::move(origins));
            setLastUpdate(std::move(change));
            m.changed();
            publishAsked(Asked::automatically);
            return;
        }
    }
    setPending(std::move(text), std::move(origins));
    s.newInsightCount = static_cast<std::int64_t>(added.size());
    prefs().setInteger(Prefs::newInsightCount, s.newInsightCount);
    s.pendingReason = held;
    if (held) prefs().setString(Prefs::pendingReason, *held);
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
    p_->persist(ProfileStore::kProfileFile, state_.profile);
    if (state_.stage.is(Stage::Kind::live) && state_.mode == UpdateMode::automatic)
        p_->publishAsked(Private::Asked::byUser);
}

void AppModel::copyInjectionBlock() {
    if (p_->displayOnly) return;
    p_->platform().copyToPasteboard(kInjectionPrefix + state_.profile);
}

}  // namespace kf
