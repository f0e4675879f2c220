#include "database/db_workers.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "database/db_result.h"
#include "database/db_transaction.h"
#include "database/temp_base_dir.h"
#include "vyr/util.h"

namespace quorvane {
namespace {

using testing::TempBaseDir;

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Runs `body` on the worker of `fileName` and waits for its result, then
// for the end of the batch it ran in: the test's directory goes when the
// test ends, and the worker must not be left with work in it.
template <class F>
auto onLogDb(DbMapBox& map, const Text& fileName, F body) {
  auto submit = [&](DbAction a) { submitLogDbAction(map, fileName, std::move(a)); };
  // The destructor runs after the return value is made, and also when the body's failure is
  // rethrown. Its empty action is submitted only once the body has answered, so by the time it has
  // run, the body's batch is over.
  struct AfterTheBatch {
    std::function<void()> wait;
    ~AfterTheBatch() { wait(); }
  } after{[&] { runDbActionAndWait(submit, [](sqlite3*) {}); }};
  return runDbActionAndWait(submit, std::move(body));
}

std::vector<DbRow> selectAll(sqlite3* db, const Text& sql) { return dbQuery(db, sql, {}); }

// Sets four columns and leaves the others to their defaults; the first test reads such a column,
// statusafter, back as null.
const char* const kInsertRow = "INSERT INTO pageloads(time, statusbefore, sessionid, requestedurl) VALUES(?, ?, ?, ?);";

class DbWorkerTest : public ::testing::Test {
 protected:
  // The order of these members matters: the directory exists before the map is made, and the map
  // is destroyed before the directory is removed.
  TempBaseDir base;
  DbMapBox map{DbMap{}};
};

TEST_F(DbWorkerTest, FirstSubmissionCreatesDirectoryFileAndPageloadsOnce) {
  ::testing::internal::CaptureStdout();
  auto rows = onLogDb(map, "Tester-3.ascension-log.sqlite3", [](sqlite3* db) {
    dbExecute(db, kInsertRow, {"t", "s", "id", "/main.php"});
    return selectAll(db, "SELECT idx, requestedurl, statusafter FROM pageloads;");
  });
  // A second visit to the same file must find the worker already in the map; otherwise the opening
  // line counted below would appear twice.
  onLogDb(map, "Tester-3.ascension-log.sqlite3", [](sqlite3*) {});
  std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(countOf(out, "opening log db: Tester-3.ascension-log.sqlite3\n"), 1) << out;
  EXPECT_TRUE(std::filesystem::exists(base.path() / "logs/raw/Tester-3.ascension-log.sqlite3"));
  ASSERT_EQ(rows.size(), 1u);
  // Values come back as text, so idx is "1" and not a number, and SQL NULL comes back as nullopt.
  EXPECT_EQ(rows[0], (DbRow{"1", "/main.php", std::nullopt}));
}

TEST_F(DbWorkerTest, PageloadsDefinitionIsExact) {
  auto sql = onLogDb(map, "a-1.ascension-log.sqlite3", [](sqlite3* db) {
    return selectAll(db, "SELECT sql FROM sqlite_master WHERE name = 'pageloads';");
  });
  ASSERT_EQ(sql.size(), 1u);
  Text stored = *sql[0][0];
  // SQLite stores the statement without "IF NOT EXISTS" and the semicolon.
  Text expected = pageloadsTableSql;
  // "IF NOT EXISTS " with its trailing space is 14 characters. The pop_back after it relies on the
  // semicolon being the last character of the constant.
  expected.replace(expected.find("IF NOT EXISTS "), 14, "");
  expected.pop_back();
  EXPECT_EQ(stored, expected);
}

TEST_F(DbWorkerTest, StateDatabasesAreSeparateAndHaveNoPageloads) {
  ::testing::internal::CaptureStdout();
  // Goes to runDbActionAndWait directly because onLogDb submits to play logs only. The output is
  // compared whole, so any further console line would fail the test too.
  auto tables =
      runDbActionAndWait([&](DbAction a) { submitStateDbAction(map, "character-T.state.sqlite3", std::move(a)); },
                         [](sqlite3* db) { return selectAll(db, "SELECT name FROM sqlite_master;"); });
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "opening state db: character-T.state.sqlite3\n");
  EXPECT_TRUE(tables.empty());
  EXPECT_TRUE(std::filesystem::exists(base.path() / "state/character-T.state.sqlite3"));
}

// Row 2 is deleted before the reopening, yet the next row must get idx 3. A plain SQLite integer
// key would take the highest present value plus one and hand out 2 again.
TEST_F(DbWorkerTest, ReopenedPlayLogKeepsRowsAndContinuesIdx) {
  const Text name = "R-1.ascension-log.sqlite3";
  onLogDb(map, name, [](sqlite3* db) {
    dbExecute(db, kInsertRow, {"t", "s", "id", "/a"});
    dbExecute(db, kInsertRow, {"t", "s", "id", "/b"});
    dbExecute(db, "DELETE FROM pageloads WHERE requestedurl = '/b';", {});
  });
  // A fresh map knows of no open database, so it opens the file anew, as a new process would. The
  // rows are already committed, because onLogDb waited for the end of their batch.
  DbMapBox afterRestart{DbMap{}};
  auto rows = onLogDb(afterRestart, name, [](sqlite3* db) {
    dbExecute(db, kInsertRow, {"t", "s", "id", "/c"});
    return selectAll(db, "SELECT idx, requestedurl FROM pageloads ORDER BY idx;");
  });
  EXPECT_EQ(rows, (std::vector<DbRow>{{"1", "/a"}, {"3", "/c"}}));
}

TEST_F(DbWorkerTest, FailedActionDoesNotStopTheWorker) {
  const Text name = "F-1.ascension-log.sqlite3";
  ::testing::internal::CaptureStdout();
  // A constraint violation, an escaping non-standard failure, then a good row.
  submitLogDbAction(map, name, [](sqlite3* db) { dbExecute(db, kInsertRow, {std::nullopt, "s", "id", "/x"}); });
  // An int is not a std::exception, so a handler for that type alone would let it escape and end
  // the worker.
  submitLogDbAction(map, name, [](sqlite3*) { throw 42; });
  // The two failing actions are not waited for on their own. This one is queued behind them, so
  // its answer shows that the worker got past both.
  auto rows = onLogDb(map, name, [](sqlite3* db) {
    dbExecute(db, kInsertRow, {"t", "s", "id", "/ok"});
    return selectAll(db, "SELECT requestedurl FROM pageloads;");
  });
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(rows, (std::vector<DbRow>{{"/ok"}}));
  EXPECT_NE(out.find("db exception: "), std::string::npos) << out;
}

TEST_F(DbWorkerTest, FailedOpenLeavesMapUnchangedAndIsRetried) {
  const Text name = "Blocked-1.ascension-log.sqlite3";
  // A directory where the file should be makes the open fail.
  std::filesystem::create_directories(base.path() / "logs/raw" / name);
  ::testing::internal::CaptureStdout();
  // The failure to open reaches the submitting caller. The map must stay empty afterwards, since
  // an entry left behind would keep the next submission from trying the open again.
  EXPECT_ANY_THROW(submitLogDbAction(map, name, [](sqlite3*) {}));
  EXPECT_TRUE(map.read().empty());
  std::filesystem::remove(base.path() / "logs/raw" / name);
  onLogDb(map, name, [](sqlite3*) {});
  std::string out = ::testing::internal::GetCapturedStdout();
  // Two lines are expected because the failed attempt prints its opening line as well as the
  // successful one.
  EXPECT_EQ(countOf(out, "opening log db: " + name + "\n"), 2) << out;
  EXPECT_EQ(map.read().size(), 1u);
}

TEST_F(DbWorkerTest, ResultActionsHandBackValuesAndFailures) {
  const Text name = "W-1.ascension-log.sqlite3";
  EXPECT_EQ(onLogDb(map, name, [](sqlite3* db) { return selectAll(db, "SELECT 7;"); }), (std::vector<DbRow>{{"7"}}));
  // The caller gets the action's own failure type back.
  EXPECT_THROW(onLogDb(map, name, [](sqlite3*) -> int { throw UserError("bad"); }), UserError);
  // A failure that is not a std::exception still releases the caller.
  EXPECT_THROW(onLogDb(map, name, [](sqlite3*) -> int { throw 1; }), InternalError);
  // And the worker is still there.
  EXPECT_EQ(onLogDb(map, name, [](sqlite3*) { return 5; }), 5);
}

TEST_F(DbWorkerTest, TransactionRollsBackWhenAFailureLeavesIt) {
  const Text name = "T-1.ascension-log.sqlite3";
  // The exception leaves the action while the transaction is uncommitted, so its destructor has to
  // undo the insert of /lost before the failure is handed to the caller.
  EXPECT_THROW(onLogDb(map, name,
                       [](sqlite3* db) {
                         DbTransaction transaction(db);
                         dbExecute(db, kInsertRow, {"t", "s", "id", "/lost"});
                         throw std::runtime_error("midway");
                       }),
               std::runtime_error);
  auto rows = onLogDb(map, name, [](sqlite3* db) {
    // sqlite3_get_autocommit returns nonzero when no transaction is open. Zero here would mean
    // that the failed action's transaction had outlived it.
    EXPECT_TRUE(sqlite3_get_autocommit(db)) << "left inside a transaction";
    DbTransaction transaction(db);
    dbExecute(db, kInsertRow, {"t", "s", "id", "/kept"});
    transaction.commit();
    return selectAll(db, "SELECT requestedurl FROM pageloads;");
  });
  EXPECT_EQ(rows, (std::vector<DbRow>{{"/kept"}}));
}

// Holds a play log's worker in one action until released, so that what is
// queued meanwhile reaches the worker as one batch.
class HeldWorker {
 public:
  HeldWorker(DbMapBox& map, const Text& name) {
    // The action keeps its own copy of the shared future, so it does not depend on this object's
    // lifetime. If the holder is destroyed without release(), the broken promise also ends the
    // wait and the worker goes on.
    submitLogDbAction(map, name, [released = released_](sqlite3*) { released.wait(); });
  }
  // May be called once only; a second set_value on the same promise throws.
  void release() { release_.set_value(); }

 private:
  // Declared before released_, whose initialiser takes the future from this promise.
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// The URL is pasted between single quotes, so it must not contain one itself.
Text insertSql(const Text& url) { return "INSERT INTO pageloads(time, statusbefore, sessionid, requestedurl) "
                                         "VALUES('t', 's', 'id', '" + url + "');"; }

TEST_F(DbWorkerTest, ABatchOfRowsKeepsEachActionApart) {
  // Each case: the actions queued behind a busy worker, and the rows that
  // must come out, in order.
  struct Case {
    const char* name;
    std::vector<DbAction> actions;
    std::vector<DbRow> rows;
  };
  // The URL is captured by value because the action runs later on the worker's thread, when the
  // parameter is gone.
  auto insert = [](const Text& url) { return [url](sqlite3* db) { dbExecute(db, insertSql(url), {}); }; };
  auto insertThenFail = [](const Text& url) {
    return [url](sqlite3* db) {
      dbExecute(db, insertSql(url), {});
      throw std::runtime_error("after its row");
    };
  };
  // Without the commit, the transaction's destructor rolls back just this action's row. The
  // OwnTransactions case uses both forms, so /lost must vanish while /1 before it and /3 after it
  // stay.
  auto withTransaction = [](const Text& url, bool commit) {
    return [url, commit](sqlite3* db) {
      DbTransaction transaction(db);
      dbExecute(db, insertSql(url), {});
      if (commit) transaction.commit();
    };
  };
  // SQLite ending the whole transaction, as a full disk does.
  auto endTransaction = [](sqlite3* db) { dbExecute(db, "ROLLBACK", {}); };
  // In TransactionEnded the third action issues a ROLLBACK in the middle of the batch. The rows /1
  // and /2 written before it must survive all the same, and /4 after it must still be stored.
  const Case cases[] = {
      {"Plain", {insert("/1"), insert("/2"), insert("/3")}, {{"/1"}, {"/2"}, {"/3"}}},
      // As one by one: what a failed action wrote before failing stays.
      {"FailedOne", {insert("/1"), insertThenFail("/2"), insert("/3")}, {{"/1"}, {"/2"}, {"/3"}}},
      {"OwnTransactions", {withTransaction("/1", true), withTransaction("/lost", false), insert("/3")}, {{"/1"}, {"/3"}}},
      {"TransactionEnded", {insert("/1"), insert("/2"), endTransaction, insert("/4")}, {{"/1"}, {"/2"}, {"/4"}}},
  };
  for (const Case& c : cases) {
    // Each case gets a file of its own, such as Plain-1.ascension-log.sqlite3, and with it a new
    // worker and an empty table.
    const Text name = Text(c.name) + "-1.ascension-log.sqlite3";
    ::testing::internal::CaptureStdout();
    HeldWorker held(map, name);
    for (const DbAction& action : c.actions) submitLogDbAction(map, name, action);
    held.release();
    onLogDb(map, name, [](sqlite3*) {});  // the batch is committed
    // Runs after the batch has been waited for, so the autocommit check sees the state the batch
    // left behind and not the batch's own transaction.
    auto rows = onLogDb(map, name, [](sqlite3* db) {
      EXPECT_TRUE(sqlite3_get_autocommit(db)) << "left inside a transaction";
      return selectAll(db, "SELECT requestedurl FROM pageloads ORDER BY idx;");
    });
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rows, c.rows) << c.name;
  }
}

TEST_F(DbWorkerTest, WhatWaitsTogetherRunsInOneTransaction) {
  const Text name = "One-1.ascension-log.sqlite3";
  std::vector<int> autocommit;  // the worker's alone until the last wait below
  HeldWorker held(map, name);
  for (int i = 0; i < 3; ++i)
    submitLogDbAction(map, name, [&autocommit](sqlite3* db) { autocommit.push_back(sqlite3_get_autocommit(db)); });
  held.release();
  // The vector has no lock. This wait is what makes the worker's writes to it complete and visible
  // before the comparison.
  onLogDb(map, name, [](sqlite3*) {});
  // Zero means that a transaction was open. The actions start none themselves, so it must be the
  // one the worker puts around the batch.
  EXPECT_EQ(autocommit, (std::vector<int>{0, 0, 0}));
}

TEST_F(DbWorkerTest, ABatchIsCommittedForReadersOfTheFile) {
  const Text name = "Seen-1.ascension-log.sqlite3";
  {
    HeldWorker held(map, name);
    for (int i = 0; i < 20; ++i) submitLogDbAction(map, name, [i](sqlite3* db) {
      dbExecute(db, insertSql("/" + std::to_string(i)), {});
    });
    held.release();
    onLogDb(map, name, [](sqlite3*) {});  // the batch is committed
  }
  // Another connection, as the log parser's copy and the compressor read it.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((base.path() / "logs/raw" / name).c_str(), &other), SQLITE_OK);
  // A separate connection sees committed rows only, so a count of 20 shows that the batch's
  // transaction has really ended.
  EXPECT_EQ(dbQuery(other, "SELECT count(*) FROM pageloads;", {}), (std::vector<DbRow>{{"20"}}));
  sqlite3_close(other);
}

// ---- per-session submitters ----

const char* const kStatus =
    R"({"status":{"name":"Tester","turnsplayed":10,"ascensions":12,"daysthisrun":3,"pwd":"p"}})";

// The name goes into the JSON unescaped, so the caller must pass it in JSON form. The backslash
// case below writes four backslashes in C++, which are two in the JSON and one in the parsed name.
Text statusNamed(const Text& name) {
  return R"({"status":{"name":")" + name + R"(","turnsplayed":10,"ascensions":12,"daysthisrun":3,"pwd":"p"}})";
}

// Fills in only the session and its last status. The page callbacks stay placeholders, so a
// submitter that tried to fetch a status would fail with std::logic_error.
RefType refWithLastStatus(std::optional<Text> status) {
  RefType ref;
  auto session = std::make_shared<SessionDataType>();
  session->lastStatus.set(std::move(status));
  ref.otherRefStuff = OtherRefStuff{ConnectionType{}, session};
  ref.stateAvailable = true;
  return ref;
}

TEST(SessionDbSubmitters, NameTheFilesFromTheLastStatus) {
  std::vector<Text> names;
  DbFileSubmitter record = [&](const Text& fileName, DbAction) { names.push_back(fileName); };
  RefType ref = refWithLastStatus(Text(kStatus));
  sessionLogDbSubmitter(record)(ref, [](sqlite3*) {});
  sessionStateDbSubmitter(record)(ref, [](sqlite3*) {});
  // The play log's number is the status's ascensions plus one, 12 giving 13, while the state file
  // carries the name alone.
  EXPECT_EQ(names, (std::vector<Text>{"Tester-13.ascension-log.sqlite3", "character-Tester.state.sqlite3"}));
}

TEST(SessionDbSubmitters, FollowTheStatusAsItChanges) {
  std::vector<Text> names;
  DbFileSubmitter record = [&](const Text& fileName, DbAction) { names.push_back(fileName); };
  RefType ref = refWithLastStatus(Text(kStatus));
  DbSubmitter logSubmitter = sessionLogDbSubmitter(record);
  logSubmitter(ref, [](sqlite3*) {});
  Text ascended = kStatus;
  // The replaced text is 15 characters long: twelve for the quoted key, one for the colon and two
  // for the number.
  ascended.replace(ascended.find("\"ascensions\":12"), 15, "\"ascensions\":13");
  getSessionData(ref)->lastStatus.set(ascended);
  logSubmitter(ref, [](sqlite3*) {});
  getSessionData(ref)->lastStatus.set(statusNamed("a/b"));
  // The same submitter is used throughout, so it must read the status afresh on each call. A
  // refused status adds no name, and the next good one works again.
  EXPECT_THROW(logSubmitter(ref, [](sqlite3*) {}), InternalError);
  getSessionData(ref)->lastStatus.set(std::nullopt);
  EXPECT_THROW(logSubmitter(ref, [](sqlite3*) {}), InternalError);
  getSessionData(ref)->lastStatus.set(ascended);
  logSubmitter(ref, [](sqlite3*) {});
  EXPECT_EQ(names, (std::vector<Text>{"Tester-13.ascension-log.sqlite3", "Tester-14.ascension-log.sqlite3",
                                      "Tester-14.ascension-log.sqlite3"}));
}

TEST(SessionDbSubmitters, RefuseWithoutStatusOrWithUnsafeNames) {
  struct Case {
    std::optional<Text> status;
    const char* why;
  };
  const Case cases[] = {
      {std::nullopt, "no status yet"}, {Text("not json"), "status without a name"},
      {statusNamed("a/b"), "slash"},   {statusNamed("a\\\\b"), "backslash"},
      {statusNamed("c:x"), "colon"},   {statusNamed(".."), "parent"},
      {statusNamed(""), "empty"},
  };
  for (const Case& c : cases) {
    int submitted = 0;
    DbFileSubmitter record = [&](const Text&, DbAction) { ++submitted; };
    RefType ref = refWithLastStatus(c.status);
    EXPECT_ANY_THROW(sessionLogDbSubmitter(record)(ref, [](sqlite3*) {})) << c.why;
    EXPECT_ANY_THROW(sessionStateDbSubmitter(record)(ref, [](sqlite3*) {})) << c.why;
    // The count must stay at zero: the name is checked before anything is passed on, so a refused
    // status never reaches the file submitter.
    EXPECT_EQ(submitted, 0) << c.why;
  }
}

TEST(SessionDbSubmitters, NoStatusOpensNoFile) {
  TempBaseDir base;
  auto map = std::make_shared<DbMapBox>(DbMap{});
  RefType ref = refWithLastStatus(std::nullopt);
  // Uses the real state submitter on a real map, to show that the refusal comes before a database
  // is entered in the map or the state directory is created.
  EXPECT_THROW(sessionStateDbSubmitter(boundStateDbSubmitter(map))(ref, [](sqlite3*) {}), InternalError);
  EXPECT_TRUE(map->read().empty());
  EXPECT_FALSE(std::filesystem::exists(base.path() / "state"));
}

// ---- threads ----

TEST(DbWorkerConcurrency, SimultaneousFirstSubmissionsOpenOnce) {
  TempBaseDir base;
  DbMapBox map{DbMap{}};
  const Text name = "Race-1.ascension-log.sqlite3";
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // The barrier holds the threads until all eight have arrived, so that their first
      // submissions meet while the database is still unopened.
      start.arrive_and_wait();
      submitLogDbAction(map, name, [i](sqlite3* db) {
        dbExecute(db, kInsertRow, {"t", "s", "id", "/" + std::to_string(i)});
      });
    });
  for (auto& t : threads) t.join();
  // Submitted after the joins, so it is queued behind all eight inserts and must count every one.
  auto count = onLogDb(map, name, [](sqlite3* db) { return selectAll(db, "SELECT count(*) FROM pageloads;"); });
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(countOf(out, "opening log db: "), 1) << out;
  EXPECT_EQ(count, (std::vector<DbRow>{{std::to_string(kThreads)}}));
  EXPECT_EQ(map.read().size(), 1u);
}

TEST(DbWorkerConcurrency, ActionsOfOneThreadRunInOrder) {
  TempBaseDir base;
  DbMapBox map{DbMap{}};
  const Text name = "Order-1.ascension-log.sqlite3";
  for (int i = 0; i < 50; ++i)
    submitLogDbAction(map, name, [i](sqlite3* db) { dbExecute(db, kInsertRow, {"t", "s", "id", std::to_string(i)}); });
  auto rows =
      onLogDb(map, name, [](sqlite3* db) { return selectAll(db, "SELECT requestedurl FROM pageloads ORDER BY idx;"); });
  // An ASSERT, because the loop below indexes rows up to 49 and must not run on a shorter result.
  ASSERT_EQ(rows.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(rows[i][0], std::to_string(i));
}

TEST(DbWorkerConcurrency, BusyWorkerBlocksNeitherTheMapNorOtherDatabases) {
  TempBaseDir base;
  DbMapBox map{DbMap{}};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  submitLogDbAction(map, "Slow-1.ascension-log.sqlite3", [&, released](sqlite3*) {
    started.set_value();
    released.wait();
  });
  // Makes sure the slow action is already running before anything else is submitted, so the worker
  // is truly busy.
  started.get_future().wait();
  // With the first worker stuck, submitting to it returns at once and a
  // second database is opened and served.
  submitLogDbAction(map, "Slow-1.ascension-log.sqlite3", [](sqlite3*) {});
  EXPECT_EQ(onLogDb(map, "Fast-1.ascension-log.sqlite3", [](sqlite3*) { return 1; }), 1);
  // Must come before the next wait on the slow database, whose worker cannot answer until it is
  // released.
  release.set_value();
  EXPECT_EQ(onLogDb(map, "Slow-1.ascension-log.sqlite3", [](sqlite3*) { return 2; }), 2);
}

}  // namespace
}  // namespace quorvane
