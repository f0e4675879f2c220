#pragma once
// JSON values as the system holds them: objects keep their members in the
// order read or inserted, so a copy written back keeps the game's order,
// and find a member through an index, so a large object (a long-time
// player's inventory) costs its size to read, not its size squared.
#include <nlohmann/json.hpp>

#include "indexed_ordered_map.h"

namespace quorvane {

using Json = nlohmann::basic_json<IndexedOrderedMap>;

}  // namespace quorvane
