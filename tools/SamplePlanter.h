#pragma once
// Plants the life facts of PlantedFacts.h into a generated history and
// writes their key.

#include <cstdint>
#include <nlohmann/json.hpp>

#include "tools/SampleModel.h"

namespace kf::sample::gen {

// Rewrites the texts of existing messages so that they state the planted
// facts, and returns the key; counts the messages that state one in
// `statements`.
nlohmann::json plantFacts(const Plan& plan, const TextBank& bank, History& history, const Voice& me, Rng rng,
                          std::int64_t* statements);

}  // namespace kf::sample::gen
