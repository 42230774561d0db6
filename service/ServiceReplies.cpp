/*
 * Turns the service's raw answers into results: a status plus a body becomes a parsed record, or
 * an Error with text a person can read. Bodies are parsed by nlohmann::json without exceptions, so
 * malformed JSON becomes badResponse rather than a throw. Refusals are worded by status, and
 * unknown statuses fall back to a message that carries the number.
 */
#include "service/ServiceReplies.h"

#include <map>

#include <nlohmann/json.hpp>

namespace kf::ServiceReplies {

namespace {

using nlohmann::json;

// A JSON object whose values are all strings; nothing for anything else.
std::optional<std::map<std::string, std::string>> stringObject(std::string_view body) {
    // With exceptions off, invalid input yields a discarded value, which is_object rejects.
    json parsed = json::parse(body, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : parsed.items()) {
        // A single non-string value rejects the whole object: {"url":"u","n":1} gives nothing.
        if (!value.is_string()) return std::nullopt;
        out.emplace(key, value.get<std::string>());
    }
    return out;
}

std::optional<std::string> take(std::map<std::string, std::string>& fields, const std::string& key) {
    auto it = fields.find(key);
    if (it == fields.end()) return std::nullopt;
    // The value is moved out and its map entry left empty, so each key is taken at most once.
    return std::move(it->second);
}

}  // namespace

Error badResponse() { return Error{Error::Kind::decoding, 0, "the server's answer was not understood"}; }

Error refusal(long status, std::string_view body, std::size_t sentBytes) {
    const int code = static_cast<int>(status);
    auto refused = [code](std::string text) { return Error{Error::Kind::refused, code, std::move(text)}; };
    const std::string number = std::to_string(status);
    if (status == 413) {
        // The size rounds up to whole KB: 1 byte gives 1, 1024 gives 1, 1025 gives 2, and 0 gives
        // 0.
        const std::size_t kb = (sentBytes + 1023) / 1024;
        return refused("Your profile (" + std::to_string(kb) +
                       " KB as sent) is more than the service accepts; shorten it, then publish again");
    }
    if (status == 429) return refused("The service is busy; Keelfold will try again");
    if (status == 401 || status == 403) return refused("The service no longer accepts this link's key");
    // 507 is tested before the 5xx range so that running out of space gets its own words; other
    // 5xx statuses name the number, as in "(503)".
    if (status == 507) return refused("The service is out of space; your profile is safe on this computer");
    if (status >= 500 && status <= 599)
        return refused("The service had a problem (" + number + "); your profile is safe on this computer");
    if (status == 422) {
        json answer = json::parse(body, nullptr, false);
        // find is called only on an object; for anything else reason is end(), and the short
        // message is used.
        auto reason = answer.is_object() ? answer.find("error") : answer.end();
        // A non-empty "error" string is quoted, so {"error":"too many links"} gives "...: too many
        // links"; a missing, empty or non-string value gives the short form.
        if (answer.is_object() && reason != answer.end() && reason->is_string() && !reason->get<std::string>().empty())
            return refused("The service can't show this profile: " + reason->get<std::string>());
        return refused("The service can't show this profile");
    }
    if (status == 404) return refused("The service doesn't know this address (404)");
    return refused("The service refused the request (" + number + ")");
}

Result<PublishedRecord> created(long status, std::string_view body) {
    if (status != 200) return badResponse();
    auto fields = stringObject(body);
    if (!fields) return badResponse();
    auto url = take(*fields, "url");
    if (!url) return badResponse();
    // Only "url" is required; "id" and "token" are empty optionals when absent.
    return PublishedRecord{std::move(*url), take(*fields, "id"), take(*fields, "token")};
}

Result<std::string> reportAcknowledged(long status, std::string_view body) {
    if (status != 200) return badResponse();
    json ack = json::parse(body, nullptr, false);
    if (!ack.is_object()) return badResponse();
    auto ok = ack.find("ok");
    auto id = ack.find("id");
    // "ok" must be a boolean and "id" a string: {"ok":"true","id":"r1"} is rejected, and so is
    // {"ok":false,"id":"r1"} on the next check.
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
    // "notes" may be missing, null or a string, and missing or null both give ""; any other type
    // rejects the whole feed.
    if (notes != feed.end() && !notes->is_string() && !notes->is_null()) return badResponse();
    return Release{*version, *url, text("notes").value_or("")};
}

}  // namespace kf::ServiceReplies
