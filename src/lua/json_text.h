#pragma once
// JSON text as scripts exchange it. The reader is strict (an object or an
// array at the very first byte, only whitespace after it) and takes string
// bytes as they are, so text that is not UTF-8 survives. The writer is
// compact and writes numbers so that they read back as the same double,
// integral ones as exact integers.
#include "json.h"
#include "text.h"

namespace quorvane {

// Nesting deeper than this fails reading, writing and the Lua conversions;
// it also ends a table that contains itself.
inline constexpr int kMaxJsonDepth = 200;

// The value of `text`; throws InternalError "Invalid JSON: " + reason.
Json readJsonStrict(const Text& text);

// `value` as compact JSON text; a value that is neither an array nor an
// object is written inside an array of one.
Text writeJsonStrict(const Json& value);

}  // namespace quorvane
