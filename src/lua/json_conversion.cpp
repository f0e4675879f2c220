/*
 * Walks a Json tree or a Lua table recursively, one call per nesting level. In the push direction
 * each call adds exactly one value to the stack, and in the other direction each call removes the
 * value it converted, so a caller always finds its own table back on top. Both directions check
 * depth and stack room before they push. Conversions from Lua also share a per-thread list of the
 * tables currently open.
 */
#include "lua/json_conversion.h"

#include "scripting/lua_operations.h"
#include "scripting/stack_value.h"
#include "vyr/json_text.h"
#include "vyr/util_types.h"

namespace quorvane {

namespace {

// Every level holds a few stack slots; grow the stack before pushing.
void ensureRoom(LuaState L, int depth) {
  if (depth > kMaxJsonDepth) throw InternalError("Lua value nested too deeply for JSON (or it contains itself)");
  // lua_checkstack reports failure by returning zero instead of raising a Lua error, so the result
  // must be tested here.
  if (!lua_checkstack(L, 4)) throw InternalError("Lua stack overflow while converting JSON");
}

void pushValue(LuaState L, const Json& v, int depth) {
  ensureRoom(L, depth);
  switch (v.type()) {
    case Json::value_t::null: pushNil(L); break;
    case Json::value_t::boolean: pushBoolean(L, v.get<bool>()); break;
    // Integers beyond 2^53 can be rounded by the cast: 9007199254740993 arrives in Lua as
    // 9007199254740992.
    case Json::value_t::number_integer: pushNumber(L, static_cast<double>(v.get<long long>())); break;
    case Json::value_t::number_unsigned: pushNumber(L, static_cast<double>(v.get<unsigned long long>())); break;
    case Json::value_t::number_float: pushNumber(L, v.get<double>()); break;
    case Json::value_t::string: pushText(L, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      newTable(L);
      lua_Integer i = 1;
      for (const auto& e : v) {
        // The index advances for a null element too, so [1,null,3] sets t[1] and t[3] and later
        // elements keep their positions.
        lua_pushinteger(L, i++);
        pushValue(L, e, depth + 1);
        setTable(L, -3);
      }
      break;
    }
    case Json::value_t::object:
      newTable(L);
      for (const auto& [key, e] : v.items()) {
        pushText(L, key);
        pushValue(L, e, depth + 1);
        setTable(L, -3);
      }
      break;
    default: throw InternalError("Unhandled JSON value for push_jsvalue");
  }
}

Json toValue(LuaState L, int depth);

// The tables being converted, outermost first: a table met again inside
// itself is a cycle, which would otherwise expand until the depth limit, a
// cost that doubles with every reference.
thread_local std::vector<const void*> tablesOnPath;

// Expects the table on the top of the stack. The destructor removes the entry during exception
// unwinding too; when the constructor throws, nothing was added, so the list stays balanced. Only
// open tables are listed, so one table used by two sibling members is converted twice and is no
// cycle.
class OnPath {
 public:
  explicit OnPath(LuaState L) {
    const void* table = lua_topointer(L, -1);
    for (const void* t : tablesOnPath)
      if (t == table) throw InternalError("Lua table contains itself; it has no JSON form");
    tablesOnPath.push_back(table);
  }
  OnPath(const OnPath&) = delete;
  OnPath& operator=(const OnPath&) = delete;
  ~OnPath() { tablesOnPath.pop_back(); }
};

// The table stays on top throughout, because toValue pops each element. Whatever follows the first
// nil is left out: t[1], t[2] and t[4] give two elements.
Json tableToArray(LuaState L, int depth) {
  Json array = Json::array();
  for (lua_Integer i = 1;; ++i) {
    ensureRoom(L, depth);
    lua_pushinteger(L, i);
    getTable(L, -2);
    if (valueTypeAt(L, -1) == LuaValueType::TNIL) {
      pop(L, 1);
      return array;
    }
    array.push_back(toValue(L, depth + 1));
  }
}

// The key's text without touching the key itself: lua_tostring on the key
// slot would turn a number key into a string and break the traversal.
Text keyText(LuaState L) {
  // During the traversal the value is at -1 and its key at -2. Number keys become text, so 7 and
  // "7" name the same member and the one visited later stays.
  LuaValueType type = valueTypeAt(L, -2);
  if (type != LuaValueType::TSTRING && type != LuaValueType::TNUMBER)
    throw InternalError("Unhandled key type for lua_table_to_jsobject: " + showLuaValueType(type));
  lua_pushvalue(L, -2);
  Text key = toBytes(L, -1);
  pop(L, 1);
  return key;
}

Json tableToObject(LuaState L, int depth) {
  Json object = Json::object();
  ensureRoom(L, depth);
  pushNil(L);
  while (nextEntry(L, -2)) {
    ensureRoom(L, depth);
    Text key = keyText(L);
    // toValue pops the value and leaves the key on top, which is what nextEntry needs to find the
    // following entry.
    object[key] = toValue(L, depth + 1);
  }
  return object;
}

Json toValue(LuaState L, int depth) {
  ensureRoom(L, depth);
  Json result;
  switch (LuaValueType type = valueTypeAt(L, -1)) {
    case LuaValueType::TNIL: result = nullptr; break;
    case LuaValueType::TBOOLEAN: result = toBoolean(L, -1); break;
    case LuaValueType::TNUMBER: result = toNumber(L, -1); break;
    // All bytes: a zero byte inside a Lua string must not cut it.
    case LuaValueType::TSTRING: result = toBytes(L, -1); break;
    case LuaValueType::TTABLE: {
      OnPath guard(L);
      lua_pushinteger(L, 1);
      getTable(L, -2);
      bool firstIsNil = isNil(L, -1);
      pop(L, 1);
      if (!firstIsNil) {
        result = tableToArray(L, depth);
      } else {
        pushNil(L);
        if (nextEntry(L, -2)) {
          // Drops the key and value of this probe; tableToObject starts its own traversal from
          // nil.
          pop(L, 2);
          result = tableToObject(L, depth);
        } else {
          result = Json::array();
        }
      }
      break;
    }
    default: throw InternalError("Unhandled type for lua_to_jsvalue: " + showLuaValueType(type));
  }
  // The helpers leave the table in place, so this one pop removes the converted value for every
  // type.
  pop(L, 1);
  return result;
}

}  // namespace

void push_jsvalue(LuaState L, const Json& value) { pushValue(L, value, 0); }

Json lua_to_jsvalue(LuaState L) { return toValue(L, 0); }

// Uses at most three stack slots at once, however long the list is; it does not grow the stack
// itself.
void push_text_array(LuaState L, const std::vector<Text>& texts) {
  newTable(L);
  lua_Integer i = 1;
  for (const Text& t : texts) {
    lua_pushinteger(L, i++);
    pushText(L, t);
    setTable(L, -3);
  }
}

void push_text_pairs(LuaState L, const std::vector<std::pair<Text, Text>>& pairs) {
  newTable(L);
  for (const auto& [k, v] : pairs) {
    pushText(L, k);
    pushText(L, v);
    setTable(L, -3);
  }
}

}  // namespace quorvane
