/*
 * Turns exceptions from host functions into a console line plus a Lua error, and reads parameter
 * tables off the Lua stack. readParamTableArguments takes the leading texts and passes the table
 * on to read_param_table, which reads one element at a time through readParamElement. These
 * readers report bad input by throwing UserError, which reaches the script as a Lua error when
 * they run inside a wrapped body.
 */
#include "lua/raw_functions.h"

#include <map>

#include "logging/logging.h"
#include "scripting/lua_operations.h"
#include "vyr/util.h"

namespace quorvane {

void push_wrapped_function(LuaState L, HostBody body, const Text& name) {
  pushHostFunction(L, [body = std::move(body), name](LuaState S) -> int {
    try {
      return body(S);
    } catch (const std::exception& e) {
      Text display = displayText(e);
      consoleLine("lua error in " + name + ": " + display);
      pushText(S, display);
      // Minus one marks the text just pushed as an error value instead of a result.
      return -1;
    }
  });
}

void register_raw_function(LuaState L, const Text& name, HostBody body) {
  push_wrapped_function(L, std::move(body), name);
  setGlobal(L, name);
}

namespace {

int absoluteIndex(LuaState L, int index) {
  // Later pushes would shift a negative index: with three values on the stack, -1 becomes 3.
  // Pseudo-indices pass unchanged.
  return (index < 0 && index > LUA_REGISTRYINDEX) ? getTop(L) + index + 1 : index;
}

// The "key" and "value" fields of the element table at `e`.
std::pair<Text, Text> readParamElement(LuaState L, int e) {
  std::map<Text, Text> fields;
  pushNil(L);
  while (nextEntry(L, e)) {
    LuaValueType keyType = valueTypeAt(L, -2);
    LuaValueType valueType = valueTypeAt(L, -1);
    // The types are checked before any conversion, because turning a number key into text in place
    // would confuse the traversal.
    if (keyType != LuaValueType::TSTRING || valueType != LuaValueType::TSTRING)
      throw UserError("Table keys/values are not strings: (" + showLuaValueType(keyType) + "," +
                      showLuaValueType(valueType) + ")");
    fields[toText(L, -2)] = toBytes(L, -1);
    // Removes the value only; nextEntry needs the key to go on.
    pop(L, 1);
  }
  auto key = fields.find("key");
  auto value = fields.find("value");
  if (key == fields.end() || value == fields.end()) throw UserError("key or value missing from param table");
  return {key->second, value->second};
}

}  // namespace

FormFields read_param_table(LuaState L, int tableIndex) {
  int t = absoluteIndex(L, tableIndex);
  FormFields pairs;
  for (int i = 1;; ++i) {
    lua_pushinteger(L, i);
    getTable(L, t);
    // The nil that ends the list stays on the stack when this returns.
    if (isNil(L, -1)) return pairs;
    if (!isTable(L, -1)) throw UserError("Wrong types for params table");
    pairs.push_back(readParamElement(L, getTop(L)));
    pop(L, 1);
  }
}

ParamTableArguments readParamTableArguments(LuaState L, const Text& name, int textCount) {
  int n = getTop(L);
  if (n < textCount) throw UserError("Not enough parameters to " + name);
  ParamTableArguments args;
  for (int i = 1; i <= textCount; ++i) {
    std::optional<Text> text = StackValue<Text>::peekValue(L, i);
    if (!text) throw UserError("Wrong parameters to " + name);
    args.texts.push_back(std::move(*text));
  }
  int tableIndex = textCount + 1;
  if (n < tableIndex || isNil(L, tableIndex)) return args;
  if (!isTable(L, tableIndex))
    throw UserError(name + " parameter " + std::to_string(tableIndex) + " is not a table");
  args.params = read_param_table(L, tableIndex);
  return args;
}

void registerDebugPrint(LuaState L, const RefType& ref) {
  registerHostFunction(L, "quorvane_debug_print", [ref](const Text& text) -> Unit {
    logLua(ref, "quorvane_debug_print: " + text, [] {});
    return {};
  });
}

}  // namespace quorvane
