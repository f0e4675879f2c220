#pragma once
// The script host's side of the game data files in cache/data/: reading one
// back into a host value (loudly when it is damaged), the per-session item
// lookups, and the two script functions over the files' text.
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "logging/printed_form.h"
#include "text.h"
#include "vyr/util.h"
#include "vyr/util_types.h"

namespace quorvane {

using ItemRecord = std::vector<std::pair<Text, Text>>;  // (field name, value) pairs

// The session's item lookups, by "id" and by "name"; a later record wins.
struct ItemTables {
  std::map<std::int64_t, ItemRecord> byId;
  std::map<Text, ItemRecord> byName;
};

// Prints the damaged-file block and throws InternalError
// "Failed to read data file: " + path.
[[noreturn]] void reportDamagedDataFile(const Text& path, const Text& content);

// The value of type T printed in the data file `path`.
template <class T>
T read_data_file(const Text& path) {
  Text content = readFileBytes(path);
  std::optional<T> value = maybeRead<T>(content);
  if (!value) reportDamagedDataFile(path, content);
  return std::move(*value);
}

// The session's item tables, read from cache/data/items on first use.
std::shared_ptr<const ItemTables> get_item_tables(const RefType& ref);

// The whole text of cache/data/recipes.
Text get_recipes(const RefType& ref);

// Lua source "return { [1] = { key = ..., value = ... }, ... }" for the
// printed form of a list of text pairs; "" (and a console line) when the
// text is not one. The literals read back in Lua as the very same bytes.
Text parse_table_string(const Text& text);

}  // namespace quorvane
