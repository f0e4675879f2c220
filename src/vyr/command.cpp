/*
 * Decides whether the session's loaded state still fits the request and, when it does not, reads
 * four name/value tables into a new one. A single parsed status record supplies the key that is
 * compared and the facts that may seed the session set. The table names are worked out before the
 * database action starts, the caller waits while the worker reads, and the new state is published
 * to the session as the last step.
 */
#include "vyr/command.h"

#include <array>
#include <utility>

#include "database/db_result.h"
#include "logging/logging.h"
#include "lua/instance_cache.h"
#include "vyr/api.h"
#include "vyr/util.h"

namespace quorvane {

namespace {

// Reads one state table: exactly two present columns per row.
StateMap readTable(sqlite3* db, const Text& table) {
  // Creating the table comes first so that a set that was not stored before reads as an empty map.
  dbExecute(db, createTableSql(table), {});
  StateMap map;
  for (const DbRow& row : dbQuery(db, "SELECT name, value FROM " + quotedTableName(table) + ";", {})) {
    if (row.size() != 2 || !row[0] || !row[1]) throw InternalError("Error loading state from database");
    // If a name occurs in two rows, the row read later wins.
    map[*row[0]] = *row[1];
  }
  return map;
}

// The sets of `key` as the database holds them. Runs on the state worker,
// so it uses only the values handed to it, never the request.
StateSets readStateSets(sqlite3* db, const std::array<Text, 4>& tables, const ApiInfo& info) {
  StateSets sets;
  sets.session = readTable(db, tables[0]);
  sets.character = readTable(db, tables[1]);
  sets.ascension = readTable(db, tables[2]);
  sets.day = readTable(db, tables[3]);
  // The "character" entry marks a stored session set. Without it the whole set is replaced in
  // memory, and nothing is written to the database here.
  if (!sets.session.contains("character")) {
    consoleLine("DB:Retrieving session data...");
    consoleLine("DB:retrieved name=" + info.name());
    sets.session = StateMap{{"character", info.name()},
                            {"pwd", info.pwd()},
                            {"ascension number", std::to_string(info.ascension())},
                            {"day", std::to_string(info.daysthisrun())}};
  }
  return sets;
}

StateKey keyOf(const ApiInfo& info, const RefType& ref) {
  std::optional<Text> sessionId = getSessionId(getConnection(ref).cookie);
  if (!sessionId) throw InternalError("No session id to load the state for");
  return StateKey{info.name(), info.ascension(), info.daysthisrun(), *sessionId};
}

}  // namespace

StateKey stateKey(const RefType& ref) { return keyOf(getApiInfo(ref), ref); }

std::shared_ptr<const LoadedState> loadState(const RefType& ref) {
  ApiInfo info = getApiInfo(ref);
  StateKey key = keyOf(info, ref);
  const SessionDataPtr& session = getSessionData(ref);
  std::shared_ptr<const LoadedState> current = session->loadedState.get();
  // Compares all the key's parts, so a new day or ascension under the same cookie loads again.
  if (current && current->key == key) return current;
  consoleLine("loading state from DB...");
  std::array<Text, 4> tables;
  const char* const setNames[] = {"session", "character", "ascension", "day"};
  for (size_t i = 0; i < tables.size(); ++i)
    tables[i] = tableNameFor(setNames[i], key.ascension, key.day, key.sessionId);
  StateSets sets = logTimeInterval(ref, "read state from db", [&] {
    return runDbActionAndWait([&](DbAction action) { session->stateDbAction(ref, std::move(action)); },
                              [tables, info](sqlite3* db) { return readStateSets(db, tables, info); });
  });
  // Only a load that succeeded drops the scripts that saw the old state.
  clearLuaInstances(*session);
  // The key may be moved from only here, because the table names above were built from its fields.
  auto loaded = std::make_shared<const LoadedState>(LoadedState{std::move(key), std::move(sets)});
  session->loadedState.set(loaded);
  return loaded;
}

}  // namespace quorvane
