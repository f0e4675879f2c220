#pragma once
// JSON values as the system holds them: objects keep their members in the
// order read or inserted, so a copy written back keeps the game's order.
#include <nlohmann/json.hpp>

namespace quorvane {

using Json = nlohmann::ordered_json;

}  // namespace quorvane
