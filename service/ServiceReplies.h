#pragma once
// Reading the web service's answers. Strict: a field that is present must
// have the expected type, or the answer is not understood. Pure functions of
// the status and body, so they can be fed anything.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/Result.h"

namespace kf {

// What the service answers when it creates a profile.
struct PublishedRecord {
    std::string url;
    std::optional<std::string> id;
    std::optional<std::string> token;
};

// The newest released version, from the release feed.
struct Release {
    std::string version;
    std::string url;     // the download page
    std::string notes;   // may be empty
};

namespace ServiceReplies {

// An answer that is not the one the request relies on.
Error badResponse();
// A status other than 200, in words that say what the service answered
// (Kind::refused, the status as the code). `sentBytes` is the size of the
// body the refusal was about; the service's own reason ({"error": ...}) is
// used where it explains a refused profile.
Error refusal(long status, std::string_view body, std::size_t sentBytes = 0);

// Create: status 200 and a JSON object of strings holding "url".
Result<PublishedRecord> created(long status, std::string_view body);
// Report: status 200 and {"ok": true, "id": "<reference>"}; the reference.
Result<std::string> reportAcknowledged(long status, std::string_view body);
// Release feed: status 200 and "version" and "url" strings, "notes" a string or absent.
Result<Release> release(long status, std::string_view body);

}  // namespace ServiceReplies

}  // namespace kf
