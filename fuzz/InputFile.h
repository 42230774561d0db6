#pragma once
// For targets whose parser reads a file: the input is written to a file in a
// private folder made once per process under TMPDIR and removed at exit.

#include <cstdlib>
#include <string>
#include <string_view>

#include "support/Files.h"

namespace kf::fuzz {

// Replaces the file `name` in the process's input folder with `bytes`;
// returns the folder.
inline const std::string& writeInput(const std::string& name, std::string_view bytes) {
    static const Files::PrivateTempDir folder = [] {
        auto made = Files::PrivateTempDir::create("kf-fuzz-");
        if (!made) std::abort();
        return std::move(*made);
    }();
    const std::string path = Files::join(folder.path(), name);
    Files::remove(path);
    if (!Files::append(path, bytes)) std::abort();
    return folder.path();
}

}  // namespace kf::fuzz
