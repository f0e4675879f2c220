#pragma once
// When the game data files are refreshed: two stamp files in cache/data/
// record the last successful update and the last attempt, so the refresh
// runs once a day per program version, and at most once per two hours after
// a failure.
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "text.h"
#include "vyr/times.h"

namespace quorvane {

inline constexpr const char* lastUpdateFile = "cache/data/last_update";
inline constexpr const char* lastAttemptFile = "cache/data/last_attempt";
inline constexpr std::chrono::seconds updateInterval{86400};
inline constexpr std::chrono::seconds retryInterval{7200};

// (client tag, time): what a stamp file holds in printed form.
using DataStamp = std::pair<Text, UtcTime>;

// The printed form of the stamp (productToken(), time), without a line break.
Text stampText(UtcTime time);
// The stamp that `text` reads as, if any ("failed" reads as none).
std::optional<DataStamp> readStamp(const Text& text);
// A duration in seconds with its fraction, trailing zeros dropped, and "s":
// "90061.5s", "86400s".
Text showSeconds(std::chrono::system_clock::duration age);

// The check at start-up and on every page request, with the current time
// and downloadDataFiles. Returns when the check (and the update it started)
// is over, or at once while another check runs; failures of the update are
// printed, not thrown.
void check_data_files();
// The same with the current time `now` and the update run `download`; one
// check at a time across both.
void check_data_files(UtcTime now, const std::function<void()>& download);

}  // namespace quorvane
