#pragma once
// For targets whose parser reads a file: the input is written to a file in a
// private folder made once per process under TMPDIR and removed at exit.

#include <cstdlib>
#include <string>
#include <string_view>

#include "support/Files.h"

namespace kf::fuzz {

// The temporary folder of this run: TMPDIR, else /tmp.
inline std::string tempDir() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// Replaces the file `name` in the process's input folder with `bytes`;
// returns the folder.
inline const std::string& writeInput(const std::string& name, std::string_view bytes) {
    static const Files::PrivateTempDir folder = [] {
        auto made = Files::PrivateTempDir::create(tempDir(), "fuzz");
        if (!made) std::abort();
        return std::move(*made);
    }();
    const std::string path = Files::join(folder.path(), name);
    Files::remove(path);
    if (!Files::append(path, bytes)) std::abort();
    return folder.path();
}

}  // namespace kf::fuzz
