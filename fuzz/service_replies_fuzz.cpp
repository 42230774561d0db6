// The web service's answers as the client reads them: a created profile, a
// report's acknowledgement and the release feed. Checks what the readers
// promise: only a 200 with a JSON object is accepted, exactly the fields the
// body holds come out, texts are UTF-8, and every refusal is the one error
// "the server's answer was not understood".
//
// Input: one byte choosing the answer, a flag (200, or the next two bytes as
// the status), then the body.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "Fail.h"
#include "ByteReader.h"
#include "service/ServiceReplies.h"
#include "support/Unicode.h"

namespace {

using kf::Error;
using kf::fuzz::ByteReader;
using nlohmann::json;
namespace Replies = kf::ServiceReplies;

using kf::fuzz::fail;

template <class T>
void checkRefusal(const kf::Result<T>& result) {
    const Error& e = result.error();
    const Error expected = Replies::badResponse();
    if (e.kind != expected.kind || e.description != expected.description)
        fail("a refused answer gives another error than \"not understood\"");
}

// The body as JSON; the accepted answers were all JSON objects.
json accepted(long status, std::string_view body) {
    if (status != 200) fail("an answer with a failure status is accepted");
    json parsed = json::parse(body, nullptr, false);
    if (!parsed.is_object()) fail("an answer that is no JSON object is accepted");
    return parsed;
}

void text(const std::string& value, const json& field) {
    if (!kf::Unicode::isValidUtf8(value)) fail("a text read from an answer is not UTF-8");
    if (!field.is_string() || field.get<std::string>() != value) fail("a text is not the one the answer holds");
}

void created(long status, std::string_view body) {
    auto record = Replies::created(status, body);
    if (!record) return checkRefusal(record);
    json parsed = accepted(status, body);
    text(record->url, parsed["url"]);
    for (const auto& [name, value] : {std::pair{"id", &record->id}, std::pair{"token", &record->token}}) {
        if (value->has_value() != parsed.contains(name)) fail("an optional field is read wrongly");
        if (*value) text(**value, parsed[name]);
    }
}

void reportAcknowledged(long status, std::string_view body) {
    auto id = Replies::reportAcknowledged(status, body);
    if (!id) return checkRefusal(id);
    json parsed = accepted(status, body);
    if (parsed["ok"] != true) fail("a report that is not acknowledged is taken as received");
    text(*id, parsed["id"]);
}

void release(long status, std::string_view body) {
    auto feed = Replies::release(status, body);
    if (!feed) return checkRefusal(feed);
    json parsed = accepted(status, body);
    text(feed->version, parsed["version"]);
    text(feed->url, parsed["url"]);
    if (parsed.contains("notes") && !parsed["notes"].is_null())
        text(feed->notes, parsed["notes"]);
    else if (!feed->notes.empty())
        fail("notes appear that the feed does not hold");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteReader in(data, size);
    const auto which = in.integer<std::uint8_t>() % 3;
    const long status = in.flag() ? 200 : in.integer<std::uint16_t>();
    const std::string_view body = in.rest();
    switch (which) {
        case 0: created(status, body); break;
        case 1: reportAcknowledged(status, body); break;
        default: release(status, body); break;
    }
    return 0;
}
