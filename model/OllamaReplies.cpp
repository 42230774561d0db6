/*
 * Decodes the model server's replies without any network access: the model list from "api/tags"
 * tells whether a model is installed and which digest it has, each line of the download stream
 * becomes a PullLine, and a generation reply becomes its text or an error. Parsing uses nlohmann's
 * non-throwing mode, so malformed text yields a discarded value that fails every is_object check.
 * The two optional-field helpers enforce the strictness that pullLine and generation share: a
 * field that is present with the wrong type rejects the whole reply.
 */
#include "model/OllamaReplies.h"

#include <nlohmann/json.hpp>

#include "model/DistillError.h"
#include "support/Json.h"
#include "support/Unicode.h"

namespace kf::OllamaReplies {

namespace {

using nlohmann::json;

// Cap on how much of a non-200 generation body is quoted in the error.
constexpr std::size_t kErrorBodyCharacters = 300;

// An optional field: absent or null leaves `out` empty; a value of the wrong
// type makes the whole object fail to decode (false).
bool optionalText(const json& object, const char* key, std::optional<std::string>& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool optionalInteger(const json& object, const char* key, std::optional<std::int64_t>& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    // When Json::integer yields nothing for the value, the field counts as the wrong type and the
    // object fails to decode.
    out = Json::integer(*it);
    return out.has_value();
}

}  // namespace

Error decodingError() {
    return Error{Error::Kind::decoding, 0,
                 "The data couldn't be read because it isn't in the correct format."};
}

bool namesModel(const std::string& listed, const std::string& model) {
    // The prefix match needs ':' right after the name, so "gemma3" matches "gemma3:latest" but not
    // "gemma30" or "gemma3-it".
    return listed == model || (listed.size() > model.size() && listed.compare(0, model.size(), model) == 0 &&
                               listed[model.size()] == ':');
}

Result<bool> listsModel(std::string_view body, const std::string& model) {
    // With exceptions off, bad JSON parses to a discarded value, which is not an object and so
    // becomes a decoding error.
    auto doc = json::parse(body, nullptr, false);
    if (!doc.is_object()) return decodingError();
    auto models = doc.find("models");
    // A missing or null "models" means nothing is installed, not a malformed reply.
    if (models == doc.end() || models->is_null()) return false;
    if (!models->is_array()) return decodingError();
    // The loop goes on after a match, so a malformed entry anywhere in the list still fails the
    // whole reply.
    bool found = false;
    for (const auto& entry : *models) {
        if (!entry.is_object()) return decodingError();
        auto name = entry.find("name");
        if (name == entry.end() || !name->is_string()) return decodingError();
        if (namesModel(name->get_ref<const std::string&>(), model)) found = true;
    }
    return found;
}

std::optional<std::string> modelDigest(std::string_view body, const std::string& model) {
    auto doc = json::parse(body, nullptr, false);
    // Unlike listsModel this is lenient: any unexpected shape just gives no digest.
    auto models = doc.is_object() ? doc.find("models") : doc.end();
    if (models == doc.end() || !models->is_array()) return std::nullopt;
    // For example "gemma3" is looked for as "gemma3", then as "gemma3:latest"; a tagged name such
    // as "gemma3:4b" is searched twice under the same name.
    const std::string tagged = model.find(':') == std::string::npos ? model + ":latest" : model;
    // Every entry is tried under the exact name before any under the tagged one, so an exact entry
    // wins wherever it sits in the list.
    for (const std::string& wanted : {model, tagged}) {
        for (const auto& entry : *models) {
            if (!entry.is_object()) continue;
            auto name = entry.find("name");
            auto digest = entry.find("digest");
            // A name that is not a string never compares equal, and an empty digest is passed over
            // as if absent.
            if (name != entry.end() && *name == wanted && digest != entry.end() && digest->is_string() &&
                !digest->get_ref<const std::string&>().empty())
                return digest->get<std::string>();
        }
    }
    return std::nullopt;
}

std::optional<PullLine> pullLine(std::string_view text) {
    auto line = json::parse(text, nullptr, false);
    if (!line.is_object()) return std::nullopt;
    PullLine out;
    // The first field of the wrong type ends the decode; the fields after it are not read.
    if (!optionalText(line, "status", out.status) || !optionalInteger(line, "total", out.total) ||
        !optionalInteger(line, "completed", out.completed) || !optionalText(line, "error", out.error))
        return std::nullopt;
    return out;
}

Result<std::string> generation(long status, std::string_view body) {
    // The body is repaired to valid UTF-8 before being cut to 300 graphemes, so the quoted error
    // is always well-formed text.
    if (status != 200)
        return DistillError::makeOllamaFailed(
            Unicode::firstGraphemes(Unicode::repairUtf8(body), kErrorBodyCharacters));
    auto doc = json::parse(body, nullptr, false);
    std::optional<std::string> response, error;
    if (!doc.is_object() || !optionalText(doc, "response", response) || !optionalText(doc, "error", error))
        return decodingError();
    // An "error" field wins over any "response" in the same reply.
    if (error) return DistillError::makeOllamaFailed(*error);
    // A reply without "response" gives empty text, not an error.
    return response.value_or(std::string());
}

}  // namespace kf::OllamaReplies
