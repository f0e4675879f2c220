/*
 * Both checks throw an ArgumentError whose detail argumentMismatch builds from the live stack, so
 * they must run before the body pushes values, which getTop would count as arguments.
 */
#include "scripting/host_arguments.h"

#include <string>

#include "scripting/lua_operations.h"
#include "scripting/stack_value.h"

namespace quorvane {

ArgumentError::ArgumentError(const Text& function, int index, const Text& detail)
    : message_("bad argument #" + std::to_string(index) + " to '" + function + "' (" + detail + ")") {}

Text argumentMismatch(LuaState L, int index, const Text& expected) {
  return expected + " expected, got " + typeName(L, valueTypeAt(L, index));
}

void requireArguments(LuaState L, const Text& function, int count, const Text& expected) {
  int present = getTop(L);
  // With count 3 and one argument present, index 2 is blamed, the first slot above the top.
  if (present < count) throw ArgumentError(function, present + 1, argumentMismatch(L, present + 1, expected));
}

Text textArgument(LuaState L, const Text& function, int index) {
  std::optional<Text> text = StackValue<Text>::peekValue(L, index);
  // This tests whether the optional holds a value, not the text's length.
  if (!text) throw ArgumentError(function, index, argumentMismatch(L, index, "string"));
  return std::move(*text);
}

}  // namespace quorvane
