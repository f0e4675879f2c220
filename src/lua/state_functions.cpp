/*
 * Gives scripts named text values from three places: the state sets behind getState and setState,
 * a chat file per character, and the player id lookup. State set calls first pass requireState and
 * then map the set name, with "fight" kept inside "day" under a name prefix. Chat values skip that
 * check and are read from their file anew on each call, so nothing is cached here. An unset value
 * reaches the script as an empty string.
 */
#include "lua/state_functions.h"

#include <array>
#include <algorithm>

#include "logging/printed_form.h"
#include "state/map_files.h"
#include "state/state_sets.h"
#include "vyr/api.h"
#include "vyr/info.h"

namespace quorvane {

namespace {

bool isOneOf(const Text& set, std::initializer_list<const char*> sets) {
  return std::any_of(sets.begin(), sets.end(), [&](const char* s) { return set == s; });
}

void requireState(const RefType& ref, const char* verb, const Text& name) {
  if (!canReadState(ref))
    throw UserError(Text("Error: Trying to ") + verb + " state \"" + name + "\" before state is available.");
}

Text chatStateFile(const RefType& ref) { return "chat-" + getApiInfo(ref).name() + ".state"; }

}  // namespace

Text get_state(const RefType& ref, const Text& set, const Text& name) {
  requireState(ref, "get", name);
  std::optional<Text> value;
  if (set == "fight") {
    value = getState(ref, "day", "fight." + name);
  } else if (isOneOf(set, {"character", "ascension", "day", "session"})) {
    value = getState(ref, set, name);
  } else {
    throw UserError("cannot read stateset " + showText(set));
  }
  return value.value_or("");
}

void set_state(const RefType& ref, const Text& set, const Text& name, const Text& value) {
  requireState(ref, "set", name);
  Text targetSet = set, targetName = name;
  // Must mirror the mapping in get_state: "hp" in "fight" is stored as "fight.hp" in "day", so
  // changing one side alone would hide stored values.
  if (set == "fight") {
    targetSet = "day";
    targetName = "fight." + name;
  } else if (!isOneOf(set, {"ascension", "day", "session"})) {
    throw UserError("cannot write to stateset " + showText(set));
  }
  if (value.empty())
    unsetState(ref, targetSet, targetName);
  else
    setState(ref, targetSet, targetName, value);
}

Text get_chat_state(const RefType& ref, const Text& name) {
  StateMap map = readMapFromFile(chatStateFile(ref));
  auto found = map.find(name);
  return found == map.end() ? Text() : found->second;
}

void set_chat_state(const RefType& ref, const Text& name, const Text& value) {
  Text file = chatStateFile(ref);
  StateMap map = readMapFromFile(file);
  // Unlike set_state, an empty value stays as an entry.
  map[name] = value;
  writeMapToFile(file, map);
}

Text get_player_id(const RefType& ref, const Text& playerName) {
  std::optional<std::int64_t> id = getPlayerId(playerName, ref);
  return id ? std::to_string(*id) : Text("-1");
}

}  // namespace quorvane
