#pragma once
// How a script's set-up, call or result check failed, as the request
// pipeline receives it.
#include <variant>

#include "text.h"

namespace quorvane {

struct ScriptFailure {
  Text message;
  Text traceback;  // empty when none was obtained
  // The message and the traceback, as every error page and console line
  // shows them.
  Text report() const { return message + "\n" + traceback; }
  bool operator==(const ScriptFailure&) const = default;
};

// A script's value, or how it failed.
template <class T>
using ScriptResult = std::variant<ScriptFailure, T>;

}  // namespace quorvane
