#pragma once
// Reading the model server's replies. Strict: a field that is present must
// have the expected type, or the reply does not decode. Pure functions, so
// they can be fed anything.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/Result.h"

namespace kf::OllamaReplies {

Error decodingError();

// True when the server's name `listed` is `model`, or `model` with a tag
// when `model` has none ("gemma3" is served by "gemma3:latest").
bool namesModel(const std::string& listed, const std::string& model);

// The model list ("api/tags"): does it hold `model`, or `model` with any tag
// when the name has none? A body that does not decode is an error.
Result<bool> listsModel(std::string_view body, const std::string& model);

// The digest of the installed model that a generation for `model` uses:
// the entry named exactly so, else, for a name without a tag, the one tagged
// "latest". Nothing when there is no such entry or it carries no digest.
std::optional<std::string> modelDigest(std::string_view body, const std::string& model);

// One line of the download stream; nothing when the line does not decode.
struct PullLine {
    std::optional<std::string> status;
    std::optional<std::int64_t> total;
    std::optional<std::int64_t> completed;
    std::optional<std::string> error;
};
std::optional<PullLine> pullLine(std::string_view line);

// A generation reply: the generated text, or the server's error (a status
// other than 200 gives the first 300 characters of the body).
Result<std::string> generation(long status, std::string_view body);

}  // namespace kf::OllamaReplies
