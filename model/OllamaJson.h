#pragma once
// Strict reading of the server's JSON replies: a field that is present must
// have the expected type, or the reply does not decode.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/Json.h"
#include "support/Result.h"

namespace kf::OllamaClient::Json {

inline Error decodingError() {
    return Error{Error::Kind::decoding, 0,
                 "The data couldn't be read because it isn't in the correct format."};
}

using kf::Json::integer;

// An optional field: absent or null leaves `out` empty; a value of the wrong
// type makes the whole object fail to decode (false).
inline bool optionalText(const nlohmann::json& object, const char* key, std::optional<std::string>& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

inline bool optionalInteger(const nlohmann::json& object, const char* key,
                            std::optional<std::int64_t>& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    out = integer(*it);
    return out.has_value();
}

}  // namespace kf::OllamaClient::Json
