#pragma once
#include <chrono>
#include <stop_token>
#include <string>

namespace kf::Time {

// Seconds since the Unix epoch, wall clock.
double now();
// ISO 8601 internet date-time in UTC with whole seconds: 2024-03-01T12:00:00Z.
std::string iso8601UTC(double t);
// Waits for `duration` unless a stop is requested first; false when stopped.
bool sleepFor(std::chrono::milliseconds duration, std::stop_token stop);

}  // namespace kf::Time
