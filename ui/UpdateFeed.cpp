#include "ui/UpdateFeed.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <vector>

#include "service/Endpoints.h"
#include "support/Http.h"
#include "ui/Texts.h"

namespace kf::ui::UpdateFeed {

namespace {
Error decodingError(const std::string& what) {
    return Error{Error::Kind::decoding, 0, "The release feed is not readable: " + what};
}

std::vector<long long> parts(const std::string& version) {
    std::vector<long long> out;
    std::size_t i = (!version.empty() && (version[0] == 'v' || version[0] == 'V')) ? 1 : 0;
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

Result<Release> parse(const std::string& body) {
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return decodingError("not a JSON object");
    auto text = [&](const char* key) -> const nlohmann::json* {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? &*it : nullptr;
    };
    const auto* version = text("version");
    const auto* url = text("url");
    if (!version || !url) return decodingError("\"version\" or \"url\" is missing");
    Release r{version->get<std::string>(), url->get<std::string>(), {}};
    if (const auto* notes = text("notes")) r.notes = notes->get<std::string>();
    return r;
}

Result<Release> fetch(const std::string& serviceURL, std::stop_token stop) {
    Http::Request request;
    request.url = Endpoints(serviceURL).release();
    request.totalTimeoutMs = Endpoints::kTimeoutMs;
    request.stop = stop;
    auto response = Http::send(request);
    if (!response) return response.error();
    if (response->status != 200)
        return Error{Error::Kind::transport, static_cast<int>(response->status),
                     "The update service answered with status " + std::to_string(response->status) + "."};
    return parse(response->body);
}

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
    if (!result || (compareVersions(result->version, currentVersion) > 0 && !Texts::isWebAddress(result->url)))
        return {userInitiated ? Kind::failed : Kind::nothing, {}};
    if (compareVersions(result->version, currentVersion) > 0) return {Kind::newer, *result};
    return {userInitiated ? Kind::upToDate : Kind::nothing, *result};
}

}  // namespace kf::ui::UpdateFeed
