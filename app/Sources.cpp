// The user's say over the profile's claims (strikes, pins, hand edits) and
// the messages behind a claim.

#include <algorithm>
#include <array>
#include <cstdio>

#include "app/ModelPrivate.h"
#include "messages/MessageSource.h"
#include "support/Strings.h"
#include "support/Unicode.h"

namespace kf {

namespace {

// At most this many excerpts and messages of one claim are shown: enough to
// check it, little enough to read at once.
constexpr std::size_t kShownSources = 3;
constexpr std::size_t kShownMessages = 12;

constexpr std::array<const char*, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                 "July",    "August",   "September", "October", "November", "December"};

// A "yyyy-MM-dd" day as the excerpt's title names it (its month and year).
struct Day {
    int year = 0, month = 0, day = 0;
};

std::optional<Day> parseDay(const std::string& text) {
    Day d;
    if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2d-%2d", &d.year, &d.month, &d.day) != 3) return std::nullopt;
    if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31) return std::nullopt;
    return d;
}

// "March 2019", "March–June 2019", "December 2018–February 2019".
std::string monthSpan(const Day& a, const Day& b) {
    const std::string first = kMonths[static_cast<std::size_t>(a.month - 1)];
    const std::string last = kMonths[static_cast<std::size_t>(b.month - 1)];
    if (a.year == b.year && a.month == b.month) return first + " " + std::to_string(a.year);
    if (a.year == b.year) return first + "\u2013" + last + " " + std::to_string(a.year);
    return first + " " + std::to_string(a.year) + "\u2013" + last + " " + std::to_string(b.year);
}

// A transcript line quotes the message, perhaps cut short: the message
// backs the line when it starts with what the line kept of it.
bool quotes(const SourceLine& line, const Message& m) {
    if (!m.text() || line.fromMe != m.isFromMe) return false;
    std::string said = Strings::trim(line.text);
    if (said.size() > 3 && said.substr(said.size() - 3) == "\u2026") said.erase(said.size() - 3);
    return !said.empty() && Strings::trim(*m.text()).rfind(Strings::trim(said), 0) == 0;
}

// The user's name for a chat's other side, or what the source carries.
std::string senderName(const Chat& chat, const Message& m, const NameMap& names) {
    if (m.isFromMe) return "You";
    const std::string* handle = chat.sender(m);
    if (!handle) return "";
    if (auto it = names.find(Contacts::handleKey(*handle)); it != names.end()) return it->second;
    return *handle;
}

}  // namespace

void AppModel::foldEdits() {
    if (p_->displayOnly) return;
    AppState& s = state_;
    Private& p = *p_;
    bool folded = p.saveEdits();
    if (!s.profile.empty() && s.profile != p.base) {
        s.userClaims.foldEdits(p.base, s.profile, p.now());
        p.base = s.profile;
        p.persist(ProfileStore::kBaseFile, p.base);
        folded = true;
    }
    if (s.pendingProfile && *s.pendingProfile != p.pendingBase) {
        s.userClaims.foldEdits(p.pendingBase, *s.pendingProfile, p.now());
        p.pendingBase = *s.pendingProfile;
        p.persist(ProfileStore::kPendingBaseFile, p.pendingBase);
        folded = true;
    }
    if (!folded) return;
    p.saveUserClaims();
    changed();
}

void AppModel::strikeClaim(const std::string& claimText) {
    if (p_->displayOnly) return;
    Private& p = *p_;
    AppState& s = state_;
    foldEdits();
    const bool pending = s.stage.is(Stage::Kind::updatePending) && s.pendingProfile;
    std::string& text = pending ? *s.pendingProfile : s.profile;
    const auto spans = Claims::split(text);
    auto it = std::find_if(spans.begin(), spans.end(),
                           [&](const Claims::Span& span) { return span.text == Strings::trim(claimText); });
    if (it == spans.end()) return;
    s.userClaims.strike(*it, p.now());
    // A bullet goes with its line; a sentence with the blanks after it.
    std::size_t begin = it->begin, end = it->end;
    if (it->bullet) {
        begin = text.rfind('\n', begin);
        begin = begin == std::string::npos ? 0 : begin;
        end = text.find('\n', end);
        if (begin == 0 && end != std::string::npos) ++end;
        if (end == std::string::npos) end = text.size();
    } else {
        while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
    }
    text.erase(begin, end - begin);
    // A heading left over its last claim goes with it.
    text = Claims::withoutEmptySection(text, it->section);
    if (pending) {
        p.persist(ProfileStore::kPendingFile, text);
        p.pendingBase = text;
        p.persist(ProfileStore::kPendingBaseFile, text);
    } else {
        p.persist(ProfileStore::kProfileFile, text);
        p.base = text;
        p.persist(ProfileStore::kBaseFile, text);
    }
    p.countInsights();
    p.saveUserClaims();
    changed();
}

void AppModel::restoreClaim(std::size_t index) {
    if (p_->displayOnly) return;
    Private& p = *p_;
    foldEdits();
    auto claim = state_.userClaims.restore(index);
    if (!claim) return;
    // Back into its section, as the user last saw it; not a pin of theirs.
    if (!state_.profile.empty()) {
        UserClaims putBack;
        putBack.pinned.push_back({"- " + claim->text, claim->section, p.now()});
        state_.profile = putBack.applyTo(state_.profile);
        p.persist(ProfileStore::kProfileFile, state_.profile);
        p.base = state_.profile;
        p.persist(ProfileStore::kBaseFile, p.base);
        p.countInsights();
    }
    p.saveUserClaims();
    changed();
}

void AppModel::forgetStruckClaims() {
    if (p_->displayOnly) return;
    state_.userClaims.struck.clear();
    p_->saveUserClaims();
    changed();
}

void AppModel::readSources(const ClaimOrigin& origin, std::function<void(std::vector<SourceExcerpt>)> done) {
    if (p_->displayOnly || origin.sources.empty()) {
        done({});
        return;
    }
    Platform& platform = p_->platform();
    std::weak_ptr<AppModel> weak = weak_from_this();
    platform.background([&platform, weak, origin, done = std::move(done), path = state_.databasePath,
                         settings = deps_.settings]() mutable {
        std::optional<NameMap> names;
        std::vector<SourceExcerpt> out;
        // The claim's own words, for sources that name no lines.
        std::vector<std::string> words;
        for (const std::string& fact : origin.facts)
            for (std::string& w : Claims::contentWords(fact)) words.push_back(std::move(w));
        for (const ClaimSource& source : origin.sources) {
            if (out.size() == kShownSources) break;
            auto from = parseDay(source.from), to = parseDay(source.to);
            auto fromStart = Unicode::parseDay(source.from), toStart = Unicode::parseDay(source.to);
            if (!from || !to || !fromStart || !toStart) continue;
            // The days the backing lines name, or the whole excerpt.
            double start = *fromStart, end = *toStart + 86400 - 1;
            if (!source.lines.empty()) {
                double first = end, last = start;
                for (const SourceLine& line : source.lines)
                    if (auto d = Unicode::parseDay(line.day)) {
                        first = std::min(first, *d);
                        last = std::max(last, *d + 86400 - 1);
                    }
                if (first <= last) start = first, end = last;
            }
            auto chat = MessageSource::readExcerpt(path, source.chatKey, start, end);
            if (!chat) continue;
            if (!names) names = Contacts::nameMap(settings.addressBookDir, settings.tempDir);
            SourceExcerpt excerpt;
            std::size_t backing = 0;
            for (const Message& m : chat->messages) {
                if (!m.text() || m.isSystemEvent) continue;
                bool backs = false;
                if (!source.lines.empty()) {
                    backs = std::any_of(source.lines.begin(), source.lines.end(),
                                        [&](const SourceLine& line) { return quotes(line, m); });
                } else {
                    // No lines named: the messages of the excerpt that speak of the claim.
                    const auto own = Claims::contentWords(*m.text());
                    backs = std::any_of(own.begin(), own.end(), [&](const std::string& w) {
                        return std::find(words.begin(), words.end(), w) != words.end();
                    });
                }
                if (!backs) continue;
                ++backing;
                if (excerpt.messages.size() < kShownMessages)
                    excerpt.messages.push_back({m.date, m.isFromMe, senderName(*chat, m, *names), *m.text(), true});
            }
            if (excerpt.messages.empty()) continue;
            const std::string who = source.chatName.empty() ? source.chatKey : source.chatName;
            excerpt.title = "From your chat with " + who + ", " + monthSpan(*from, *to) + " (" +
                            std::to_string(backing) + (backing == 1 ? " message)" : " messages)");
            out.push_back(std::move(excerpt));
        }
        postToModel(platform, weak, [out = std::move(out), done = std::move(done)](AppModel&) mutable {
            done(std::move(out));
        });
    });
}

}  // namespace kf
