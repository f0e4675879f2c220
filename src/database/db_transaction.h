#pragma once
// A transaction on one database handle, held for a scope: "BEGIN" on entry,
// "COMMIT" by commit(); leaving the scope any other way rolls back, so a
// worker's handle never stays inside an open transaction after a failure.
struct sqlite3;

namespace quorvane {

class DbTransaction {
 public:
  // Runs "BEGIN"; throws (no transaction) when it fails.
  explicit DbTransaction(sqlite3* db);
  DbTransaction(const DbTransaction&) = delete;
  DbTransaction& operator=(const DbTransaction&) = delete;
  // Rolls back unless committed; never throws.
  ~DbTransaction();

  // Runs "COMMIT"; when it fails, the destructor rolls back.
  void commit();

 private:
  sqlite3* db_;
  bool done_ = false;
};

}  // namespace quorvane
