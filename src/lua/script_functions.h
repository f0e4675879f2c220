#pragma once
// The script-facing functions that set-up registers into a new instance:
// first those of every run level, then the level's own, each list in
// registration order. Adding a function means adding it to a list here; the
// set-up code does not change.
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "scripting/host_function.h"
#include "text.h"
#include "vyr/util_types.h"

namespace quorvane {

enum class ScriptFunctionKind {
  Typed,  // registered with registerHostFunction: failures carry no console line
  Raw,    // registered with register_raw_function: failures print "lua error in <name>: ..."
};

struct ScriptFunction {
  Text name;
  ScriptFunctionKind kind;
  // The body for an instance set up with `ref` (the ref it acts with for as
  // long as the instance lives).
  std::function<HostBody(const RefType& ref)> makeBody;
};

// A typed function: make(ref) returns a callable whose arguments and result
// have StackValue instances.
template <class Make>
ScriptFunction typedScriptFunction(Text name, Make make) {
  return ScriptFunction{std::move(name), ScriptFunctionKind::Typed,
                        [make = std::move(make)](const RefType& ref) { return wrapHostFunction(make(ref)); }};
}

// A raw function: make(ref) returns its body.
inline ScriptFunction rawScriptFunction(Text name, std::function<HostBody(const RefType& ref)> make) {
  return ScriptFunction{std::move(name), ScriptFunctionKind::Raw, std::move(make)};
}

// The functions every run level gets, in registration order.
const std::vector<ScriptFunction>& commonScriptFunctions();

// The own functions of run level "automate", "intercept", "printer",
// "process" or "whenever", in registration order; absent for any other name.
const std::vector<ScriptFunction>* levelScriptFunctions(const Text& level);

// Registers one function into the state as its global.
void registerScriptFunction(LuaState L, const ScriptFunction& function, const RefType& ref);

}  // namespace quorvane
