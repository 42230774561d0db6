#pragma once
// Reading numbers out of JSON written by other programs (JavaScript has one
// number type, so a whole-valued float is as good as an integer).

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

namespace kf::Json {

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

}  // namespace kf::Json
