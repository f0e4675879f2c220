/*
 * Reads and writes whole name/value maps as printed text in the state directory. Reading treats a
 * missing file as an empty map, but throws for one that exists and cannot be read or parsed, so
 * damaged data is not mistaken for none.
 */
#include "state/map_files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "logging/printed_form.h"
#include "platform/platform.h"
#include "vyr/util.h"

namespace quorvane {

namespace {

Text readWholeFile(const Text& path, const Text& fileName) {
  if (!std::filesystem::is_regular_file(path)) throw InternalError("State file is not a file: " + fileName);
  try {
    return readFileBytes(path);
  } catch (const std::system_error& e) {
    throw InternalError("Cannot read state file " + fileName + ": " + e.code().message());
  }
}

}  // namespace

StateMap readMapFromFile(const Text& fileName) {
  Text path = getFilePath("state", fileName);
  // symlink_status does not follow links, so a link to nothing counts as existing and fails in
  // readWholeFile instead of giving an empty map.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path))) {
    consoleLine("State file " + fileName + " does not already exist.");
    return {};
  }
  std::optional<StateMap> map = maybeRead<StateMap>(readWholeFile(path, fileName));
  if (!map) throw InternalError("State file does not hold a map: " + fileName);
  return *map;
}

void writeMapToFile(const Text& fileName, const StateMap& map) {
  Text path = getFilePath("state", fileName);
  writeFileSafely(path, getDirectory("state"), showValue(map));
}

}  // namespace quorvane
