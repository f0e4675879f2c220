#pragma once
// Script instances: a fresh Lua state with the standard libraries, the host
// functions of its run level, a traceback-keeping message handler at stack
// index 1, and the script's entry function in quorvane_stored_wrapped_function.
#include <utility>

#include "lua/script_failure.h"
#include "scripting/lua_state.h"
#include "text.h"
#include "vyr/util_types.h"

namespace quorvane {

// The chunk whose result is the message handler: it stores the traceback in
// quorvane_debug_traceback and returns the error value unchanged.
inline constexpr const char* messageHandlerChunk =
    "local dtb = debug.traceback; return function(e) quorvane_debug_traceback = dtb(\"\", 2) return e end";

// A new instance of `scriptFile` for run level `level` whose host functions
// act with `ref`, or the ScriptFailure of loading or running its top-level
// chunk (after its console lines). An unreadable file and an invalid level
// throw InternalError. The state is closed on every failure.
ScriptResult<OwnedLuaState> setup_lua(const Text& level, const Text& scriptFile, const RefType& ref);

// The error value at `index` as text: strings and numbers as Lua gives them,
// any other value named by its type.
Text luaErrorText(LuaState L, int index);

// Prints the console block of a failed protected call ("<what>!", "<what>,
// top = n", "<what>: " + error, then `tracebackLabel` + the traceback) and
// gives the error text and the traceback the message handler stored.
std::pair<Text, Text> reportLuaError(LuaState L, const Text& what, const Text& tracebackLabel);

}  // namespace quorvane
