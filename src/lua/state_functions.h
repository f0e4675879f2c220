#pragma once
// The character's state as scripts see it: the state sets of the current
// character, the chat scripts' own name/value map, and player ids.
#include "text.h"
#include "vyr/util_types.h"

namespace quorvane {

// The value of `name` in a readable set ("fight", "character", "ascension",
// "day", "session"), "" when unset. "fight" names are "fight." names of the
// day set.
Text get_state(const RefType& ref, const Text& set, const Text& name);
// Stores (or, for "", removes) `name` in a writable set ("fight",
// "ascension", "day", "session").
void set_state(const RefType& ref, const Text& set, const Text& name, const Text& value);

// The chat state value of `name` for the current character, "" when unset.
Text get_chat_state(const RefType& ref, const Text& name);
// Stores `name` = `value` (an empty value too) in the chat state file.
void set_chat_state(const RefType& ref, const Text& name, const Text& value);

// The player's id in decimal, or "-1" when the game knows no such player.
Text get_player_id(const RefType& ref, const Text& playerName);

}  // namespace quorvane
