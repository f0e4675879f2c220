/*
 * Keeps the five state sets in memory and mirrors the stored ones in SQLite tables. Reads look
 * only at the loaded state, an immutable object behind a shared pointer that each change replaces
 * with an altered copy. setState and unsetState share changeState, which changes memory, queues
 * the table statement and then calls noteStateChange for the turn stamp and, where it matters, the
 * server copy. storeLoadedSettings works in bulk instead, rewriting three tables and waiting for
 * the result.
 */
#include "state/state_sets.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "database/db_result.h"
#include "database/db_transaction.h"
#include "state/state_json.h"
#include "vyr/api.h"
#include "vyr/util.h"

namespace quorvane {

namespace {

enum class SetId { Request, Session, Character, Ascension, Day };

std::optional<SetId> findSet(const Text& set) {
  if (set == "request") return SetId::Request;
  if (set == "session") return SetId::Session;
  if (set == "character") return SetId::Character;
  if (set == "ascension") return SetId::Ascension;
  if (set == "day") return SetId::Day;
  return std::nullopt;
}

SetId checkedSet(const Text& set) {
  if (auto id = findSet(set)) return *id;
  throw InternalError("Invalid state table type: " + set);
}

StateMap& mapOf(StateSets& sets, SetId id) {
  switch (id) {
    case SetId::Request:
      return sets.request;
    case SetId::Session:
      return sets.session;
    case SetId::Character:
      return sets.character;
    case SetId::Ascension:
      return sets.ascension;
    case SetId::Day:
      return sets.day;
  }
  throw InternalError("Invalid state table type");
}

// The cast lets both versions share one switch; the other mapOf only picks a member and writes
// nothing, and the result is const again.
const StateMap& mapOf(const StateSets& sets, SetId id) { return mapOf(const_cast<StateSets&>(sets), id); }

// The id becomes part of a table name, so its length and alphabet are fixed here; upper-case hex
// digits are refused.
bool isSessionId(const Text& id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// REPLACE depends on name being the primary key in createTableSql: a second write of a name
// overwrites its row instead of adding one.
Text insertSql(const Text& table) {
  return "INSERT OR REPLACE INTO " + quotedTableName(table) + "(name, value) VALUES(?, ?);";
}

Text deleteNameSql(const Text& table) { return "DELETE FROM " + quotedTableName(table) + " WHERE name = ?;"; }

// Queues one statement on the character's state database, after the
// table's CREATE; nothing waits for it.
void queueTableStatement(const RefType& ref, const Text& table, const Text& sql, const DbParams& params) {
  // The CREATE goes along with every statement because table names change with the ascension, day
  // and session, so the first write of a new day meets no table. The action holds its own copies
  // of the texts, since it may run after this call has returned.
  Text create = createTableSql(table);
  getSessionData(ref)->stateDbAction(ref, [create, sql, params](sqlite3* db) {
    dbExecute(db, create, {});
    dbExecute(db, sql, params);
  });
}

// One atomic read-modify-write of the loaded state's set `id`.
template <class F>
void changeLoadedSet(const RefType& ref, SetId id, F change) {
  // The change is made on a copy, so whoever holds the old pointer keeps a consistent view. If
  // change throws, the copy is dropped before it is handed over.
  getStateRef(ref).modify([&](const std::shared_ptr<const LoadedState>& old) {
    if (!old) throw InternalError("No state loaded");
    auto next = std::make_shared<LoadedState>(*old);
    change(mapOf(next->sets, id));
    return std::shared_ptr<const LoadedState>(std::move(next));
  });
}

// The common road of setState and unsetState.
template <class F>
void changeState(const RefType& ref, const Text& set, const Text& name, F changeInMemory, Text (*sqlFor)(const Text&),
                 const DbParams& params) {
  readLoadedState(ref);
  SetId id = checkedSet(set);
  // Request values have no table, so they get no stamp and cause no server copy either.
  if (id == SetId::Request) {
    changeLoadedSet(ref, id, changeInMemory);
    return;
  }
  // Named before anything changes, so a set without a table name changes nothing.
  Text table = stateTableName(ref, set);
  // Memory must change before noteStateChange runs, because storeStateJSON builds its copy from
  // the loaded state and would otherwise miss this very change.
  changeLoadedSet(ref, id, changeInMemory);
  queueTableStatement(ref, table, sqlFor(table), params);
  noteStateChange(ref, set, name);
}

}  // namespace

Text createTableSql(const Text& table) {
  return "CREATE TABLE IF NOT EXISTS " + quotedTableName(table) +
         "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));";
}

// With ascension 12 and day 3, the day table is "day_12_3" and the session table "session_12_3_"
// plus the id. Numbers a set does not use are ignored, which lets stateTableName pass zeros.
Text tableNameFor(const Text& set, std::int64_t ascension, std::int64_t day, const std::optional<Text>& sessionId) {
  auto id = findSet(set);
  if (!id || *id == SetId::Request) throw InternalError("Invalid state table type: " + set);
  switch (*id) {
    case SetId::Character:
      return "character";
    case SetId::Ascension:
      return "ascension_" + std::to_string(ascension);
    case SetId::Day:
      return "day_" + std::to_string(ascension) + "_" + std::to_string(day);
    default:
      break;
  }
  if (!sessionId) throw InternalError("No session id for the session state table");
  if (!isSessionId(*sessionId)) throw InternalError("Invalid session id for the session state table: " + *sessionId);
  return "session_" + std::to_string(ascension) + "_" + std::to_string(day) + "_" + *sessionId;
}

Text quotedTableName(const Text& tableName) {
  // A quote inside the name is doubled, as SQL requires: a"b becomes "a""b".
  Text out = "\"";
  for (char c : tableName) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Asks for no more than the set needs. The character table is named without reading the status, so
// it can be named even when the status cannot be read, and the ascension table does not depend on
// the day number.
Text stateTableName(const RefType& ref, const Text& set) {
  auto id = findSet(set);
  if (!id || *id == SetId::Request) throw InternalError("Invalid state table type: " + set);
  if (*id == SetId::Character) return tableNameFor(set, 0, 0, std::nullopt);
  ApiInfo info = getApiInfo(ref);
  std::int64_t ascension = info.ascension();
  if (*id == SetId::Ascension) return tableNameFor(set, ascension, 0, std::nullopt);
  std::int64_t day = info.daysthisrun();
  if (*id == SetId::Day) return tableNameFor(set, ascension, day, std::nullopt);
  return tableNameFor(set, ascension, day, getSessionId(getConnection(ref).cookie));
}

std::shared_ptr<const LoadedState> readLoadedState(const RefType& ref) {
  // The pointer is a snapshot: later changes put a new object in its place and do not show through
  // this one.
  std::shared_ptr<const LoadedState> loaded = getStateRef(ref).get();
  if (!loaded) throw InternalError("No state loaded");
  return loaded;
}

std::optional<Text> getState(const RefType& ref, const Text& set, const Text& name) {
  auto loaded = readLoadedState(ref);
  // An unknown set throws, while an unknown name in a valid set is merely absent.
  const StateMap& map = mapOf(loaded->sets, checkedSet(set));
  auto found = map.find(name);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

void setState(const RefType& ref, const Text& set, const Text& name, const Text& value) {
  changeState(
      ref, set, name, [&](StateMap& map) { map[name] = value; }, insertSql, DbParams{name, value});
}

void unsetState(const RefType& ref, const Text& set, const Text& name) {
  changeState(
      ref, set, name, [&](StateMap& map) { map.erase(name); }, deleteNameSql, DbParams{name});
}

void noteStateChange(const RefType& ref, const Text& set, const Text& name) {
  // The stamp goes first: were it skipped when the copy fails to store, an
  // older server copy would win over this change at the next login.
  ApiInfo info = getApiInfo(ref);
  queueTableStatement(ref, "character", insertSql("character"),
                      DbParams{Text(kTurnsplayedStamp), std::to_string(info.turnsplayed())});
  // A session change or a fight value, such as "fight.x" in the day set, gets the stamp but no
  // post to the server.
  if (set == "ascension" || set == "character" || (set == "day" && !isFightValueName(name))) storeStateJSON(ref);
}

// The dot belongs to the prefix, so "fighter" is not a fight value.
bool isFightValueName(const Text& name) { return name.starts_with("fight."); }

StateMap withoutFightValues(const StateMap& day) {
  StateMap out;
  // The source is already sorted, so each name belongs at the end and the hint saves a search.
  for (const auto& [name, value] : day)
    if (!isFightValueName(name)) out.emplace_hint(out.end(), name, value);
  return out;
}

void uglyhack_resetFightState(const RefType& ref) {
  // This pointer keeps the old day map alive while the unsetState calls below replace the loaded
  // state. Each of them queues its own delete and stamp, but none stores the server copy, as the
  // names are all fight values.
  auto loaded = readLoadedState(ref);
  std::vector<Text> names;
  for (const auto& [name, value] : loaded->sets.day)
    if (isFightValueName(name)) names.push_back(name);
  for (const Text& name : names) unsetState(ref, "day", name);
}

void storeLoadedSettings(const RefType& ref) {
  auto loaded = readLoadedState(ref);
  struct Table {
    Text name;
    StateMap values;
  };
  // Named here: the action runs on the worker and must not touch the ref.
  std::vector<Table> tables{{stateTableName(ref, "character"), loaded->sets.character},
                            {stateTableName(ref, "ascension"), loaded->sets.ascension},
                            {stateTableName(ref, "day"), loaded->sets.day}};
  // Capturing by reference is possible because this call waits until the action has finished.
  runDbActionAndWait([&](DbAction action) { getSessionData(ref)->stateDbAction(ref, std::move(action)); },
                     [tables](sqlite3* db) {
                       // One transaction spans all three tables, so a failure in the last one also
                       // undoes the deletes and inserts of the first.
                       DbTransaction transaction(db);
                       for (const Table& table : tables) {
                         dbExecute(db, createTableSql(table.name), {});
                         // Emptied first because INSERT OR REPLACE alone would leave rows whose
                         // names are no longer in the loaded set.
                         dbExecute(db, "DELETE FROM " + quotedTableName(table.name) + ";", {});
                         Text insert = insertSql(table.name);
                         for (const auto& [name, value] : table.values) dbExecute(db, insert, {name, value});
                       }
                       transaction.commit();
                       consoleLine("storing loaded settings.");
                     });
}

}  // namespace quorvane
