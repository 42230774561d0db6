// Randomized and mutation fuzzing of TypedStream::decodeText, built with the
// address and undefined-behaviour sanitizers. Every input is handed over in a
// heap block of exactly its size, so a read one byte past the end is caught.
// Each result is also compared with a plain, bounds-checked reading of the
// format. Usage: typedstream_fuzz [seed-folder]; KF_FUZZ_ITERATIONS and
// KF_FUZZ_SEED change the run.

#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "messages/TypedStream.h"
#include "support/Unicode.h"

namespace {

using Bytes = std::string;

// The format read with checked accesses only (std::string::at throws).
std::optional<std::string> reference(const Bytes& in) {
    std::size_t at = in.find("NSString");
    if (at == Bytes::npos) return std::nullopt;
    std::size_t i = at + 8 + 5;
    if (i >= in.size()) return std::nullopt;
    auto byte = [&](std::size_t k) { return static_cast<std::size_t>(static_cast<unsigned char>(in.at(k))); };
    std::size_t length = 0, start = 0;
    switch (byte(i)) {
        case 0x00: return std::nullopt;
        case 0x81:
            if (in.size() < i + 3) return std::nullopt;
            length = byte(i + 1) | byte(i + 2) << 8;
            start = i + 3;
            break;
        case 0x82:
            if (in.size() < i + 5) return std::nullopt;
            length = byte(i + 1) | byte(i + 2) << 8 | byte(i + 3) << 16 | byte(i + 4) << 24;
            start = i + 5;
            break;
        default:
            length = byte(i);
            start = i + 1;
    }
    if (length == 0 || start + length > in.size()) return std::nullopt;
    return kf::Unicode::repairUtf8(in.substr(start, length));
}

int failures = 0;

void check(const Bytes& input) {
    // An exact-size heap copy: std::string keeps spare capacity that would hide
    // a read past the end from the sanitizer.
    std::unique_ptr<char[]> exact(new char[input.size() ? input.size() : 1]);
    if (!input.empty()) std::memcpy(exact.get(), input.data(), input.size());
    auto got = kf::TypedStream::decodeText(std::string_view(exact.get(), input.size()));
    auto want = reference(input);
    bool ok = got == want && (!got || (!got->empty() && kf::Unicode::isValidUtf8(*got)));
    if (!ok && ++failures <= 5) {
        std::fprintf(stderr, "mismatch for input of %zu bytes:", input.size());
        for (unsigned char c : input.substr(0, 64)) std::fprintf(stderr, " %02x", c);
        std::fprintf(stderr, "\n  got %s, want %s\n", got ? got->c_str() : "(none)",
                     want ? want->c_str() : "(none)");
    }
}

std::vector<Bytes> seeds(const char* folder) {
    const Bytes gap = "\x01\x94\x84\x01+";
    std::vector<Bytes> out = {
        "NSString" + gap + "\x05hello",
        "streamtyped NSString" + gap + "\x81\x2c\x01" + Bytes(300, 'a') + "\x86\x84",
        "NSString" + gap + Bytes("\x82\x05\x00\x00\x00", 5) + "hello",
        "NSString" + gap + "\x83" + Bytes(0x83, '\xe2'),
        "NSString" + gap + "\x04\xf0\x9f\x98\x80NSString" + gap + "\x02ok",
    };
    if (DIR* dir = folder ? ::opendir(folder) : nullptr) {
        while (const dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream f(std::string(folder) + "/" + e->d_name, std::ios::binary);
            std::stringstream ss;
            ss << f.rdbuf();
            if (!ss.str().empty()) out.push_back(ss.str());
        }
        ::closedir(dir);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const char* seedEnv = std::getenv("KF_FUZZ_SEED");
    const char* iterEnv = std::getenv("KF_FUZZ_ITERATIONS");
    const unsigned long seed = seedEnv ? std::strtoul(seedEnv, nullptr, 10) : 20240611;
    const long iterations = iterEnv ? std::strtol(iterEnv, nullptr, 10) : 200000;
    std::mt19937_64 rng(seed);
    auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    auto randomByte = [&] {
        // Favour the bytes the decoder branches on.
        static const unsigned char special[] = {0x00, 0x01, 0x7f, 0x80, 0x81, 0x82, 0x83, 0xff,
                                                0xc3, 0xe2, 0xf0, 'N', 'S'};
        return static_cast<char>(below(4) == 0 ? special[below(sizeof special)] : below(256));
    };

    const std::vector<Bytes> corpus = seeds(argc > 1 ? argv[1] : nullptr);
    long checked = 0;

    // Every prefix of every seed: each cut point of each length form.
    for (const Bytes& s : corpus)
        for (std::size_t n = 0; n <= s.size(); ++n, ++checked) check(s.substr(0, n));

    for (long k = 0; k < iterations; ++k, ++checked) {
        Bytes b;
        switch (below(4)) {
            case 0: {   // random bytes, sometimes around a class name
                std::size_t n = below(48);
                for (std::size_t j = 0; j < n; ++j) b += randomByte();
                if (below(2)) b.insert(below(b.size() + 1), "NSString");
                break;
            }
            default: {   // mutations of a valid blob, mostly near the length marker
                b = corpus[below(corpus.size())];
                std::size_t marker = b.find("NSString");
                marker = marker == Bytes::npos ? 0 : marker + 13;
                int edits = 1 + static_cast<int>(below(4));
                for (int e = 0; e < edits && !b.empty(); ++e) {
                    std::size_t pos = below(3) ? std::min(b.size() - 1, marker + below(8)) : below(b.size());
                    switch (below(5)) {
                        case 0: b[pos] = randomByte(); break;
                        case 1: b.erase(pos, 1 + below(4)); break;
                        case 2: b.insert(pos, 1, randomByte()); break;
                        case 3: b[pos] = static_cast<char>(below(2) ? 0x81 : 0x82); break;
                        case 4: b.resize(below(b.size() + 1)); break;
                    }
                }
            }
        }
        check(b);
    }
    std::printf("typedstream_fuzz: %ld inputs, seed %lu, %zu seeds, %d failures\n", checked, seed,
                corpus.size(), failures);
    return failures == 0 ? 0 : 1;
}
