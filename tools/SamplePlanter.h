#pragma once
// Plants the life facts of PlantedFacts.h into a generated history and
// writes their key.

#include <cstdint>
#include <string>
#include <nlohmann/json.hpp>

#include "tools/SampleModel.h"

namespace kf::sample::gen {

// How the key names a person's relation to the user ("friend", "mother", ...).
const char* relationOf(Role role);

// How the key names a chat: the person and the handle, or the group's name
// or members.
std::string chatLabel(const Plan& plan, std::uint32_t chat);

// Rewrites the texts of existing messages so that they state the planted
// facts, and returns the key; counts the messages that state one in
// `statements`.
nlohmann::json plantFacts(const Plan& plan, const TextBank& bank, History& history, const Voice& me, Rng rng,
                          std::int64_t* statements);

}  // namespace kf::sample::gen
