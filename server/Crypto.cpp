/*
 * Wraps libsodium for the server's random ids and write tokens, token hashing, base64 and SHA-256,
 * and the Ed25519 key that signs and checks files. Each binary result goes through encode, which
 * sizes its output with libsodium's own length macro. Secret bytes are wiped with sodium_memzero
 * after use and when a SigningKey is destroyed. Bad input comes back as nullopt, false or an
 * Error, not as an exception.
 */
#include "server/Crypto.h"

#include <sodium.h>

#include "support/Strings.h"

namespace kf::server::Crypto {

namespace {

// The macro's length counts the NUL that sodium_bin2base64 writes, so the string starts one byte
// too long.
std::string encode(const unsigned char* bytes, std::size_t n, int variant) {
    std::string out(sodium_base64_ENCODED_LEN(n, variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, n, variant);
    out.resize(out.size() - 1);   // the terminating NUL
    return out;
}

const unsigned char* bytesOf(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

bool init() { return sodium_init() >= 0; }

std::string newId() {
    // kIdLength / 2 random bytes give kIdLength hex digits: 15 bytes become 30 characters.
    unsigned char raw[kIdLength / 2];
    randombytes_buf(raw, sizeof raw);
    // sodium_bin2hex writes a NUL after the digits, so the buffer has one extra byte (31 for 30
    // digits), which is then cut off.
    std::string hex(kIdLength + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), raw, sizeof raw);
    hex.resize(kIdLength);
    return hex;
}

bool isId(std::string_view text) {
    if (text.size() != kIdLength) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string newToken() {
    unsigned char raw[32];
    randombytes_buf(raw, sizeof raw);
    std::string token = encode(raw, sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    // The raw bytes are wiped once encoded, so only the returned text still holds the token.
    sodium_memzero(raw, sizeof raw);
    return token;
}

TokenHash hashToken(std::string_view token) {
    TokenHash h{};
    // Unkeyed BLAKE2b whose output length is taken from TokenHash, 32 bytes.
    crypto_generichash(h.data(), h.size(), bytesOf(token), token.size(), nullptr, 0);
    return h;
}

bool sameHash(const TokenHash& a, const TokenHash& b) {
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string base64(std::string_view bytes) {
    return encode(bytesOf(bytes), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
}

std::optional<std::string> fromBase64(std::string_view text) {
    std::string trimmed = Strings::trim(text);
    // Decoded bytes are never more than the text's length, so a buffer of that size is enough; it
    // is shrunk to the decoded length afterwards.
    std::string out(trimmed.size(), '\0');
    std::size_t len = 0;
    // No characters are given to ignore, so whitespace inside the text makes decoding fail; only
    // the ends are trimmed.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), trimmed.data(),
                          trimmed.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

std::string sha256Base64(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, bytesOf(bytes), bytes.size());
    return encode(digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
}

SigningKey SigningKey::generate() {
    SigningKey key;
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    // The public key is dropped: the 64-byte secret key holds it, and publicKeyBase64 derives it
    // again from there.
    crypto_sign_keypair(publicKey, key.secret_.data());
    return key;
}

Result<SigningKey> SigningKey::fromFileText(std::string_view text) {
    auto raw = fromBase64(text);
    // Any text that does not decode to exactly the secret key's size is refused, and whatever was
    // decoded is wiped before returning.
    if (!raw || raw->size() != crypto_sign_SECRETKEYBYTES) {
        if (raw) sodium_memzero(raw->data(), raw->size());
        return Error{Error::Kind::decoding, 0, "not a signing key made by keelfold-server keygen"};
    }
    SigningKey key;
    std::copy(raw->begin(), raw->end(), key.secret_.begin());
    sodium_memzero(raw->data(), raw->size());
    return key;
}

std::string SigningKey::fileText() const {
    return encode(secret_.data(), secret_.size(), sodium_base64_VARIANT_ORIGINAL) + "\n";
}

std::string SigningKey::publicKeyBase64() const {
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    crypto_sign_ed25519_sk_to_pk(publicKey, secret_.data());
    return encode(publicKey, sizeof publicKey, sodium_base64_VARIANT_ORIGINAL);
}

std::string SigningKey::signBase64(std::string_view bytes) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, bytesOf(bytes), bytes.size(), secret_.data());
    return encode(sig, sizeof sig, sodium_base64_VARIANT_ORIGINAL);
}

// Copies are default copies, so each copy holds the secret and each wipes its own bytes here.
SigningKey::~SigningKey() { sodium_memzero(secret_.data(), secret_.size()); }

bool verify(std::string_view bytes, std::string_view signatureBase64, std::string_view publicKeyBase64) {
    auto sig = fromBase64(signatureBase64);
    auto key = fromBase64(publicKeyBase64);
    // Both inputs must decode and have libsodium's exact sizes (64-byte signature, 32-byte key);
    // otherwise the answer is false and no check is made.
    if (!sig || sig->size() != crypto_sign_BYTES || !key || key->size() != crypto_sign_PUBLICKEYBYTES)
        return false;
    return crypto_sign_verify_detached(bytesOf(*sig), bytesOf(bytes), bytes.size(), bytesOf(*key)) == 0;
}

}  // namespace kf::server::Crypto
