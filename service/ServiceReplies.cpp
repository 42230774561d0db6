#include "service/ServiceReplies.h"

#include <map>

#include <nlohmann/json.hpp>

namespace kf::ServiceReplies {

namespace {

using nlohmann::json;

// A JSON object whose values are all strings; nothing for anything else.
std::optional<std::map<std::string, std::string>> stringObject(std::string_view body) {
    json parsed = json::parse(body, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : parsed.items()) {
        if (!value.is_string()) return std::nullopt;
        out.emplace(key, value.get<std::string>());
    }
    return out;
}

std::optional<std::string> take(std::map<std::string, std::string>& fields, const std::string& key) {
    auto it = fields.find(key);
    if (it == fields.end()) return std::nullopt;
    return std::move(it->second);
}

}  // namespace

Error badResponse() { return Error{Error::Kind::decoding, 0, "the server's answer was not understood"}; }

Result<PublishedRecord> created(long status, std::string_view body) {
    if (status != 200) return badResponse();
    auto fields = stringObject(body);
    if (!fields) return badResponse();
    auto url = take(*fields, "url");
    if (!url) return badResponse();
    return PublishedRecord{std::move(*url), take(*fields, "id"), take(*fields, "token")};
}

Result<std::string> reportAcknowledged(long status, std::string_view body) {
    if (status != 200) return badResponse();
    json ack = json::parse(body, nullptr, false);
    if (!ack.is_object()) return badResponse();
    auto ok = ack.find("ok");
    auto id = ack.find("id");
    if (ok == ack.end() || !ok->is_boolean() || id == ack.end() || !id->is_string()) return badResponse();
    if (!ok->get<bool>()) return badResponse();
    return id->get<std::string>();
}

Result<Release> release(long status, std::string_view body) {
    if (status != 200) return badResponse();
    json feed = json::parse(body, nullptr, false);
    if (!feed.is_object()) return badResponse();
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = feed.find(key);
        if (it == feed.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto version = text("version");
    auto url = text("url");
    if (!version || !url) return badResponse();
    auto notes = feed.find("notes");
    if (notes != feed.end() && !notes->is_string() && !notes->is_null()) return badResponse();
    return Release{*version, *url, text("notes").value_or("")};
}

}  // namespace kf::ServiceReplies
