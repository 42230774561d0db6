#pragma once
// The claims of a profile and the user's say over them. A claim is one
// bullet, or one sentence of a paragraph, under its section heading. The
// user strikes claims (they never come back, reworded or not) and pins
// sentences of their own (kept verbatim in their section in every build);
// a hand edit is folded into both: a deleted sentence is a strike, an added
// one a pin, and a rewritten one a pin that takes its original's place.
//
// Two claims say the same thing when their content words mostly agree, or
// when every content word of the shorter (two at least) is in the longer:
// "You climb with Rosa" and "Alex climbed with Rosa every Sunday" agree.
// Content words are lower-cased and reduced to a stem ("climbed", "climbs"
// and "climbing" are one word), without little words, "you" and the owner's
// own names.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kf {

namespace Claims {

// One claim where it stands in a profile text: [begin, end) in bytes, the
// claim's text (a bullet without its mark, a sentence without the blanks
// around it), and the heading of its section ("" before the first).
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string text;
    std::string section;
    bool bullet = false;
};

std::vector<Span> split(std::string_view profile);

// The text without the heading of `section` when nothing but blank lines
// stands under it any more (its last claim was removed), with those blanks.
std::string withoutEmptySection(std::string_view profile, std::string_view section);

std::vector<std::string> contentWords(std::string_view text, const std::vector<std::string>& ownerNames = {});
bool saySame(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace Claims

// Where a claim was read: an excerpt of one chat, and the lines of it that
// back the claim when the model's reply told them apart.
struct SourceLine {
    std::string day;   // YYYY-MM-DD
    bool fromMe = false;
    std::string text;
};
struct ClaimSource {
    std::string chatKey;    // the chat's identifier in the Messages database
    std::string chatName;   // as the address book names it
    std::string from, to;   // the excerpt's first and last day, YYYY-MM-DD
    std::vector<SourceLine> lines;
};
struct ClaimOrigin {
    std::string text;                   // the claim as the profile states it
    std::vector<std::string> facts;     // the notes it rests on
    std::vector<ClaimSource> sources;
};

namespace ClaimOrigins {
// The claims a harness returned, as JSON text; nothing usable is an empty list.
std::vector<ClaimOrigin> parse(std::string_view json);
std::string toJSON(const std::vector<ClaimOrigin>& origins);
// The origin of the claim `text` (compared without surrounding blanks).
const ClaimOrigin* find(const std::vector<ClaimOrigin>& origins, std::string_view text);
}  // namespace ClaimOrigins

struct StruckClaim {
    std::string text;
    std::string section;
    double date = 0;   // seconds since the epoch
};
struct PinnedClaim {
    std::string text;   // as the user wrote it, a bullet with its mark
    std::string section;
    double date = 0;
    // The built claim this one rewrote: it stays out of every later build
    // without being one the user removed.
    std::string replaces = {};
};

struct UserClaims {
    std::vector<StruckClaim> struck;
    std::vector<PinnedClaim> pinned;

    bool empty() const { return struck.empty() && pinned.empty(); }

    // Takes in the hand edits that turned `base` into `edited`.
    void foldEdits(std::string_view base, std::string_view edited, double now);
    // Strikes one claim (it leaves the text in the same step, elsewhere).
    void strike(const Claims::Span& claim, double now);
    // The struck claim at `index` is no longer struck; nothing if out of range.
    std::optional<StruckClaim> restore(std::size_t index);

    // A built text with the user's say applied: every claim that says the
    // same as a struck one goes, every pin stands verbatim in its section
    // (a claim of the text that says the same as a pin gives way to it).
    std::string applyTo(std::string_view text, const std::vector<std::string>& ownerNames = {}) const;
    bool isPinned(std::string_view claimText) const;

    std::string toJSON() const;
    static UserClaims fromJSON(std::string_view json);
    // Nothing when the text is not such a record at all (a damaged file).
    static std::optional<UserClaims> parse(std::string_view json);
    // What the harness reads: {"struck": [text...], "pinned": [{"text", "section"}...]}.
    std::string forHarness() const;
};

}  // namespace kf
