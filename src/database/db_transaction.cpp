#include "database/db_transaction.h"

#include <sqlite3.h>

#include <exception>

#include "vyr/util.h"

namespace quorvane {

// A savepoint rather than BEGIN: outside a transaction it is one, and inside
// one (the batch of a play-log worker) it nests instead of failing.
DbTransaction::DbTransaction(sqlite3* db) : db_(db) { dbExecute(db_, "SAVEPOINT quorvane_transaction", {}); }

DbTransaction::~DbTransaction() {
  // A failure may already have ended the whole transaction; rolling back
  // outside one would only add a second error.
  if (done_ || sqlite3_get_autocommit(db_)) return;
  try {
    dbExecute(db_, "ROLLBACK TO quorvane_transaction", {});
    dbExecute(db_, "RELEASE quorvane_transaction", {});
  } catch (const std::exception&) {
    // dbExecute has printed why; a destructor must not throw.
  }
}

void DbTransaction::commit() {
  dbExecute(db_, "RELEASE quorvane_transaction", {});
  done_ = true;
}

}  // namespace quorvane
