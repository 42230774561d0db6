#pragma once
// A small seeded generator whose output is fixed by its algorithm alone
// (xoshiro256** seeded through splitmix64), so that a seed gives the same
// sample data with any standard library.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kf::sample {

inline std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// FNV-1a, to derive independent streams from names.
inline std::uint64_t hashName(std::string_view s) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001B3ull;
    return h;
}

class Rng {
public:
    explicit Rng(std::uint64_t seed) {
        std::uint64_t sm = seed;
        for (auto& w : s_) w = splitmix64(sm);
    }
    // An independent generator for a named purpose; the parent is unchanged.
    Rng fork(std::uint64_t salt) const { return Rng(s_[0] ^ s_[3] ^ (salt * 0xD1B54A32D192ED03ull)); }

    std::uint64_t next() {
        const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }
    // Uniform in [0, n); n > 0.
    std::uint64_t below(std::uint64_t n) {
        return static_cast<std::uint64_t>((static_cast<unsigned __int128>(next()) * n) >> 64);
    }
    // Uniform in [lo, hi].
    std::int64_t range(std::int64_t lo, std::int64_t hi) {
        return lo + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(hi - lo) + 1));
    }
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    bool chance(double p) { return unit() < p; }

    template <class T>
    const T& pick(const std::vector<T>& v) { return v[below(v.size())]; }
    template <class T, std::size_t N>
    const T& pick(const T (&a)[N]) { return a[below(N)]; }

    // Index drawn with the given non-negative weights (not all zero).
    std::size_t weighted(const std::vector<double>& w) {
        double total = 0;
        for (double x : w) total += x;
        double r = unit() * total;
        for (std::size_t i = 0; i < w.size(); ++i) {
            if (r < w[i]) return i;
            r -= w[i];
        }
        for (std::size_t i = w.size(); i-- > 0;)
            if (w[i] > 0) return i;
        return 0;
    }

    template <class T>
    void shuffle(std::vector<T>& v) {
        for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[below(i)]);
    }

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t s_[4];
};

}  // namespace kf::sample
