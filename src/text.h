#pragma once
// Text is bytes: one byte is one character, end to end. Page bodies, printed
// forms, SQLite columns and Lua strings all carry the same bytes; nothing is
// decoded or re-encoded on the way. Where a code above 255 has to become
// text (a JSON \u escape), it is written as UTF-8.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane {

using Text = std::string;

// Form fields: (name, value) pairs in the order given.
using FormFields = std::vector<std::pair<Text, Text>>;
using OptFormFields = std::optional<FormFields>;

}  // namespace quorvane
