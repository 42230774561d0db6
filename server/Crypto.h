#pragma once
// Random identifiers, write tokens and the Ed25519 key that signs the
// published harness (libsodium). Every function here needs `Crypto::init()`
// to have succeeded once.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "support/Result.h"

namespace kf::server::Crypto {

constexpr std::size_t kIdLength = 30;   // lower-case hex characters

using TokenHash = std::array<unsigned char, 32>;

// Initialises libsodium; false when the system has no usable random source.
bool init();

// 30 lower-case hex characters from the system's secure random source.
std::string newId();
// True when `text` has the shape of an id; nothing else is looked up for
// any other text.
bool isId(std::string_view text);

// 32 random bytes, base64url without padding (43 characters).
std::string newToken();
// Tokens are stored only as this hash (BLAKE2b-256); a token is 256 random
// bits, so a fast unsalted hash is enough.
TokenHash hashToken(std::string_view token);
// Constant-time comparison.
bool sameHash(const TokenHash& a, const TokenHash& b);

std::string base64(std::string_view bytes);
std::optional<std::string> fromBase64(std::string_view text);

// SHA-256 in the base64 form that a Content-Security-Policy hash source takes.
std::string sha256Base64(std::string_view bytes);

// An Ed25519 signing key. The key file holds the base64 of libsodium's
// 64-byte secret key (which contains the public key) on one line.
class SigningKey {
public:
    static SigningKey generate();
    static Result<SigningKey> fromFileText(std::string_view text);
    std::string fileText() const;

    // The base64 (standard alphabet) of the 32-byte public key.
    std::string publicKeyBase64() const;
    // The base64 of the 64-byte detached signature of `bytes`.
    std::string signBase64(std::string_view bytes) const;

    SigningKey(const SigningKey&) = default;
    SigningKey& operator=(const SigningKey&) = default;
    ~SigningKey();

private:
    SigningKey() = default;
    std::array<unsigned char, 64> secret_{};
};

// True when `signatureBase64` is a valid signature of `bytes` under the
// public key given in base64.
bool verify(std::string_view bytes, std::string_view signatureBase64, std::string_view publicKeyBase64);

}  // namespace kf::server::Crypto
