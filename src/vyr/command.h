#pragma once
// Whether the session's loaded state still belongs to the request's
// character, ascension, day and game session, and the load of the state sets
// from the character's state database when it does not.
#include <memory>

#include "state/state_sets.h"
#include "vyr/util_types.h"

namespace quorvane {

// (character name, ascension, days this run, session id) of the request's
// game status and cookie; InternalError without a session id.
StateKey stateKey(const RefType& ref);

// The session's loaded state when its key is the request's; otherwise
// prints "loading state from DB...", reads the sets through the state
// database's worker, empties the session's script instances and replaces
// the loaded state with the new one it returns. Shared, not copied: callers
// that only need the load done pay nothing for the maps. Every failure
// passes on and leaves the loaded state and the script instances as they
// were.
std::shared_ptr<const LoadedState> loadState(const RefType& ref);

}  // namespace quorvane
