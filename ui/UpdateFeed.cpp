/*
 * Compares dotted version strings and decides what a release check tells the user. parts turns a
 * version into numbers, compareVersions compares those with missing parts as 0, and evaluate
 * combines that with the check's outcome and whether the user asked.
 */
#include "ui/UpdateFeed.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "support/Strings.h"

namespace kf::ui::UpdateFeed {

namespace {
// Each dot-separated piece counts its leading digits, capped at 10^12 against overflow; "v1.10rc"
// gives {1, 10}.
std::vector<long long> parts(const std::string& version) {
    std::vector<long long> out;
    std::size_t i = (!version.empty() && (version[0] == 'v' || version[0] == 'V')) ? 1 : 0;
    // The "<=" makes an empty text or a trailing dot give a final 0 part: "1." gives {1, 0}.
    while (i <= version.size()) {
        std::size_t dot = version.find('.', i);
        if (dot == std::string::npos) dot = version.size();
        long long n = 0;
        for (std::size_t j = i; j < dot && std::isdigit(static_cast<unsigned char>(version[j])); ++j)
            n = std::min<long long>(n * 10 + (version[j] - '0'), 1'000'000'000'000LL);
        out.push_back(n);
        i = dot + 1;
    }
    return out;
}
}  // namespace

int compareVersions(const std::string& a, const std::string& b) {
    auto pa = parts(a), pb = parts(b);
    for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        const long long x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

Offer evaluate(const std::string& currentVersion, const Result<Release>& result, bool userInitiated) {
    using Kind = Offer::Kind;
    // A service that publishes no release feed has nothing newer to offer.
    if (!result && result.error().is(Error::Kind::refused, 404)) return {userInitiated ? Kind::upToDate : Kind::nothing, {}};
    // A failed check, or a newer release without a web page, reports failure only when the user
    // asked.
    if (!result || (compareVersions(result->version, currentVersion) > 0 && !Strings::isWebAddress(result->url)))
        return {userInitiated ? Kind::failed : Kind::nothing, {}};
    if (compareVersions(result->version, currentVersion) > 0) return {Kind::newer, *result};
    // Same or older: the release still comes back.
    return {userInitiated ? Kind::upToDate : Kind::nothing, *result};
}

}  // namespace kf::ui::UpdateFeed
