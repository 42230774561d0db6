#pragma once
// Strict reading of the server's JSON replies: a field that is present must
// have the expected type, or the reply does not decode.

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/Result.h"

namespace kf::OllamaClient::Json {

inline Error decodingError() {
    return Error{Error::Kind::decoding, 0,
                 "The data couldn't be read because it isn't in the correct format."};
}

// A whole number that fits 64 bits; a float counts when its value is whole.
inline std::optional<std::int64_t> integer(const nlohmann::json& v) {
    if (v.is_number_integer()) {
        if (v.is_number_unsigned() &&
            v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return v.get<std::int64_t>();
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)
            return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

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
