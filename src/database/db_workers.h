#pragma once
// Every SQLite database the system keeps open is owned by one worker thread
// and reached only through that worker's queue, so all statements on one
// file run one at a time, in queue order. A file is opened by the first
// submission for its name and stays open, with its worker, for the life of
// the process. A play log's worker runs the actions that wait together in
// one transaction; such actions must not end a transaction themselves
// (DbTransaction nests), and may run a second time when SQLite gives up the
// batch's transaction.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "concurrency/one_slot_box.h"
#include "concurrency/queue.h"
#include "text.h"
#include "vyr/util_types.h"

namespace quorvane {

class ApiInfo;

using DbQueue = Queue<DbAction>;
using DbQueuePtr = std::shared_ptr<DbQueue>;
// File name -> queue of that file's worker. The box is the map's lock.
using DbMap = std::map<Text, DbQueuePtr>;
using DbMapBox = OneSlotBox<DbMap>;
using DbMapBoxPtr = std::shared_ptr<DbMapBox>;

// Submits an action on the database of a file name; returns once queued.
using DbFileSubmitter = std::function<void(const Text& fileName, DbAction action)>;

// The one definition of the play log's table, run when a play log is opened.
extern const char* const pageloadsTableSql;

// Finds or opens (printing "opening log db: " + name, creating the file and
// `pageloads`) the play log `fileName` in the "sqlite3 log" directory, then
// queues `action` on its worker. Opening holds the map's lock; a failed
// open leaves the map unchanged and throws.
void submitLogDbAction(DbMapBox& logDbMap, const Text& fileName, DbAction action);

// The same for state databases in the "state" directory ("opening state db: ").
void submitStateDbAction(DbMapBox& stateDbMap, const Text& fileName, DbAction action);

// submitLogDbAction / submitStateDbAction bound to a map.
DbFileSubmitter boundLogDbSubmitter(DbMapBoxPtr logDbMap);
DbFileSubmitter boundStateDbSubmitter(DbMapBoxPtr stateDbMap);

// The ending of every plain play log's file name.
inline constexpr const char* kPlayLogSuffix = ".ascension-log.sqlite3";
// The play log of a character's ascension: name + "-" + ascension +
// kPlayLogSuffix. The name is not checked.
Text playLogFileName(const Text& name, std::int64_t ascension);
// playLogFileName of the record's name and ascension; InternalError for a
// name that could leave its directory.
Text logDbFileName(const ApiInfo& info);
// The state database of a character: "character-" + name + ".state.sqlite3".
Text stateDbFileName(const Text& characterName);

// The per-session submitters stored in SessionDataType.logDbAction and
// .stateDbAction: they name the file from the session's last status text and
// pass it to `submit`. They throw InternalError when the session has no
// status text yet, the failure of the status field when it lacks a name or
// ascension, and InternalError for a refused character name; nothing is
// opened or queued then.
DbSubmitter sessionLogDbSubmitter(DbFileSubmitter submit);
DbSubmitter sessionStateDbSubmitter(DbFileSubmitter submit);

}  // namespace quorvane
