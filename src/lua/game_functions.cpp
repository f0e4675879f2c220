/*
 * Builds the host functions that scripts call for game data, JSON conversion, timing and script
 * control. Each builder copies the session ref into a closure, so the body can run long after the
 * builder returned. When a script calls it, the body takes its arguments from the Lua stack,
 * pushes its results and returns how many it pushed; 0 means the script gets no value. The
 * data-file views reread and rebuild their table on each call, while the item lookups search
 * tables shared across the session. Damaged files and malformed records leave as exceptions, not
 * as empty results.
 */
#include "lua/game_functions.h"

#include "logging/logging.h"
#include "lua/data_file_functions.h"
#include "lua/json_conversion.h"
#include "lua/raw_functions.h"
#include "scripting/host_arguments.h"
#include "scripting/lua_operations.h"
#include "vyr/api.h"
#include "vyr/json_text.h"

namespace quorvane {

namespace {

using Record = std::vector<std::pair<Text, Text>>;

// The integer argument of the item functions: a number or a numeric string.
std::optional<std::int64_t> itemIdArgument(LuaState L) {
  // The id passes through 32 bits before it is widened to the maps' 64-bit key type, so a lookup
  // can only use keys in the 32-bit range.
  std::optional<int32_t> id = toInteger(L, 1);
  if (!id) return std::nullopt;
  return *id;
}

int pushRecordOrNothing(LuaState L, const std::map<std::int64_t, Record>& table, std::int64_t key) {
  auto found = table.find(key);
  if (found == table.end()) return 0;
  push_text_pairs(L, found->second);
  return 1;
}

// The first match wins: in [("a","1"),("a","2")] the field "a" is "1". push_text_pairs does the
// opposite and lets the later pair win.
std::optional<Text> field(const Record& record, const char* name) {
  for (const auto& [k, v] : record)
    if (k == name) return v;
  return std::nullopt;
}

}  // namespace

HostBody getSemirareEncountersBody(const RefType& ref) {
  return [ref](LuaState L) -> int {
    auto names = logLua(ref, "get_semirare_encounters",
                        [] { return read_data_file<std::vector<Text>>("cache/data/semirares"); });
    push_text_array(L, names);
    return 1;
  };
}

HostBody getInventoryCountsBody(const RefType& ref) {
  return [ref](LuaState L) -> int {
    auto counts = logLua(ref, "get_inventory_counts", [&] {
      std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
      for (const InventoryCount& c : getInventoryCounts(ref)) pairs.push_back(c.get());
      return pairs;
    });
    newTable(L);
    // With key and value pushed, the table sits at -3. An id that occurs twice keeps its last
    // count.
    for (auto [id, count] : counts) {
      pushNumber(L, static_cast<double>(id));
      pushNumber(L, static_cast<double>(count));
      setTable(L, -3);
    }
    return 1;
  };
}

HostBody getStatusInfoBody(const RefType& ref) {
  return [ref](LuaState L) -> int {
    Json status = logLua(ref, "get_status_info", [&] { return getCharStatusObj(ref); });
    push_jsvalue(L, status);
    return 1;
  };
}

HostBody jsonToTableBody(const RefType& ref) {
  return [ref](LuaState L) -> int {
    return logLua(ref, "json_to_table", [&] {
      std::optional<Text> text = StackValue<Text>::peekValue(L, 1);
      if (!text) throw UserError("Pattern match failure in do expression at Lua:481:33-44");
      push_jsvalue(L, readJsonStrict(*text));
      return 1;
    });
  };
}

HostBody tableToJsonBody(const RefType& ref) {
  return [ref](LuaState L) -> int {
    // With no argument the top of the stack would be the call shim's slot.
    requireArguments(L, "table_to_json", 1, "value");
    // The conversion takes the top of the stack, which is the last argument passed, and pops it. A
    // bare 5 becomes [5], because the writer wraps scalars.
    Text json = logLua(ref, "table_to_json", [&] { return writeJsonStrict(lua_to_jsvalue(L)); });
    pushText(L, json);
    return 1;
  };
}

HostBody getItemDataByIdBody(const RefType& ref) {
  return [ref](LuaState L) -> int {
    return logLua(ref, "get_item_data_by_id", [&] {
      std::optional<std::int64_t> id = itemIdArgument(L);
      if (!id) return 0;
      // The temporary shared_ptr lives until this full expression ends, so the map reference stays
      // valid while the record is pushed.
      return pushRecordOrNothing(L, get_item_tables(ref)->byId, *id);
    });
  };
}

HostBody getItemDataByNameBody(const RefType& ref) {
  return [ref](LuaState L) -> int {
    return logLua(ref, "get_item_data_by_name", [&] {
      std::optional<Text> name = StackValue<Text>::peekValue(L, 1);
      if (!name) return 0;
      // Keeps the tables alive in a local, because `found` points into them until the record has
      // been pushed.
      auto tables = get_item_tables(ref);
      auto found = tables->byName.find(*name);
      if (found == tables->byName.end()) return 0;
      push_text_pairs(L, found->second);
      return 1;
    });
  };
}

HostBody getFallbackChoicespoilersBody(const RefType& ref) {
  return [ref](LuaState L) -> int {
    return logLua(ref, "get_fallback_choicespoilers", [&] {
      auto records = read_data_file<std::vector<Record>>("cache/data/choice-spoilers");
      newTable(L);
      for (const Record& record : records) {
        std::optional<Text> number = field(record, "choice number");
        std::optional<Text> spoilers = field(record, "spoilers");
        // The fields are texts that hold printed values themselves, so they are read a second
        // time: "12" gives 12, and ["a","b"] gives two texts. A missing field and an unreadable
        // one both end in the throw below, and one such record fails the whole call.
        std::optional<std::int64_t> choice = number ? maybeRead<std::int64_t>(*number) : std::nullopt;
        auto texts = spoilers ? maybeRead<std::vector<Text>>(*spoilers) : std::nullopt;
        if (!choice || !texts) throw InternalError("Invalid choice spoiler, id: " + showValue(record));
        pushNumber(L, static_cast<double>(*choice));
        push_text_array(L, *texts);
        setTable(L, -3);
      }
      return 1;
    });
  };
}

HostBody getPulverizeGroupsBody(const RefType& ref) {
  return [ref](LuaState L) -> int {
    return logLua(ref, "get_pulverize_groups", [&] {
      using Group = std::pair<Text, std::vector<std::int64_t>>;
      auto groups = read_data_file<std::vector<Group>>("cache/data/pulverize-groups");
      newTable(L);
      lua_Integer i = 1;
      for (const auto& [label, items] : groups) {
        // The outer key goes on first and waits under the group table while that is filled; the
        // last setTable then finds key and value on top of the outer table.
        lua_pushinteger(L, i++);
        newTable(L);
        pushText(L, label);
        setField(L, -2, "label");
        newTable(L);
        // Items become a set keyed by id, so [3,7] turns into {[3]=true,[7]=true} and a script can
        // test membership without a loop.
        for (std::int64_t item : items) {
          pushNumber(L, static_cast<double>(item));
          pushBoolean(L, true);
          setTable(L, -3);
        }
        setField(L, -2, "items");
        setTable(L, -3);
      }
      return 1;
    });
  };
}

HostBody getFaxbotMonsterlistBody(const RefType& ref) {
  return [ref](LuaState L) -> int {
    return logLua(ref, "get_faxbot_monsterlist", [&] {
      auto records = read_data_file<std::vector<Record>>("cache/data/faxbot-monsterlist");
      newTable(L);
      lua_Integer i = 1;
      for (const Record& record : records) {
        lua_pushinteger(L, i++);
        push_text_pairs(L, record);
        setTable(L, -3);
      }
      return 1;
    });
  };
}

HostBody logTimeIntervalBody(const RefType& ref) {
  return [ref](LuaState L) -> int {
    const Text name = "quorvane_log_time_interval";
    Text label = textArgument(L, name, 1);
    // The function is the last argument; without one the call below would
    // run the slot under the frame, the call shim itself. A value that is
    // there is called as it is: one that cannot be called fails that call.
    requireArguments(L, name, 2, "function");
    // Once the label is gone, a call made with two arguments has only the function on the stack.
    // The call replaces it with all its results, so getTop below counts exactly those: three
    // returned values give 3.
    removeAt(L, 1);
    logTimeInterval(ref, "lua:" + label, [&] {
      // A Lua error comes back here as a status with its message on top, and travels on through
      // logTimeInterval as a C++ exception.
      if (protectedCall(L, 0, LUA_MULTRET, 0) != 0) throw UserError(toText(L, -1));
    });
    return getTop(L);
  };
}

HostBody blockLuaScriptingBody(const RefType& ref) {
  return [ref](LuaState) -> int {
    // Only raises the session's flag; the calling script continues after this returns.
    getScriptBlockedRef(ref).store(true);
    return 0;
  };
}

HostBody getApiItemidInfoBody(const RefType& ref) {
  return [ref](LuaState L) -> int {
    // The return type is spelled out because the two returns, nullopt and a Waiter, would not
    // deduce to one type.
    std::optional<Waiter<Json>> reply = logLua(ref, "get_api_itemid_info", [&]() -> std::optional<Waiter<Json>> {
      std::optional<std::int64_t> id = itemIdArgument(L);
      if (!id) return std::nullopt;
      return getItemInfoObjAsync(*id, ref);
    });
    if (!reply) return 0;
    // The script receives a function instead of the data, and the reply is collected only when
    // that function is called. The closure owns its copy of the waiter, since this frame is gone
    // by then, and pushes on C, the state making that later call, which may be a different
    // coroutine from L.
    push_wrapped_function(
        L,
        [reply = *reply](LuaState C) -> int {
          push_jsvalue(C, reply.get());
          return 1;
        },
        "get_api_itemid_info_callback");
    return 1;
  };
}

}  // namespace quorvane
