/*
 * Holds the tables that decide which host functions a script can call at its run level, and
 * installs single entries as Lua globals. An entry stores a maker instead of a finished body, so
 * the tables are built once and shared, while registerScriptFunction calls the maker with the ref
 * of the instance being set up. Typed makers return plain callables that get wrapped to convert
 * arguments and results; raw makers return bodies that work on the Lua stack themselves.
 */
#include "lua/script_functions.h"

#include <map>

#include "hardcoded_game_stuff/version_check.h"
#include "lua/data_file_functions.h"
#include "lua/game_functions.h"
#include "lua/page_requests.h"
#include "lua/raw_functions.h"
#include "lua/state_functions.h"
#include "state/state_sets.h"
#include "vyr/api.h"
#include "vyr/info.h"

namespace quorvane {

// The list is built on the first call and lives until the program ends, so the reference stays
// valid. In the typed entries the outer lambda receives the ref and the inner one is what the
// script calls. The inner lambda captures the ref by copy, since it is called long after set-up
// has returned; entries that need no ref leave it unnamed.
const std::vector<ScriptFunction>& commonScriptFunctions() {
  static const std::vector<ScriptFunction> functions{
      rawScriptFunction("make_href", makeHrefBody),
      rawScriptFunction("get_semirare_encounters", getSemirareEncountersBody),
      rawScriptFunction("get_inventory_counts", getInventoryCountsBody),
      rawScriptFunction("get_status_info", getStatusInfoBody),
      rawScriptFunction("json_to_table", jsonToTableBody),
      rawScriptFunction("table_to_json", tableToJsonBody),
      rawScriptFunction("get_item_data_by_id", getItemDataByIdBody),
      rawScriptFunction("get_item_data_by_name", getItemDataByNameBody),
      rawScriptFunction("get_fallback_choicespoilers", getFallbackChoicespoilersBody),
      rawScriptFunction("get_pulverize_groups", getPulverizeGroupsBody),
      rawScriptFunction("get_faxbot_monsterlist", getFaxbotMonsterlistBody),
      typedScriptFunction("get_current_quorvane_version", [](const RefType&) { return [] { return current_version(); }; }),
      typedScriptFunction("get_latest_quorvane_version", [](const RefType&) { return [] { return latest_version(); }; }),
      rawScriptFunction("quorvane_log_time_interval", logTimeIntervalBody),
      typedScriptFunction("can_read_state",
                          [](const RefType& ref) { return [ref] { return Text(canReadState(ref) ? "yes" : "no"); }; }),
      rawScriptFunction("block_lua_scripting", blockLuaScriptingBody),
      typedScriptFunction("parse_table_string",
                          [](const RefType&) { return [](const Text& text) { return parse_table_string(text); }; }),
      typedScriptFunction("get_recipes", [](const RefType& ref) { return [ref] { return get_recipes(ref); }; }),
      typedScriptFunction("get_raw_charpane_text", [](const RefType& ref) { return [ref] { return getCharpane(ref); }; }),
  };
  return functions;
}

namespace {

ScriptFunction getStateFunction() {
  return typedScriptFunction("get_state", [](const RefType& ref) {
    return [ref](const Text& set, const Text& name) { return get_state(ref, set, name); };
  });
}

// Whatever is done by set_state, the script gets only the Unit result, so it learns of a problem
// only if the call throws.
ScriptFunction setStateFunction() {
  return typedScriptFunction("set_state", [](const RefType& ref) {
    return [ref](const Text& set, const Text& name, const Text& value) -> Unit {
      set_state(ref, set, name, value);
      return {};
    };
  });
}

// Listed for "printer" and "process", but not for the levels that drive the game or for chat.
ScriptFunction resetFightStateFunction() {
  return typedScriptFunction("reset_fight_state", [](const RefType& ref) {
    return [ref]() -> Unit {
      uglyhack_resetFightState(ref);
      return {};
    };
  });
}

// The functions of the two levels that drive the game: intercept and automate.
std::vector<ScriptFunction> drivingFunctions() {
  return {setStateFunction(), getStateFunction(), rawScriptFunction("submit_page", submitPageBody),
          rawScriptFunction("async_submit_page", asyncSubmitPageBody),
          rawScriptFunction("get_api_itemid_info", getApiItemidInfoBody)};
}

// Chat scripts get their own pair of state functions, which take a name but no set, unlike
// get_state and set_state at the other levels.
std::vector<ScriptFunction> chatFunctions() {
  return {
      typedScriptFunction("get_character_name",
                          [](const RefType& ref) { return [ref] { return getApiInfo(ref).name(); }; }),
      typedScriptFunction("get_player_id",
                          [](const RefType& ref) { return [ref](const Text& name) { return get_player_id(ref, name); }; }),
      typedScriptFunction("set_chat_state",
                          [](const RefType& ref) {
                            return [ref](const Text& name, const Text& value) -> Unit {
                              set_chat_state(ref, name, value);
                              return {};
                            };
                          }),
      typedScriptFunction("get_chat_state",
                          [](const RefType& ref) { return [ref](const Text& name) { return get_chat_state(ref, name); }; }),
  };
}

}  // namespace

// Names must match exactly, so "Process" finds nothing and the caller must test for null before
// using the list. "printer" can read state and reset the fight state but has no set_state, while
// "process" has all three. A new level needs an entry in this map, or set-up will refuse it.
const std::vector<ScriptFunction>* levelScriptFunctions(const Text& level) {
  static const std::map<Text, std::vector<ScriptFunction>> levels{
      {"automate", drivingFunctions()},
      {"intercept", drivingFunctions()},
      {"printer", {getStateFunction(), resetFightStateFunction(),
                   rawScriptFunction("get_api_itemid_info", getApiItemidInfoBody)}},
      {"process", {setStateFunction(), getStateFunction(), resetFightStateFunction(),
                   rawScriptFunction("get_api_itemid_info", getApiItemidInfoBody)}},
      {"whenever", chatFunctions()},
  };
  auto found = levels.find(level);
  // The pointer leads into the static map, which does not change after it is built, so it may be
  // kept.
  return found == levels.end() ? nullptr : &found->second;
}

void registerScriptFunction(LuaState L, const ScriptFunction& function, const RefType& ref) {
  HostBody body = function.makeBody(ref);
  // A raw body still needs the wrapper that catches and prints its exceptions. A typed body has
  // already been through wrapHostFunction in typedScriptFunction, so it is pushed as it is.
  if (function.kind == ScriptFunctionKind::Raw) {
    register_raw_function(L, function.name, std::move(body));
  } else {
    pushHostFunction(L, std::move(body));
    setGlobal(L, function.name);
  }
}

}  // namespace quorvane
