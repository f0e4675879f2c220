#include "database/db_transaction.h"

#include <sqlite3.h>

#include <exception>

#include "vyr/util.h"

namespace quorvane {

DbTransaction::DbTransaction(sqlite3* db) : db_(db) { dbExecute(db_, "BEGIN", {}); }

DbTransaction::~DbTransaction() {
  // A failed COMMIT may already have ended the transaction; rolling back
  // outside one would only add a second error.
  if (done_ || sqlite3_get_autocommit(db_)) return;
  try {
    dbExecute(db_, "ROLLBACK", {});
  } catch (const std::exception&) {
    // dbExecute has printed why; a destructor must not throw.
  }
}

void DbTransaction::commit() {
  dbExecute(db_, "COMMIT", {});
  done_ = true;
}

}  // namespace quorvane
