#pragma once
// Two small lookups that scripts reach through their host functions: a
// player's id by name (the game's chat "/whois" command) and the raw text of
// the character pane.
#include <cstdint>
#include <optional>

#include "text.h"
#include "vyr/util_types.h"

namespace quorvane {

// The id of the player named `name`: the one player link of the "/whois"
// answer; nullopt when the answer holds none or several.
std::optional<std::int64_t> getPlayerId(const Text& name, const RefType& ref);

// The player id in a "/whois" answer, as getPlayerId reads it.
std::optional<std::int64_t> playerIdFromWhois(const Text& page);

// The text of "/charpane.php".
Text getCharpane(const RefType& ref);

}  // namespace quorvane
