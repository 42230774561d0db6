#pragma once
// What to make of the service's release feed (ServiceClient::release).
// Nothing is downloaded or run: a newer version is only offered as a
// download page to open.

#include <string>

#include "service/ServiceClient.h"
#include "support/Result.h"

namespace kf::ui::UpdateFeed {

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
