/*
 * Chooses a model size from this machine's memory, reads the installed models out of an Ollama
 * api/tags reply, merges them with the recommended and chosen names into the list a picker shows,
 * and writes byte sizes for people.
 */
#include "model/ModelCatalog.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "model/OllamaReplies.h"
#include "support/Json.h"

namespace kf::ModelCatalog {

namespace {
using OllamaReplies::namesModel;
}  // namespace

std::string recommended(std::uint64_t memoryBytes) {
    // Zero means unknown and gets the default; 8 GiB gets the small model, and exactly 11 GiB is
    // already past the line.
    if (memoryBytes > 0 && memoryBytes < kLargeModelMemory) return kSmallModel;
    return kDefaultModel;
}

std::uint64_t physicalMemoryBytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 when it cannot tell, which makes the whole answer 0.
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

Result<std::vector<InstalledModel>> fromOllamaTags(std::string_view body) {
    // Parsing without exceptions gives a discarded value on bad JSON, which fails the is_object
    // test.
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_object()) return OllamaReplies::decodingError();
    std::vector<InstalledModel> out;
    auto models = doc.find("models");
    // A reply with no "models", or null there, is an empty list; a model without a string "name"
    // fails the whole reply.
    if (models == doc.end() || models->is_null()) return out;
    if (!models->is_array()) return OllamaReplies::decodingError();
    for (const auto& entry : *models) {
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string())
            return OllamaReplies::decodingError();
        InstalledModel m{entry["name"].get<std::string>(), std::nullopt};
        if (auto size = entry.find("size"); size != entry.end()) m.sizeBytes = Json::integer(*size);
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<Entry> entries(const std::vector<InstalledModel>& installed, const std::string& recommendedModel,
                           const std::string& chosen) {
    std::vector<Entry> out;
    bool recommendedThere = false;
    bool chosenMarked = false;
    for (const auto& m : installed) {
        // Only the first installed match is flagged recommended and only the first chosen, so
        // several tags of one base name never mark more than one row.
        Entry e{m.name, m.sizeBytes, true, namesModel(m.name, recommendedModel) && !recommendedThere, false};
        recommendedThere = recommendedThere || e.recommended;
        if (!chosenMarked && namesModel(m.name, chosen)) e.chosen = chosenMarked = true;
        out.push_back(std::move(e));
    }
    // An uninstalled recommended row counts as chosen only when its name equals the choice
    // exactly.
    if (!recommendedThere && !recommendedModel.empty())
        out.push_back(Entry{recommendedModel, std::nullopt, false, true, !chosenMarked && recommendedModel == chosen});
    // A model named elsewhere (KF_MODEL) that the server lacks: shown, to be downloaded.
    const bool chosenListed = std::any_of(out.begin(), out.end(), [](const Entry& e) { return e.chosen; });
    // The choice is appended uninstalled only when neither the installed rows nor the recommended
    // one matched it.
    if (!chosenListed && !chosen.empty()) out.push_back(Entry{chosen, std::nullopt, false, false, true});
    return out;
}

// 3.3e9 gives "3.3 GB", 12.3e9 gives "12 GB", 815e6 gives "815 MB", 999.6e6 gives "1.0 GB", and
// 1500 bytes rounds up to "2 kB".
std::string sizeText(std::int64_t bytes) {
    char buf[32];
    const double gb = static_cast<double>(bytes) / 1e9;
    const double mb = static_cast<double>(bytes) / 1e6;
    // Rounded as printed, so that 999.9 MB reads "1.0 GB", never "1000 MB".
    if (gb >= 9.95) std::snprintf(buf, sizeof buf, "%.0f GB", gb);
    else if (mb >= 999.5) std::snprintf(buf, sizeof buf, "%.1f GB", gb);
    else if (mb >= 1) std::snprintf(buf, sizeof buf, "%.0f MB", mb);
    else std::snprintf(buf, sizeof buf, "%lld kB", static_cast<long long>((bytes + 999) / 1000));
    return buf;
}

}  // namespace kf::ModelCatalog
