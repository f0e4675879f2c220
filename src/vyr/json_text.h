#pragma once
// JSON text as scripts and the game exchange it. The readers take string
// bytes as they are, so text that is not UTF-8 survives, and read a number
// too large for a double as plus or minus infinity, as strtod does. The
// writer is compact and writes numbers so that they read back as the same
// double, integral ones as exact integers.
#include <optional>
#include <string_view>
#include <vector>

#include "json.h"
#include "text.h"

namespace quorvane {

// Nesting deeper than this fails reading, writing and the Lua conversions;
// it also ends a table that contains itself.
inline constexpr int kMaxJsonDepth = 200;

// The value of `text`, which must be an object or an array from its very
// first byte with only whitespace after it; throws InternalError
// "Invalid JSON: " + reason.
Json readJsonStrict(const Text& text);

// The value of `text`, any kind, whitespace around it allowed; throws as
// readJsonStrict.
Json readJsonValue(const Text& text);

// The value of the member `name` of the object `objectText` (the last one
// when the name repeats), absent when it has none. The other members are
// checked but not built. Throws as readJsonStrict unless the text is a JSON
// object, whitespace around it allowed.
std::optional<Json> readJsonMember(const Text& objectText, std::string_view name);

// One member of an object text: its name decoded, its name's token and its
// value's text with the blanks between tokens left out, every other byte as
// it came (escapes and number forms included).
struct JsonMemberText {
  Text name;
  Text nameToken;
  Text valueText;
};

// The members of the object `objectText` in their order; throws as
// readJsonMember.
std::vector<JsonMemberText> readJsonMemberTexts(const Text& objectText);

// `value` as compact JSON text; a value that is neither an array nor an
// object is written inside an array of one.
Text writeJsonStrict(const Json& value);

}  // namespace quorvane
