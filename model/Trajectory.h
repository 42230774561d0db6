#pragma once
// Capped, rotating log of every model call, written on one serial queue.

#include <cstdint>
#include <optional>
#include <string>

namespace kf::Trajectory {

constexpr std::uint64_t kCapBytes = 64000000;

void record(const std::string& model, const std::string& prompt,
            const std::optional<std::string>& response,
            const std::optional<std::string>& error, std::int64_t ms);
void rotate();                        // waits until done
std::string combinedForUpload();
void flush();                         // waits until queued records are written

}  // namespace kf::Trajectory
