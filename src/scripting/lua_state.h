#pragma once
// The handle of a Lua 5.1 state and its owner. Lua is the C++ build
// (liblua5.1-c++): a Lua error is a C++ exception, so host destructors run
// when Lua unwinds host frames.
#include <lua.hpp>

#include <utility>

namespace quorvane {

// The handle passed to every operation. Host bodies get the calling state,
// which may be a coroutine of the state that owns them.
using LuaState = lua_State*;

// Owns one Lua state and closes it when destroyed (RAII).
class OwnedLuaState {
 public:
  OwnedLuaState() = default;
  explicit OwnedLuaState(LuaState state) : state_(state) {}
  OwnedLuaState(OwnedLuaState&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  OwnedLuaState& operator=(OwnedLuaState&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  OwnedLuaState(const OwnedLuaState&) = delete;
  OwnedLuaState& operator=(const OwnedLuaState&) = delete;
  ~OwnedLuaState() { close(); }

  LuaState get() const { return state_; }
  explicit operator bool() const { return state_ != nullptr; }
  // Closes the state now (runs its "__gc" metamethods); idempotent.
  void close() noexcept;

 private:
  LuaState state_ = nullptr;
};

// A new state with Lua's default allocator and the host's panic handler: an
// error outside any protected call throws InternalError "Lua error outside a
// protected call: " + message instead of ending the process. The state's
// stack is reset then, so the state must not be used for scripts again.
OwnedLuaState newState();

// Closes a state that nobody owns (lua_close).
void closeState(LuaState state) noexcept;

}  // namespace quorvane
