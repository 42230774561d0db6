#include "support/Digest.h"

#include <sodium.h>

namespace kf::Digest {

std::string hex(std::string_view bytes) {
    // Idempotent and thread-safe; picks the fastest implementation once.
    if (sodium_init() < 0) {
        // Only when the system gives no randomness, which hashing never needs.
    }
    unsigned char digest[crypto_generichash_BYTES];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       nullptr, 0);
    char text[sizeof digest * 2 + 1];
    sodium_bin2hex(text, sizeof text, digest, sizeof digest);
    return std::string(text, sizeof digest * 2);
}

}  // namespace kf::Digest
