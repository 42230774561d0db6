/*
 * Chooses the harness script to run by trying, in order, an explicit override path, a developer
 * file in the support directory, a signed download, the cached copy of an earlier download, and
 * any shipped folders. Each local file is used only if it reads as valid UTF-8; otherwise the next
 * source is tried. A download must pass a libsodium Ed25519 detached-signature check against the
 * URL plus ".sig", and both requests share one five-second budget. A verified download is written
 * to the cache before it is returned, so a later run without network can take it from there.
 */
#include <sodium.h>

#include <chrono>
#include <string_view>
#include <vector>

#include "harness/HarnessInternal.h"
#include "harness/HarnessRuntime.h"
#include "support/Files.h"
#include "support/Http.h"
#include "support/Strings.h"
#include "support/Unicode.h"

namespace kf::HarnessRuntime {

namespace {

constexpr const char* kDevOverrideFile = "harness-dev.js";
constexpr const char* kCacheFile = "harness-cached.js";
constexpr const char* kBundledFile = "harness.js";

// Trims the text, then decodes standard padded base64 into a buffer the size of the input, which
// is always large enough. Empty or malformed input yields nothing.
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

// Only a signature that decodes to exactly crypto_sign_BYTES bytes is checked, and it must cover
// the whole body under the key.
bool signatureValid(std::string_view body, std::string_view signatureText,
                    const std::array<unsigned char, 32>& key) {
    auto sig = decodeBase64(signatureText);
    if (!sig || sig->size() != crypto_sign_BYTES) return false;
    return crypto_sign_verify_detached(sig->data(),
                                       reinterpret_cast<const unsigned char*>(body.data()),
                                       body.size(), key.data()) == 0;
}

std::optional<std::string> getWithin(const std::string& url, long timeoutMs, std::stop_token stop) {
    // A used-up budget sends no request. This is how a slow first download leaves no time for the
    // signature request.
    if (timeoutMs <= 0) return std::nullopt;
    Http::Request request;
    request.url = url;
    request.totalTimeoutMs = timeoutMs;
    request.stop = std::move(stop);
    auto reply = Http::send(request);
    if (!reply || reply->status != 200) return std::nullopt;
    return std::move(reply->body);
}

}  // namespace

std::optional<std::array<unsigned char, 32>> decodePublicKey(const std::string& base64) {
    if (Strings::trim(base64).empty()) return std::nullopt;
    // Calls sodium_init before any other libsodium call in the download path, so decodeBase64 and
    // signatureValid run only after it.
    if (sodium_init() < 0) return std::nullopt;
    auto bytes = decodeBase64(base64);
    if (!bytes || bytes->size() != crypto_sign_PUBLICKEYBYTES) return std::nullopt;
    std::array<unsigned char, 32> key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

std::optional<std::string> fetchRemote(const std::string& remoteURL, const std::string& publicKey,
                                       std::stop_token stop) {
    // Downloaded code runs only under a valid signature, so without a key
    // there is nothing worth downloading.
    auto key = decodePublicKey(publicKey);
    if (!key) return std::nullopt;

    using Clock = std::chrono::steady_clock;
    // One deadline covers both requests. If the body takes 4200 ms, the signature request gets
    // about 800 ms.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kFetchTimeoutMs);
    auto remainingMs = [&] {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    };

    auto body = getWithin(remoteURL, remainingMs(), stop);
    if (!body || !Unicode::isValidUtf8(*body)) return std::nullopt;
    // A cheap test that the text looks like a harness, made before the signature request is spent
    // on it.
    if (body->find("function distill") == std::string::npos) return std::nullopt;

    auto signature = getWithin(remoteURL + ".sig", remainingMs(), stop);
    if (!signature || !signatureValid(*body, *signature, *key)) return std::nullopt;
    return body;
}

Script loadScript(const Sources& sources, std::stop_token stop, FileSystem& files) {
    auto readUtf8 = [&files](const std::string& path) -> std::optional<std::string> {
        auto bytes = files.readAll(path);
        if (!bytes || !Unicode::isValidUtf8(*bytes)) return std::nullopt;
        return bytes;
    };

    if (sources.overridePath) {
        if (auto text = readUtf8(*sources.overridePath))
            return {std::move(*text), "env:" + *sources.overridePath};
    }

    const std::string& dir = Files::ensurePrivateDir(sources.supportDir);
    if (auto text = readUtf8(Files::join(dir, kDevOverrideFile))) return {std::move(*text), "dev-override"};

    if (auto text = fetchRemote(sources.remoteURL, sources.publicKey, stop)) {
        (void)files.writeAtomic(Files::join(dir, kCacheFile), *text, 0600);
        return {std::move(*text), "remote"};
    }

    if (auto text = readUtf8(Files::join(dir, kCacheFile))) return {std::move(*text), "cache"};

    for (const auto& shipped : sources.shippedDirs)
        if (auto text = readUtf8(Files::join(shipped, kBundledFile))) return {std::move(*text), "bundled"};
    // Never fails: no source yields the empty text with origin "missing".
    return {"", "missing"};
}

}  // namespace kf::HarnessRuntime
