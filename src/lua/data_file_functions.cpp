/*
 * Turns the text files under cache/data into host values, raw text or Lua source. Item records are
 * parsed on first use and kept in the session as two lookup maps, which later calls share
 * read-only, while the recipes text is read again on each call. Content that does not parse is
 * printed and raised as InternalError, but parse_table_string only logs bad text and returns an
 * empty string.
 */
#include "lua/data_file_functions.h"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "logging/logging.h"
#include "vyr/util.h"

namespace quorvane {

namespace {

// A Lua string literal that reads back as exactly `bytes`: quote and
// backslash escaped, every control byte, 127 and every byte above 127 as a
// three-digit decimal escape, so outside text can never end the literal.
Text luaStringLiteral(const Text& bytes) {
  Text out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 32 || c >= 127) {
      // Three digits keep a following digit apart: byte 10 before the character 5 gives \0105,
      // whereas \105 would read in Lua as the one byte 105.
      out += fmt::format("\\{:03d}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

const ItemRecord::value_type* findField(const ItemRecord& record, const char* name) {
  for (const auto& field : record)
    if (field.first == name) return &field;
  return nullptr;
}

const Text& requiredField(const ItemRecord& record, const char* name) {
  const auto* field = findField(record, name);
  if (!field) throw InternalError(Text("Item record without ") + name + ": " + showValue(record));
  return field->second;
}

}  // namespace

void reportDamagedDataFile(const Text& path, const Text& content) {
  consoleLine("=== ERROR ===");
  consoleLine("Error reading data file: " + path);
  consoleLine(content);
  consoleLine("=== ERROR ===");
  throw InternalError("Failed to read data file: " + path);
}

std::shared_ptr<const ItemTables> get_item_tables(const RefType& ref) {
  const SessionDataPtr& session = getSessionData(ref);
  if (auto tables = session->itemTables.get()) return tables;
  auto records = read_data_file<std::vector<ItemRecord>>("cache/data/items");
  auto tables = std::make_shared<ItemTables>();
  for (const ItemRecord& record : records) {
    // The id is itself text in printed form, so "12" becomes 12; text that is not a whole number
    // in range throws UserError before the session's tables are set.
    std::int64_t id = read_e<std::int64_t>(requiredField(record, "id"));
    tables->byId[id] = record;
    tables->byName[requiredField(record, "name")] = record;
  }
  session->itemTables.set(tables);
  return tables;
}

Text get_recipes(const RefType& ref) {
  return logLua(ref, "get_recipes", [] { return readFileBytes("cache/data/recipes"); });
}

Text parse_table_string(const Text& text) {
  auto pairs = maybeRead<std::vector<std::pair<Text, Text>>>(text);
  if (!pairs) {
    consoleLine("parse_table_string error: " + showText(text));
    return "";
  }
  Text entries;
  int i = 1;
  for (const auto& [key, value] : *pairs) {
    if (i > 1) entries += ", ";
    // A list holding only ("a","b") gives [1] = { key = "a", value = "b" }; an empty list leaves
    // an empty Lua table.
    entries += fmt::format("[{}] = {{ key = {}, value = {} }}", i++, luaStringLiteral(key), luaStringLiteral(value));
  }
  return "return { " + entries + " }";
}

}  // namespace quorvane
