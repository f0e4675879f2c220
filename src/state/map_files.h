#pragma once
// Small name/value maps kept as plain text files in the state directory,
// written in printed form ("fromList [...]" and a line feed) and replaced
// whole, crash-safely. No lock: the last writer wins.
#include "state/state_sets.h"
#include "text.h"

namespace quorvane {

// The map in the state file `fileName`. A missing file prints "State file " +
// name + " does not already exist." and gives the empty map. A file that is
// not one printed map fails; so does a name that could leave the directory.
StateMap readMapFromFile(const Text& fileName);

// Replaces the state file `fileName` with the printed map.
void writeMapToFile(const Text& fileName, const StateMap& map);

}  // namespace quorvane
