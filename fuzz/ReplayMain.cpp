// Stands in for libFuzzer's driver where the project is built without it (the
// g++ builds): runs every input file named, and every file in every folder
// named, once through the target. A crash or a failed check ends the process.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/Files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        if (fs::is_directory(argv[i], ec)) {
            std::vector<std::string> inFolder;
            for (const auto& entry : fs::directory_iterator(argv[i], ec))
                if (entry.is_regular_file()) inFolder.push_back(entry.path().string());
            std::sort(inFolder.begin(), inFolder.end());
            inputs.insert(inputs.end(), inFolder.begin(), inFolder.end());
        } else if (fs::exists(argv[i], ec)) {
            inputs.emplace_back(argv[i]);
        }
    }
    for (const std::string& path : inputs) {
        auto bytes = kf::Files::read(path);
        if (!bytes) {
            std::fprintf(stderr, "can't read %s\n", path.c_str());
            return 1;
        }
        // An exact-size copy, as libFuzzer hands it over: a read past the end is caught.
        std::vector<std::uint8_t> exact(bytes->begin(), bytes->end());
        std::fprintf(stderr, "%s\n", path.c_str());
        LLVMFuzzerTestOneInput(exact.data(), exact.size());
    }
    std::printf("replayed %zu inputs\n", inputs.size());
    return 0;
}
