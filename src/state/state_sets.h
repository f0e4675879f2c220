#pragma once
// The character state: named text values in five sets. Four are stored (the
// character, one ascension, one day of an ascension, one game session), each
// as a map in the session's loaded state, which every read uses, and as a
// table in the character's state database, which every write updates
// through the database's worker. "request" lives in memory only. Fight
// values are the names beginning "fight." in the day set.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "text.h"
#include "vyr/util_types.h"

namespace quorvane {

using StateMap = std::map<Text, Text>;

// The five sets, in this order.
struct StateSets {
  StateMap request{};
  StateMap session{};
  StateMap character{};
  StateMap ascension{};
  StateMap day{};
  bool operator==(const StateSets&) const = default;
};

// Whose state is loaded: (character name, ascension, days this run, session id).
struct StateKey {
  Text name;
  std::int64_t ascension = 0;
  std::int64_t day = 0;
  Text sessionId;
  bool operator==(const StateKey&) const = default;
};

// SessionDataType.loadedState holds one of these once state was loaded.
struct LoadedState {
  StateKey key;
  StateSets sets;
};

// The stamp of the last change, in the set "character".
inline constexpr const char* kTurnsplayedStamp = "turnsplayed last state change";

// The table of `set` for ascension A, day D and session id S: "character",
// "ascension_A", "day_A_D", "session_A_D_S". InternalError "Invalid state
// table type: " + set for any other set; InternalError when the session
// table is asked for without a session id of 32 lower-case hex digits.
Text tableNameFor(const Text& set, std::int64_t ascension, std::int64_t day, const std::optional<Text>& sessionId);

// `tableName` quoted as an SQL identifier, as every statement uses it.
Text quotedTableName(const Text& tableName);

// The statement that creates `tableName` (name and value columns, keyed by
// name) unless it exists.
Text createTableSql(const Text& tableName);

// The table of `set` for the request's game status and session id.
Text stateTableName(const RefType& ref, const Text& set);

// The value of `name` in `set` of the loaded state; InternalError "Invalid
// state table type: " + set for a set that is not one of the five.
std::optional<Text> getState(const RefType& ref, const Text& set, const Text& name);

// Stores `value` under `name` in `set`: at once in memory, and queued (not
// waited for) for the set's table; then runs noteStateChange. A write of
// the in-memory set "request" ends after the change in memory.
void setState(const RefType& ref, const Text& set, const Text& name, const Text& value);

// Removes `name` from `set` like setState (a missing name is no error).
void unsetState(const RefType& ref, const Text& set, const Text& name);

// The hook after every stored change: queues the "turnsplayed last state
// change" stamp for the table "character" (not the loaded set), then stores
// the JSON copy when the set is "character", "ascension", or "day" outside
// the fight values. The copy's failure passes on after the stamp is queued.
void noteStateChange(const RefType& ref, const Text& set, const Text& name);

// Removes every fight value of the day set, one unsetState each, in name order.
void uglyhack_resetFightState(const RefType& ref);

// Rewrites the character, ascension and day tables from the loaded sets in
// one transaction and waits for it; prints "storing loaded settings.". On a
// failure the transaction is rolled back and the failure raised here.
void storeLoadedSettings(const RefType& ref);

// The loaded state of the request (through getStateRef); InternalError when
// nothing is loaded.
std::shared_ptr<const LoadedState> readLoadedState(const RefType& ref);

// The day set without its fight values.
StateMap withoutFightValues(const StateMap& day);

// Whether `name` is a fight value name.
bool isFightValueName(const Text& name);

}  // namespace quorvane
