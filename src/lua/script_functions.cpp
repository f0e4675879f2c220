#include "lua/script_functions.h"

#include <map>

#include "lua/raw_functions.h"

namespace quorvane {

const std::vector<ScriptFunction>& commonScriptFunctions() {
  static const std::vector<ScriptFunction> functions;
  return functions;
}

const std::vector<ScriptFunction>* levelScriptFunctions(const Text& level) {
  static const std::map<Text, std::vector<ScriptFunction>> levels{
      {"automate", {}}, {"intercept", {}}, {"printer", {}}, {"process", {}}, {"whenever", {}},
  };
  auto found = levels.find(level);
  return found == levels.end() ? nullptr : &found->second;
}

void registerScriptFunction(LuaState L, const ScriptFunction& function, const RefType& ref) {
  HostBody body = function.makeBody(ref);
  if (function.kind == ScriptFunctionKind::Raw) {
    register_raw_function(L, function.name, std::move(body));
  } else {
    pushHostFunction(L, std::move(body));
    setGlobal(L, function.name);
  }
}

}  // namespace quorvane
