#pragma once
#include <string>

namespace kf::Time {

// Seconds since the Unix epoch, wall clock.
double now();
// ISO 8601 internet date-time in UTC with whole seconds: 2024-03-01T12:00:00Z.
std::string iso8601UTC(double t);

}  // namespace kf::Time
