#pragma once
// The copy of the character, ascension and day sets kept under the member
// "quorvane state" of the game's action-bar storage (/actionbar.php): stored
// after changes that matter and at logout, taken over set by set at login
// unless it is older, by turns played, than the last local change. The
// storage's other members belong to the game and pass through in order.
#include <optional>

#include "json.h"
#include "text.h"
#include "vyr/util_types.h"

namespace quorvane {

// The state copy of the request's loaded state:
// {"character":{"name","state"},"ascension":{"ascension","state"},
//  "day":{"ascension-day","state"},"timestamp":{"turnsplayed"}}, every leaf
// a string, the sets in printed form (the day set without fight values).
Json makeStateJSON(const RefType& ref);

// Writes the copy into the storage unless the three sets are those last
// stored by this session; prints "stored settings on server (N bytes.)".
// Fetch and post failures pass on and leave the last stored snapshot as it was.
void storeStateJSON(const RefType& ref);

// Reads the storage: absent when it holds no copy, else loadStateJSON's
// result. Fails when the storage is not a JSON object.
std::optional<Text> fetchStateJSON(const RefType& ref);

// Takes `copy` over unless it is older than the local stamp: the character
// set (same name), then the ascension set (same ascension), then the day set
// (same "A-D"), each only after the previous one; then rewrites the three
// tables from memory (storeLoadedSettings). Returns the printed list of what
// was taken, such as ["account","skills","ascension flags"], or ["Nothing"].
// A copy of another shape fails, and nothing is taken or stored.
Text loadStateJSON(const RefType& ref, const Json& copy);

}  // namespace quorvane
