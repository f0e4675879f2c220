#pragma once
// Conversions between JSON values and Lua values on a Lua stack, and the
// builders of plain Lua tables from host lists.
#include <utility>
#include <vector>

#include "json.h"
#include "scripting/lua_state.h"
#include "text.h"

namespace quorvane {

// Pushes `value` as one Lua value: null as nil (a hole in an array, an
// absent member in an object), numbers as Lua numbers, strings as bytes.
void push_jsvalue(LuaState L, const Json& value);

// Converts the value on the top of the stack and pops it. A table whose
// t[1] is not nil is an array up to its first nil; another non-empty table
// is an object; an empty table is an empty array. Throws InternalError
// "Unhandled type for lua_to_jsvalue: " + type for functions, userdata,
// threads and none, and for nesting deeper than kMaxJsonDepth.
Json lua_to_jsvalue(LuaState L);

// Pushes {texts[1], texts[2], ...}.
void push_text_array(LuaState L, const std::vector<Text>& texts);
// Pushes a table with t[k] = v for each pair; a later key wins.
void push_text_pairs(LuaState L, const std::vector<std::pair<Text, Text>>& pairs);

}  // namespace quorvane
