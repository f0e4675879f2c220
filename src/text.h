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

// Appends the UTF-8 bytes of a code: one byte below 0x80, else two, three
// or four. Used where a code above 255 has to become text.
inline void appendUtf8(Text& out, unsigned long code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace quorvane
