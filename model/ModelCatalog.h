#pragma once
// Which model fits this computer, and the list the user chooses from: the
// models the server has, with their sizes, and the one we recommend for this
// computer's memory even when it still has to be downloaded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/Result.h"

namespace kf {

struct InstalledModel {
    std::string name;
    std::optional<std::int64_t> sizeBytes;   // where the server says
    bool operator==(const InstalledModel&) const = default;
};

namespace ModelCatalog {

constexpr const char* kSmallModel = "gemma3:1b";
constexpr const char* kDefaultModel = "gemma3:4b";
// Computers sold with 12 GB report a little less (firmware and graphics
// take their share), so the line sits below 12 GiB, not at it.
constexpr std::uint64_t kLargeModelMemory = 11ull * 1024 * 1024 * 1024;

// A 1B-class model below 12 GB of memory, gemma3:4b from there on. Unknown
// memory (0) gets the default.
std::string recommended(std::uint64_t memoryBytes);

// This computer's physical memory in bytes; 0 when it cannot be told.
std::uint64_t physicalMemoryBytes();

// The installed models of an Ollama model list ("api/tags") with their sizes.
Result<std::vector<InstalledModel>> fromOllamaTags(std::string_view body);

struct Entry {
    std::string name;
    std::optional<std::int64_t> sizeBytes;
    bool installed = false;
    bool recommended = false;
    bool chosen = false;
    bool operator==(const Entry&) const = default;
};

// The installed models in the server's order, then the recommended one when
// it is not among them; `chosen` marks the model in use (a name without a tag
// matches that name with any tag, as the server finds it).
std::vector<Entry> entries(const std::vector<InstalledModel>& installed, const std::string& recommendedModel,
                           const std::string& chosen);

// "3.3 GB", "815 MB": sizes as a person reads them (powers of 1000, one decimal below 10).
std::string sizeText(std::int64_t bytes);

}  // namespace ModelCatalog

}  // namespace kf
