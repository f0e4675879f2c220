#include "database/db_workers.h"

#include <sqlite3.h>

#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "concurrency/spawn.h"
#include "vyr/api.h"
#include "vyr/util.h"

namespace quorvane {

const char* const pageloadsTableSql =
    "CREATE TABLE IF NOT EXISTS pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TEXT NOT NULL, "
    "statusbefore TEXT NOT NULL, statusafter TEXT, statebefore TEXT, stateafter TEXT, sessionid TEXT NOT NULL, "
    "requestedurl TEXT NOT NULL, parameters TEXT, retrievedurl TEXT, pagetext TEXT);";

namespace {

struct DbKind {
  const char* directoryKind;
  const char* openingLine;
  bool isPlayLog;
};

const DbKind kLogDb{"sqlite3 log", "opening log db: ", true};
const DbKind kStateDb{"state", "opening state db: ", false};

// Runs one action; a failure is reported and goes no further.
void runAction(const Text& fileName, sqlite3* db, const DbAction& action) {
  try {
    action(db);
  } catch (const std::exception& e) {
    consoleLine("database action failed on " + fileName + ": " + displayText(e));
  } catch (...) {
    // The worker is this thread's outermost frame and must outlive any action.
    consoleLine("database action failed on " + fileName + ": unknown failure");
  }
}

// A statement of the batch's own bookkeeping; false when it failed.
bool tryExecute(sqlite3* db, const char* sql) {
  try {
    dbExecute(db, sql, {});
    return true;
  } catch (const std::exception&) {
    return false;  // dbExecute has printed why
  }
}

// The rows that wait together are written in one transaction, so the disk
// syncs once for all of them instead of once per row: with a sync per row
// the rows of a fast run of pages piled up in memory. Each action runs as it
// would on its own: what a failed one wrote before failing stays, and the
// next one runs. Should SQLite end the whole transaction itself (a full
// disk, an I/O error) or refuse the commit, the actions that had run are
// run again one by one, so the batch loses none of them.
void runTogether(const Text& fileName, sqlite3* db, const std::deque<DbAction>& batch) {
  size_t next = 0;
  auto oneByOne = [&](size_t ranBefore) {
    if (!sqlite3_get_autocommit(db)) tryExecute(db, "ROLLBACK");
    for (size_t i = 0; i < ranBefore; ++i) runAction(fileName, db, batch[i]);
    for (; next < batch.size(); ++next) runAction(fileName, db, batch[next]);
  };
  if (!tryExecute(db, "BEGIN")) return oneByOne(0);
  for (; next < batch.size(); ++next) {
    runAction(fileName, db, batch[next]);
    if (sqlite3_get_autocommit(db)) {  // the transaction went, and with it what ran before
      const size_t ranBefore = next++;
      return oneByOne(ranBefore);
    }
  }
  if (!tryExecute(db, "COMMIT")) oneByOne(batch.size());
}

// The worker's whole life: it owns the handle and runs the queue's actions
// in order. A failed action is reported and the next one runs. A play log
// writes what is waiting together; a state database runs its actions one by
// one, since their callers wait for what they wrote to be stored.
void runWorker(const Text& fileName, const std::shared_ptr<DbHandle>& handle, const DbQueuePtr& queue,
               bool together) {
  for (;;) {
    std::deque<DbAction> waiting = queue->popAll();
    if (together && waiting.size() > 1) {
      runTogether(fileName, handle->get(), waiting);
    } else {
      for (const DbAction& action : waiting) runAction(fileName, handle->get(), action);
    }
  }
}

DbQueuePtr openDatabase(const DbKind& kind, const Text& fileName) {
  consoleLine(kind.openingLine + fileName);
  auto handle = std::make_shared<DbHandle>(openDatabaseFile(kind.directoryKind, fileName));
  if (kind.isPlayLog) dbExecute(handle->get(), pageloadsTableSql, {});
  auto queue = std::make_shared<DbQueue>();
  spawn("db worker", [fileName, handle, queue, together = kind.isPlayLog] {
    runWorker(fileName, handle, queue, together);
  });
  return queue;
}

void submitDbAction(const DbKind& kind, DbMapBox& map, const Text& fileName, DbAction action) {
  DbQueuePtr target;
  {
    // Held through the open, so two first submissions open the file once;
    // the guard puts the unchanged map back when opening fails.
    auto locked = map.lock();
    auto found = locked->find(fileName);
    if (found != locked->end()) {
      target = found->second;
    } else {
      target = openDatabase(kind, fileName);
      locked->emplace(fileName, target);
    }
  }
  target->push(std::move(action));
}

void checkCharacterName(const Text& name) {
  try {
    checkFileName(name);
  } catch (const std::exception&) {
    throw InternalError("Refused character name for a database file: " + name);
  }
}

// Names the file from the session's last status text; parseApiInfo keeps
// the last text it parsed, so the many submissions of one page decode once.
DbSubmitter sessionSubmitter(DbFileSubmitter submit, std::function<Text(const ApiInfo&)> name) {
  return [submit = std::move(submit), name = std::move(name)](const RefType& ref, DbAction action) {
    std::optional<Text> status = getSessionData(ref)->lastStatus.get();
    if (!status) throw InternalError("No game status yet to name the database");
    submit(name(parseApiInfo(*status)), std::move(action));
  };
}

}  // namespace

void submitLogDbAction(DbMapBox& logDbMap, const Text& fileName, DbAction action) {
  submitDbAction(kLogDb, logDbMap, fileName, std::move(action));
}

void submitStateDbAction(DbMapBox& stateDbMap, const Text& fileName, DbAction action) {
  submitDbAction(kStateDb, stateDbMap, fileName, std::move(action));
}

DbFileSubmitter boundLogDbSubmitter(DbMapBoxPtr logDbMap) {
  return
      [logDbMap](const Text& fileName, DbAction action) { submitLogDbAction(*logDbMap, fileName, std::move(action)); };
}

DbFileSubmitter boundStateDbSubmitter(DbMapBoxPtr stateDbMap) {
  return [stateDbMap](const Text& fileName, DbAction action) {
    submitStateDbAction(*stateDbMap, fileName, std::move(action));
  };
}

Text playLogFileName(const Text& name, std::int64_t ascension) {
  return name + "-" + std::to_string(ascension) + kPlayLogSuffix;
}

Text logDbFileName(const ApiInfo& info) {
  const Text& name = info.name();
  checkCharacterName(name);
  return playLogFileName(name, info.ascension());
}

Text stateDbFileName(const Text& characterName) {
  checkCharacterName(characterName);
  return "character-" + characterName + ".state.sqlite3";
}

DbSubmitter sessionLogDbSubmitter(DbFileSubmitter submit) {
  return sessionSubmitter(std::move(submit), [](const ApiInfo& info) { return logDbFileName(info); });
}

DbSubmitter sessionStateDbSubmitter(DbFileSubmitter submit) {
  return sessionSubmitter(std::move(submit), [](const ApiInfo& info) { return stateDbFileName(info.name()); });
}

}  // namespace quorvane
