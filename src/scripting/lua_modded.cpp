#include <memory>

#include "scripting/host_function.h"
#include "scripting/lua_operations.h"
#include "scripting/lua_state.h"
#include "scripting/stack_value.h"
#include "vyr/util_types.h"

namespace quorvane {

namespace {

// Reached only when Lua raises with no protected call around it. Throwing
// unwinds like Lua's own error would have, instead of ending the process.
int hostPanic(lua_State* L) {
  Text message = lua_isstring(L, -1) ? toBytes(L, -1) : Text("(error object is a ") + luaL_typename(L, -1) + " value)";
  throw InternalError("Lua error outside a protected call: " + message);
}

using BodyRef = std::shared_ptr<const HostBody>;

// The userdata block: the owning pointer, and a tag that no userdata made by
// Lua's own libraries carries (an io handle is one pointer wide, and a script
// can give it any metatable through the debug library).
struct HostFunctionBlock {
  BodyRef* body;
  const void* tag;
};
const char hostFunctionTag = 0;

// The block of a host-function userdata at `index`, or null when the value
// is not a full userdata of our layout with the state's
// "HostImportedFunction" metatable. Pushes nothing.
HostFunctionBlock* hostFunctionBlock(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TUSERDATA || lua_objlen(L, index) != sizeof(HostFunctionBlock)) return nullptr;
  if (!lua_getmetatable(L, index)) return nullptr;
  lua_getfield(L, LUA_REGISTRYINDEX, hostFunctionMetatableName);
  bool ours = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  if (!ours) return nullptr;
  auto* block = static_cast<HostFunctionBlock*>(lua_touserdata(L, index));
  return block->tag == &hostFunctionTag ? block : nullptr;
}

// Whether the value is a full userdata whose metatable's "__gc" is ours.
bool finalizedByUs(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) return false;
  lua_pushliteral(L, "__gc");
  lua_rawget(L, -2);
  bool ours = lua_tocfunction(L, -1) == hostmethod__gc;
  lua_pop(L, 2);
  return ours;
}

struct ArgErrorData {
  int index;
  const char* message;
};

int raiseArgumentError(lua_State* L) {
  auto* data = static_cast<ArgErrorData*>(lua_touserdata(L, 1));
  return luaL_argerror(L, data->index, data->message);
}

}  // namespace

LuaValueType luaValueTypeFromNumber(int code) {
  if (code < -1 || code > 8) throw InternalError("Invalid Lua type code: " + std::to_string(code));
  return static_cast<LuaValueType>(code);
}

Text showLuaValueType(LuaValueType type) {
  switch (type) {
    case LuaValueType::TNONE: return "TNONE";
    case LuaValueType::TNIL: return "TNIL";
    case LuaValueType::TBOOLEAN: return "TBOOLEAN";
    case LuaValueType::TLIGHTUSERDATA: return "TLIGHTUSERDATA";
    case LuaValueType::TNUMBER: return "TNUMBER";
    case LuaValueType::TSTRING: return "TSTRING";
    case LuaValueType::TTABLE: return "TTABLE";
    case LuaValueType::TFUNCTION: return "TFUNCTION";
    case LuaValueType::TUSERDATA: return "TUSERDATA";
    case LuaValueType::TTHREAD: return "TTHREAD";
  }
  return "TNONE";
}

void OwnedLuaState::close() noexcept {
  if (state_ != nullptr) closeState(std::exchange(state_, nullptr));
}

OwnedLuaState newState() {
  LuaState L = luaL_newstate();
  if (L == nullptr) throw InternalError("Cannot create a Lua state (out of memory)");
  lua_atpanic(L, hostPanic);
  return OwnedLuaState(L);
}

void closeState(LuaState state) noexcept { lua_close(state); }

int argumentError(LuaState L, int argumentIndex, const Text& message) {
  ArgErrorData data{argumentIndex, message.c_str()};
  lua_cpcall(L, raiseArgumentError, &data);
  return -1;
}

void pushHostFunction(LuaState L, HostBody body) {
  auto ref = std::make_unique<BodyRef>(std::make_shared<const HostBody>(std::move(body)));
  auto* block = static_cast<HostFunctionBlock*>(lua_newuserdata(L, sizeof(HostFunctionBlock)));
  *block = HostFunctionBlock{nullptr, &hostFunctionTag};
  if (newMetatable(L, hostFunctionMetatableName)) {
    StackValue<lua_CFunction>::pushValue(L, hostmethod__gc);
    setField(L, -2, "__gc");
    StackValue<lua_CFunction>::pushValue(L, hostmethod_call_shim);
    setField(L, -2, "__call");
  }
  lua_setmetatable(L, -2);
  // Stored last: a Lua error above frees the reference through `ref`.
  block->body = ref.release();
}

extern "C" int hostmethod_call_shim(lua_State* L) {
  int r = hostmethod__call(L);
  if (r < 0) lua_error(L);
  return r;
}

extern "C" int hostmethod__call(lua_State* L) {
  HostFunctionBlock* block = hostFunctionBlock(L, 1);
  if (block == nullptr || block->body == nullptr) {
    lua_pushliteral(L, "not a host function");
    return -1;
  }
  // Our own reference: removing argument 1 may leave the userdata unreachable,
  // and a collection during the body must not free it mid-call.
  BodyRef body = *block->body;
  removeAt(L, 1);
  int results;
  try {
    results = (*body)(L);
  } catch (const std::exception& e) {
    pushText(L, displayText(e));
    return -1;
  }
  // Lua would take slots below the stack's base as results.
  if (results > getTop(L)) {
    lua_pushliteral(L, "host function returned more results than it pushed");
    return -1;
  }
  return results;
}

extern "C" int hostmethod__gc(lua_State* L) {
  // Called with no argument, the top would be the slot below this frame.
  HostFunctionBlock* block = getTop(L) >= 1 ? hostFunctionBlock(L, -1) : nullptr;
  if (block == nullptr) {
    // The collector calls this only for a userdata whose metatable names it;
    // such a forged one is left alone, since an error raised from a finalizer
    // would surface at a random allocation. Anything else is a direct misuse.
    if (getTop(L) >= 1 && finalizedByUs(L, -1)) return 0;
    lua_pushliteral(L, "not a live host function");
    return lua_error(L);
  }
  delete std::exchange(block->body, nullptr);
  // Without its metatable the userdata can neither be called nor released
  // again, and the collector will not finalize it a second time.
  lua_pushnil(L);
  lua_setmetatable(L, -2);
  return 0;
}

}  // namespace quorvane
