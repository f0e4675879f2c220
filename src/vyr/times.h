#pragma once
// The two kinds of time the system prints: UTC instants and local times with
// their zone (the play-log rows record the latter).
#include <chrono>

#include "text.h"

namespace quorvane {

using UtcTime = std::chrono::system_clock::time_point;

struct ZonedTime {
  UtcTime instant;
  int offsetSeconds = 0;  // local time minus UTC
  Text zoneName;          // "CET"; empty when the zone has no name
};

// The current UTC time.
inline UtcTime nowUtc() { return std::chrono::system_clock::now(); }
// The current local time with its zone.
ZonedTime nowZoned();

// Milliseconds from `start` to `end`, as a double.
inline double millisBetween(UtcTime start, UtcTime end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

}  // namespace quorvane
