// The model server's replies: the model list, each line of a download stream
// and a generation reply with its status, as the client reads them. Checks
// what the readers promise: a reply that is no JSON never decodes, decoding
// errors are Kind::decoding, server errors "Distillation failed: " with at
// most 300 user-perceived characters of the body, well-formed UTF-8 texts.
//
// Input: one byte choosing the reply; for the model list a length-prefixed
// model name, for a generation a flag (200, or the next two bytes as the
// status); the rest is the reply's body or line.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "Fail.h"
#include "ByteReader.h"
#include "model/DistillError.h"
#include "model/OllamaReplies.h"
#include "support/Unicode.h"

namespace {

using kf::Error;
using kf::fuzz::ByteReader;
namespace Replies = kf::OllamaReplies;

using kf::fuzz::fail;

bool isJson(std::string_view text) { return nlohmann::json::accept(text); }

void checkDecodingError(const Error& e) {
    if (e.kind != Error::Kind::decoding || e.description != Replies::decodingError().description)
        fail("a reply that does not decode gives another error than the decoding error");
}

// "Distillation failed: " and the rest, which is returned.
std::string_view serverMessage(const Error& e) {
    static const std::string prefix = "Distillation failed: ";
    if (!e.is(Error::Kind::distill, kf::DistillError::ollamaFailed) || e.description.rfind(prefix, 0) != 0)
        fail("a server error is not \"Distillation failed: \" with the server's text");
    if (!kf::Unicode::isValidUtf8(e.description)) fail("a server error's text is not UTF-8");
    return std::string_view(e.description).substr(prefix.size());
}

void modelList(ByteReader& in) {
    const std::string model(in.bytes(64));
    const std::string_view body = in.rest();
    auto listed = Replies::listsModel(body, model);
    if (!listed) return checkDecodingError(listed.error());
    if (!isJson(body)) fail("a model list that is no JSON decodes");
    // A name with a tag that is listed is listed without its tag, too.
    if (*listed) {
        if (auto colon = model.rfind(':'); colon != std::string::npos) {
            auto untagged = Replies::listsModel(body, model.substr(0, colon));
            if (!untagged || !*untagged) fail("a tagged model is listed but its name without the tag is not");
        }
    }
}

void pullLine(ByteReader& in) {
    const std::string_view line = in.rest();
    auto read = Replies::pullLine(line);
    if (!read) return;
    if (!isJson(line)) fail("a download line that is no JSON decodes");
    if ((read->status && !kf::Unicode::isValidUtf8(*read->status)) ||
        (read->error && !kf::Unicode::isValidUtf8(*read->error)))
        fail("a download line's text is not UTF-8");
}

void generation(ByteReader& in) {
    const long status = in.flag() ? 200 : in.integer<std::uint16_t>();
    const std::string_view body = in.rest();
    auto reply = Replies::generation(status, body);
    if (status != 200) {
        if (reply) fail("a generation with a failure status succeeds");
        const std::string_view message = serverMessage(reply.error());
        const std::string whole = kf::Unicode::repairUtf8(body);
        if (kf::Unicode::graphemeCount(message) > 300) fail("a server error carries more than 300 characters");
        if (whole.compare(0, message.size(), message) != 0) fail("a server error is not the start of the body");
        if (message.size() < whole.size() && kf::Unicode::graphemeCount(message) < 300)
            fail("a server error is cut short of 300 characters");
        return;
    }
    if (reply) {
        if (!isJson(body)) fail("a generation reply that is no JSON decodes");
        if (!kf::Unicode::isValidUtf8(*reply)) fail("a generated text is not UTF-8");
        return;
    }
    if (reply.error().kind == Error::Kind::decoding) return checkDecodingError(reply.error());
    (void)serverMessage(reply.error());
    if (!isJson(body)) fail("a generation reply that is no JSON gives a server error");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteReader in(data, size);
    switch (in.integer<std::uint8_t>() % 3) {
        case 0: modelList(in); break;
        case 1: pullLine(in); break;
        default: generation(in); break;
    }
    return 0;
}
