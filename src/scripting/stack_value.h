#pragma once
// Lua value types and how host values cross the Lua stack. Text is bytes:
// the narrow character encoding is the identity, and every string crosses
// with its length, zero bytes included.
#include <cstdint>
#include <limits>
#include <optional>
#include <variant>

#include "scripting/lua_state.h"
#include "text.h"

namespace quorvane {

// The Lua 5.1 type codes; ordered as declared.
enum class LuaValueType : int {
  TNONE = -1,
  TNIL = 0,
  TBOOLEAN = 1,
  TLIGHTUSERDATA = 2,
  TNUMBER = 3,
  TSTRING = 4,
  TTABLE = 5,
  TFUNCTION = 6,
  TUSERDATA = 7,
  TTHREAD = 8,
};

// The type of a Lua type code; InternalError "Invalid Lua type code: " + n
// for a number outside -1..8.
LuaValueType luaValueTypeFromNumber(int code);
// The constructor's name, e.g. "TNUMBER" (not Lua's own "number").
Text showLuaValueType(LuaValueType type);

// The unit value: a host result or argument that carries nothing (Lua nil).
using Unit = std::monostate;

// The pseudo-indices and LUA_MULTRET come from lua.h under the same names.
static_assert(LUA_REGISTRYINDEX == -10000 && LUA_ENVIRONINDEX == -10001 && LUA_GLOBALSINDEX == -10002 &&
              LUA_MULTRET == -1);

// How one host type is pushed, read back ("absent" when the slot does not
// hold it; never pops, pushes or raises) and which Lua type it stands for.
template <class T>
struct StackValue;

template <>
struct StackValue<Unit> {
  static void pushValue(LuaState L, Unit) { lua_pushnil(L); }
  static std::optional<Unit> peekValue(LuaState L, int index) {
    if (lua_type(L, index) != LUA_TNIL) return std::nullopt;
    return Unit{};
  }
  static LuaValueType valueType() { return LuaValueType::TNIL; }
};

// Full or light userdata, as its address.
template <>
struct StackValue<void*> {
  static void pushValue(LuaState L, void* p) { lua_pushlightuserdata(L, p); }
  static std::optional<void*> peekValue(LuaState L, int index) {
    if (!lua_isuserdata(L, index)) return std::nullopt;
    return lua_touserdata(L, index);
  }
  static LuaValueType valueType() { return LuaValueType::TUSERDATA; }
};

// Strings and numbers; a number is converted to a string in its slot.
template <>
struct StackValue<Text> {
  static void pushValue(LuaState L, const Text& text) { lua_pushlstring(L, text.data(), text.size()); }
  static std::optional<Text> peekValue(LuaState L, int index) {
    if (!lua_isstring(L, index)) return std::nullopt;
    size_t length = 0;
    const char* bytes = lua_tolstring(L, index, &length);
    if (bytes == nullptr) return std::nullopt;
    return Text(bytes, length);
  }
  static LuaValueType valueType() { return LuaValueType::TSTRING; }
};

template <>
struct StackValue<lua_CFunction> {
  static void pushValue(LuaState L, lua_CFunction f) { lua_pushcclosure(L, f, 0); }
  static std::optional<lua_CFunction> peekValue(LuaState L, int index) {
    if (!lua_iscfunction(L, index)) return std::nullopt;
    return lua_tocfunction(L, index);
  }
  static LuaValueType valueType() { return LuaValueType::TFUNCTION; }
};

// Numbers and numeric strings that fit 32 bits; lua_Integer is 64-bit here,
// so a value outside the range reads as absent instead of wrapping.
template <>
struct StackValue<int32_t> {
  static void pushValue(LuaState L, int32_t value) { lua_pushinteger(L, value); }
  static std::optional<int32_t> peekValue(LuaState L, int index) {
    if (!lua_isnumber(L, index)) return std::nullopt;
    lua_Number n = lua_tonumber(L, index);
    // lua_tointeger truncates; check the truncated value (NaN fails both tests).
    if (!(n > static_cast<lua_Number>(std::numeric_limits<int32_t>::min()) - 1.0 &&
          n < static_cast<lua_Number>(std::numeric_limits<int32_t>::max()) + 1.0))
      return std::nullopt;
    return static_cast<int32_t>(lua_tointeger(L, index));
  }
  static LuaValueType valueType() { return LuaValueType::TNUMBER; }
};

}  // namespace quorvane
