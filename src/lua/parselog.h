#pragma once
// The bridge between a finished play log and scripts/parselog.lua: one run
// gets a Lua state of its own with seven functions over the log, and hands
// back the script's result as JSON text with the facts it recorded for the
// upload. Nothing carries over from one run to the next.
#include <cstdint>
#include <optional>

#include "text.h"

struct sqlite3;

namespace quorvane {

// What the parser script records for the upload. The secret it passes is
// never kept; only its digest is.
struct LogUploadInfo {
  int32_t playerId = 0;
  Text characterName;
  int32_t ascensionNumber = 0;
  Text secretKeyHash;  // md5hex of the script's secret text
};

// The outcome of one run: the JSON text (empty when the script failed to
// load or run) and the upload facts last recorded, if any.
struct ParselogResult {
  Text json;
  std::optional<LogUploadInfo> info;
};

// Runs "scripts/parselog.lua" (relative to the working directory) over the
// open play log `db`, on the calling thread. Load and run errors of the
// script are reported on the console and give an empty JSON text; a missing
// script file and a result that cannot become JSON throw. The Lua state is
// closed on every path.
ParselogResult run_parselog_script(sqlite3* db);

}  // namespace quorvane
