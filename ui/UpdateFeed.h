#pragma once
// The service's release feed (GET /api/release: {"version","url","notes"})
// and what to make of it. Nothing is downloaded or run: a newer version is
// only offered as a download page to open.

#include <stop_token>
#include <string>

#include "support/Result.h"

namespace kf::ui::UpdateFeed {

struct Release {
    std::string version;
    std::string url;
    std::string notes;
};

// A reply body; "version" and "url" must be strings, "notes" may be absent.
Result<Release> parse(const std::string& body);
// One request with the service's 60 s limit. Blocks: call it off the main thread.
Result<Release> fetch(const std::string& serviceURL, std::stop_token stop);

// Compares dotted versions number by number ("1.10" is newer than "1.9";
// a missing part counts as 0, a leading "v" and any suffix after a part's
// digits are ignored). Negative, zero or positive, as a is older, the same
// or newer than b.
int compareVersions(const std::string& a, const std::string& b);

// What to tell the user after a check.
struct Offer {
    enum class Kind { nothing, newer, upToDate, failed };
    Kind kind = Kind::nothing;
    Release release;
};
// A background check speaks only of a newer version; one the user asked
// for always answers. A newer release whose page is not an http or https
// address is not offered.
Offer evaluate(const std::string& currentVersion, const Result<Release>& result, bool userInitiated);

}  // namespace kf::ui::UpdateFeed
