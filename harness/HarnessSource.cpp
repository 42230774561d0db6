#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "harness/HarnessInternal.h"
#include "harness/HarnessRuntime.h"
#include "service/Endpoints.h"
#include "support/Files.h"
#include "support/Http.h"
#include "support/Paths.h"
#include "support/Strings.h"
#include "support/Unicode.h"

namespace kf::HarnessRuntime {

namespace {

constexpr const char* kDevOverrideFile = "harness-dev.js";
constexpr const char* kCacheFile = "harness-cached.js";
constexpr const char* kBundledFile = "harness.js";

// The public half of the key that signs the published harness, base64. Empty
// here on purpose: whoever runs the service compiles its own key in (or sets
// KF_HARNESS_PUBKEY). Without a key no downloaded harness is ever run.
constexpr std::string_view kBuiltInPublicKey = "";

std::optional<std::vector<unsigned char>> decodeBase64(std::string_view text) {
    std::string trimmed = Strings::trim(text);
    if (trimmed.empty()) return std::nullopt;
    std::vector<unsigned char> out(trimmed.size());
    std::size_t len = 0;
    if (sodium_base642bin(out.data(), out.size(), trimmed.data(), trimmed.size(), nullptr, &len,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

bool signatureValid(std::string_view body, std::string_view signatureText,
                    const std::array<unsigned char, 32>& key) {
    auto sig = decodeBase64(signatureText);
    if (!sig || sig->size() != crypto_sign_BYTES) return false;
    return crypto_sign_verify_detached(sig->data(),
                                       reinterpret_cast<const unsigned char*>(body.data()),
                                       body.size(), key.data()) == 0;
}

std::optional<std::string> getWithin(const std::string& url, long timeoutMs) {
    if (timeoutMs <= 0) return std::nullopt;
    Http::Request request;
    request.url = url;
    request.totalTimeoutMs = timeoutMs;
    auto reply = Http::send(request);
    if (!reply || reply->status != 200) return std::nullopt;
    return std::move(reply->body);
}

}  // namespace

std::string supportDir() { return Paths::supportDir(); }

std::string remoteURL() { return Endpoints::harness(); }

std::optional<std::array<unsigned char, 32>> harnessPublicKey() {
    const char* env = std::getenv("KF_HARNESS_PUBKEY");
    std::string_view text = env ? std::string_view(env) : kBuiltInPublicKey;
    if (Strings::trim(text).empty()) return std::nullopt;
    if (sodium_init() < 0) return std::nullopt;
    auto bytes = decodeBase64(text);
    if (!bytes || bytes->size() != crypto_sign_PUBLICKEYBYTES) return std::nullopt;
    std::array<unsigned char, 32> key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

std::optional<std::string> fetchRemote() {
    // Downloaded code runs only under a valid signature, so without a key
    // there is nothing worth downloading.
    auto key = harnessPublicKey();
    if (!key) return std::nullopt;

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kFetchTimeoutMs);
    auto remainingMs = [&] {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    };

    auto body = getWithin(remoteURL(), remainingMs());
    if (!body || !Unicode::isValidUtf8(*body)) return std::nullopt;
    if (body->find("function distill") == std::string::npos) return std::nullopt;

    auto signature = getWithin(remoteURL() + ".sig", remainingMs());
    if (!signature || !signatureValid(*body, *signature, *key)) return std::nullopt;
    return body;
}

Script loadScript() {
    if (const char* path = std::getenv("KF_HARNESS")) {
        if (auto text = Files::readUtf8(path)) return {std::move(*text), std::string("env:") + path};
    }

    const std::string dir = supportDir();
    if (auto text = Files::readUtf8(Files::join(dir, kDevOverrideFile)))
        return {std::move(*text), "dev-override"};

    if (auto text = fetchRemote()) {
        (void)Files::writeAtomic(Files::join(dir, kCacheFile), *text, 0600);
        return {std::move(*text), "remote"};
    }

    if (auto text = Files::readUtf8(Files::join(dir, kCacheFile))) return {std::move(*text), "cache"};

    for (const auto& shipped : {Paths::resourceDir(), Paths::executableDir()}) {
        if (!shipped) continue;
        if (auto text = Files::readUtf8(Files::join(*shipped, kBundledFile)))
            return {std::move(*text), "bundled"};
    }
    return {"", "missing"};
}

}  // namespace kf::HarnessRuntime
