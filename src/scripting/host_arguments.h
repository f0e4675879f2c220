#pragma once
// Argument checks for host bodies that read the Lua stack themselves. A check
// looks only at slots of the current call's frame, so a body that runs its
// checks first never reads or calls below the frame (where the call shim
// sits). A failure is an ArgumentError worded as Lua's own argument errors.
#include <exception>

#include "scripting/lua_state.h"
#include "text.h"

namespace quorvane {

// A missing or wrong argument of the host function `function`; its display
// text is the whole message "bad argument #k to '<function>' (<detail>)".
class ArgumentError : public std::exception {
 public:
  ArgumentError(const Text& function, int index, const Text& detail);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  Text message_;
};

// "<expected> expected, got <Lua's name of the slot's type>" ("no value"
// above the top).
Text argumentMismatch(LuaState L, int index, const Text& expected);

// Fails unless the call has at least `count` arguments; the first missing one
// is reported as "<expected> expected, got no value".
void requireArguments(LuaState L, const Text& function, int count, const Text& expected);

// Argument `index` as text: a string or a number (converted in its slot).
Text textArgument(LuaState L, const Text& function, int index);

}  // namespace quorvane
