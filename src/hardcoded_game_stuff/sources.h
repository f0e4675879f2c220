#pragma once
// Downloading the texts the game data files are made of: each source has a
// copy on the maker's server that stands in when the source cannot be
// reached.
#include <optional>
#include <vector>

#include "text.h"

namespace quorvane {

// The fields of one line of a tab-separated data file.
using TabFields = std::vector<Text>;

// The text split at each "\n": a "\r" stays in its line, a last line without
// "\n" counts, and a final "\n" opens no further line.
std::vector<Text> splitLines(const Text& text);

// The fields of every data line of a tab-separated file: the first line (its
// format version) and lines that are empty or begin with "#" are dropped;
// n tabs give n + 1 fields, empty ones kept.
std::vector<TabFields> tabFileFields(const Text& text);

// The body of a 2xx reply to a GET of `address`; any other reply or a
// network failure throws.
Text fetchDataText(const Text& address);

// The body from `primary`; when that fetch fails, prints
// "load_data_file exception: " + the failure and returns the body from
// `fallback`, whose failure passes to the caller.
Text load_data_file(const Text& primary, const Text& fallback);

// The repository address of the other client's data file `name`, and its
// copy on the maker's data mirror.
Text dataFileAddress(const Text& name);
Text mirrorAddress(const Text& name);

// Downloads the other client's data file `name` (mirror as fallback) and
// returns its data lines' fields.
std::vector<TabFields> loadTabFileFields(const Text& name);

// The values that `parser` (TabFields -> std::optional<T>) makes of the data
// lines of file `name`, in file order; lines it yields nothing for are
// skipped.
template <class T, class Parser>
std::vector<T> loadTabFile(const Text& name, Parser parser) {
  std::vector<T> values;
  for (const TabFields& fields : loadTabFileFields(name)) {
    std::optional<T> value = parser(fields);
    if (value) values.push_back(std::move(*value));
  }
  return values;
}

}  // namespace quorvane
