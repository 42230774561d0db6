#pragma once
// A target's broken promise: says which, then aborts so libFuzzer keeps the input.

#include <cstdio>
#include <cstdlib>

namespace kf::fuzz {

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace kf::fuzz
