#pragma once
// Raw host functions: bodies that read the Lua stack themselves. A failure of
// a body prints "lua error in <name>: <display text>" and becomes a Lua error
// whose value is that display text; the instance stays usable.
#include "scripting/host_function.h"
#include "text.h"
#include "vyr/util_types.h"

namespace quorvane {

// Pushes a host function running `body` under the failure protocol above.
void push_wrapped_function(LuaState L, HostBody body, const Text& name);

// push_wrapped_function, then stores it in the global `name`.
void register_raw_function(LuaState L, const Text& name, HostBody body);

// The (key, value) pairs of the parameter table at `tableIndex`: elements
// 1, 2, ... up to the first nil, each a table of string fields "key" and
// "value". Throws UserError "Wrong types for params table", "Table
// keys/values are not strings: (<type>,<type>)" or "key or value missing
// from param table"; values it pushed stay on the stack then.
FormFields read_param_table(LuaState L, int tableIndex);

// The arguments of a raw function taking `textCount` texts and then an
// optional parameter table (submit_page, async_submit_page: 2; make_href: 1).
struct ParamTableArguments {
  std::vector<Text> texts;
  OptFormFields params;  // absent for a missing or nil table
};
// Reads them per the shared rules; UserErrors "Not enough parameters to
// <name>", "Wrong parameters to <name>", "<name> parameter <k> is not a table".
ParamTableArguments readParamTableArguments(LuaState L, const Text& name, int textCount);

// Registers the typed quorvane_debug_print (text): writes the script-log line
// "quorvane_debug_print: " + text, returns nil.
void registerDebugPrint(LuaState L, const RefType& ref);

}  // namespace quorvane
