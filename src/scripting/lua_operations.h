#pragma once
// The Lua state operations the rest of the system uses instead of the C API:
// each is one Lua call with fixed conversions. Text is bytes; names and chunks
// are passed zero-terminated, values with their length.
#include <cstdint>
#include <optional>

#include "scripting/lua_state.h"
#include "scripting/stack_value.h"
#include "text.h"

namespace quorvane {

// Opens base, package, table, io, os, string, math and debug.
inline void openLibraries(LuaState L) { luaL_openlibs(L); }
// Compiles `chunk` (named by its own text); the status code, with the chunk
// or the error message on the top.
inline int loadString(LuaState L, const Text& chunk) { return luaL_loadstring(L, chunk.c_str()); }
// lua_pcall; the status code, with the error value on the top on failure.
inline int protectedCall(LuaState L, int nargs, int nresults, int handlerIndex) {
  return lua_pcall(L, nargs, nresults, handlerIndex);
}
inline int getTop(LuaState L) { return lua_gettop(L); }
// Removes the top n values.
inline void pop(LuaState L, int n) { lua_settop(L, -n - 1); }
inline void newTable(LuaState L) { lua_createtable(L, 0, 0); }
// Replaces the key on the top by t[key] for the table t at `index`.
inline void getTable(LuaState L, int index) { lua_gettable(L, index); }
// t[key] = value (value on the top, key below it); pops both.
inline void setTable(LuaState L, int index) { lua_settable(L, index); }
// lua_next: true with key and value pushed, false at the end (key popped).
inline bool nextEntry(LuaState L, int index) { return lua_next(L, index) != 0; }
inline void getField(LuaState L, int index, const Text& name) { lua_getfield(L, index, name.c_str()); }
inline void setField(LuaState L, int index, const Text& name) { lua_setfield(L, index, name.c_str()); }
// Pushes the global's value (nil when unset).
inline void getGlobal(LuaState L, const Text& name) { getField(L, LUA_GLOBALSINDEX, name); }
// Pops the top value into the global.
inline void setGlobal(LuaState L, const Text& name) { setField(L, LUA_GLOBALSINDEX, name); }
// getGlobal and setGlobal without metamethods, for the host's own globals:
// a script's metatable on _G must not run (or fail) outside a protected call.
inline void rawGetGlobal(LuaState L, const Text& name) {
  lua_pushlstring(L, name.data(), name.size());
  lua_rawget(L, LUA_GLOBALSINDEX);
}
inline void rawSetGlobal(LuaState L, const Text& name) {
  lua_pushlstring(L, name.data(), name.size());
  lua_insert(L, -2);
  lua_rawset(L, LUA_GLOBALSINDEX);
}
inline void removeAt(LuaState L, int index) { lua_remove(L, index); }
// Pushes the registry's table `name`, creating it; true when created now.
inline bool newMetatable(LuaState L, const Text& name) { return luaL_newmetatable(L, name.c_str()) != 0; }

// The slot's type; TNONE above the top.
inline LuaValueType valueTypeAt(LuaState L, int index) { return static_cast<LuaValueType>(lua_type(L, index)); }
// Lua's own name of a type ("nil", "number", ...; "no value" for TNONE).
inline Text typeName(LuaState L, LuaValueType type) { return lua_typename(L, static_cast<int>(type)); }
inline bool isTable(LuaState L, int index) { return lua_type(L, index) == LUA_TTABLE; }
inline bool isNil(LuaState L, int index) { return lua_type(L, index) == LUA_TNIL; }
inline bool isBoolean(LuaState L, int index) { return lua_type(L, index) == LUA_TBOOLEAN; }
inline bool isThread(LuaState L, int index) { return lua_type(L, index) == LUA_TTHREAD; }
// Strings and numbers.
inline bool isString(LuaState L, int index) { return lua_isstring(L, index) != 0; }
inline bool isNumber(LuaState L, int index) { return lua_isnumber(L, index) != 0; }
inline bool isUserdata(LuaState L, int index) { return lua_isuserdata(L, index) != 0; }
inline bool isCFunction(LuaState L, int index) { return lua_iscfunction(L, index) != 0; }

// The value as text up to its first zero byte (a number is converted in its
// slot); empty for a value that is neither a string nor a number.
inline Text toText(LuaState L, int index) {
  const char* s = lua_tolstring(L, index, nullptr);
  return s ? Text(s) : Text();
}
// All bytes of a string or number; empty for any other value.
inline Text toBytes(LuaState L, int index) {
  size_t length = 0;
  const char* s = lua_tolstring(L, index, &length);
  return s ? Text(s, length) : Text();
}
inline bool toBoolean(LuaState L, int index) { return lua_toboolean(L, index) != 0; }
// 0 for a value that is neither a number nor a numeric string.
inline double toNumber(LuaState L, int index) { return lua_tonumber(L, index); }
// The 32-bit integer of a number or numeric string; absent for other values
// and for numbers outside the 32-bit range (they never wrap).
inline std::optional<int32_t> toInteger(LuaState L, int index) { return StackValue<int32_t>::peekValue(L, index); }

inline void pushNil(LuaState L) { lua_pushnil(L); }
inline void pushNumber(LuaState L, double n) { lua_pushnumber(L, n); }
inline void pushInteger(LuaState L, int32_t n) { lua_pushinteger(L, n); }
inline void pushBoolean(LuaState L, bool b) { lua_pushboolean(L, b ? 1 : 0); }
inline void pushText(LuaState L, const Text& text) { lua_pushlstring(L, text.data(), text.size()); }
inline void pushBytes(LuaState L, const Text& bytes) { lua_pushlstring(L, bytes.data(), bytes.size()); }

}  // namespace quorvane
