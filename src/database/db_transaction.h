#pragma once
// A transaction on one database handle, held for a scope: begun on entry,
// committed by commit(); leaving the scope any other way rolls back, so a
// worker's handle never stays inside an open transaction after a failure.
// Inside an enclosing transaction it nests: commit() then keeps its changes
// for the enclosing one.
struct sqlite3;

namespace quorvane {

class DbTransaction {
 public:
  // Begins it; throws (no transaction) when that fails.
  explicit DbTransaction(sqlite3* db);
  DbTransaction(const DbTransaction&) = delete;
  DbTransaction& operator=(const DbTransaction&) = delete;
  // Rolls back unless committed; never throws.
  ~DbTransaction();

  // Commits it; when that fails, the destructor rolls back.
  void commit();

 private:
  sqlite3* db_;
  bool done_ = false;
};

}  // namespace quorvane
