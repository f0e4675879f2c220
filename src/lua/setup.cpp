/*
 * Builds a Lua instance for one script and leaves it ready for its entry function to be called.
 * setup_lua registers the functions, puts the message handler at stack index 1, loads the script
 * above it, runs it once and stores what it returned as a global. Errors in the script come back
 * as a ScriptFailure, while an unreadable file, an unknown run level or a failing handler chunk
 * throws InternalError.
 */
#include "lua/setup.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "logging/logging.h"
#include "lua/raw_functions.h"
#include "lua/script_functions.h"
#include "scripting/lua_operations.h"
#include "vyr/util.h"

namespace quorvane {

namespace {

Text readScriptFile(const Text& scriptFile) {
  try {
    return readFileBytes(scriptFile);
  } catch (const std::system_error& e) {
    throw InternalError("Cannot read script file " + scriptFile + ": " + e.code().message());
  }
}

void registerFunctions(LuaState L, const Text& level, const RefType& ref) {
  for (const ScriptFunction& f : commonScriptFunctions()) registerScriptFunction(L, f, ref);
  const std::vector<ScriptFunction>* own = levelScriptFunctions(level);
  if (own == nullptr) throw InternalError("Invalid Lua run level: " + level);
  // Each registration sets a global, so a level function would replace a common one of the same
  // name.
  for (const ScriptFunction& f : *own) registerScriptFunction(L, f, ref);
  registerDebugPrint(L, ref);
}

struct Loaded {
  OwnedLuaState state;
  // Zero when the script compiled; otherwise the error object is on top of the stack in `state`.
  int loadStatus;
};

}  // namespace

Text luaErrorText(LuaState L, int index) {
  if (isString(L, index)) return toText(L, index);
  return "(error object is a " + typeName(L, valueTypeAt(L, index)) + " value)";
}

std::pair<Text, Text> reportLuaError(LuaState L, const Text& what, const Text& tracebackLabel) {
  consoleLine(what + "!");
  consoleLine(what + ", top = " + std::to_string(getTop(L)));
  // Read before the traceback is fetched, because that pushes another value over the error object.
  Text message = luaErrorText(L, -1);
  consoleLine(what + ": " + message);
  rawGetGlobal(L, "quorvane_debug_traceback");
  Text traceback = isString(L, -1) ? toText(L, -1) : Text();
  consoleLine(tracebackLabel + traceback);
  return {message, traceback};
}

ScriptResult<OwnedLuaState> setup_lua(const Text& level, const Text& scriptFile, const RefType& ref) {
  Loaded loaded = logTimeInterval(ref, "setup lua: " + scriptFile, [&] {
    Text script = readScriptFile(scriptFile);
    OwnedLuaState owned = newState();
    LuaState L = owned.get();
    openLibraries(L);
    registerFunctions(L, level, ref);
    if (loadString(L, messageHandlerChunk) != 0 || protectedCall(L, 0, 1, 0) != 0)
      throw InternalError("Cannot set up the Lua message handler: " + luaErrorText(L, -1));
    int status = loadString(L, script);
    return Loaded{std::move(owned), status};
  });
  LuaState L = loaded.state.get();
  if (loaded.loadStatus != 0) {
    consoleLine("luaload error!");
    consoleLine("luaload error, top = " + std::to_string(getTop(L)));
    Text message = luaErrorText(L, -1);
    consoleLine("luaload error: " + message);
    return ScriptFailure{"error " + std::to_string(loaded.loadStatus) + " loading code (" + scriptFile + "):\n" + message,
                         ""};
  }
  // A traceback left from before must not be reported for this run.
  pushNil(L);
  rawSetGlobal(L, "quorvane_debug_traceback");
  // The handler is at index 1, and all results are kept above it.
  int status = logTimeInterval(ref, "do lua loading code: " + scriptFile,
                               [&] { return protectedCall(L, 0, LUA_MULTRET, 1); });
  if (status != 0) {
    auto [message, traceback] = reportLuaError(L, "lua error", "traceback: ");
    return ScriptFailure{"error running loading code (" + scriptFile + "):\n" + message, traceback};
  }
  // Only the handler below the results: the chunk returned nothing.
  if (getTop(L) < 2) return ScriptFailure{"script returned no entry function", ""};
  // Takes the topmost result: if the script returns two values the top is 3, the second is stored,
  // and the next line drops the first so that only the handler remains.
  rawSetGlobal(L, "quorvane_stored_wrapped_function");
  lua_settop(L, 1);
  return std::move(loaded.state);
}

}  // namespace quorvane
