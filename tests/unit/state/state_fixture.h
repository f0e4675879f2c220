/*
 * Wires a request ref so that state code runs without a game server. The status callback reads a
 * shared cell filled by setStatus, the page callbacks go to FakeActionBar::answer, and state
 * database work goes through the session's stateDbAction. The helpers onStateDb, table and putRows
 * use that same route, so they see writes queued earlier. loadSets bypasses the database and
 * replaces only the state in memory. The destructor waits for queued work before the members go
 * away.
 */
#pragma once
// A session with a real state database in a temporary base directory, a
// game status the test controls, and a fake action-bar storage behind the
// ref's page callbacks.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "database/db_result.h"
#include "database/db_workers.h"
#include "database/temp_base_dir.h"
#include "json.h"
#include "lua/instance_cache.h"
#include "state/state_sets.h"
#include "vyr/util.h"

namespace quorvane::testing {

struct GameStatus {
  Text name = "Tester";
  long turnsplayed = 1234;
  long ascensions = 12;  // ascension in progress: 13
  long daysthisrun = 3;
  Text pwd = "formcheck";

  Text text() const {
    return Json{{"status",
                 {{"name", name},
                  {"turnsplayed", turnsplayed},
                  {"ascensions", ascensions},
                  {"daysthisrun", daysthisrun},
                  {"pwd", pwd}}},
                {"inventory", Json::object()}}
        .dump();
  }
};

// The game's /actionbar.php: a fetch returns `storage`, a set replaces it.
struct FakeActionBar {
  std::mutex mutex;
  Text storage = "{}";
  std::vector<FormFields> posts;
  std::vector<Text> fetchedUrls;
  bool failFetches = false;

  // Fields decide the kind of request: none means a fetch, whose URL is recorded, and a form means
  // a set, whose fields are recorded. The action field itself is not looked at.
  Page answer(const Uri& uri, const OptFormFields& fields) {
    std::lock_guard lock(mutex);
    // Comes before both kinds, so the flag makes sets fail as well, and nothing is recorded.
    if (failFetches) throw NotLoggedInException();
    if (!fields) {
      fetchedUrls.push_back(uri.text());
      return {storage, uri};
    }
    posts.push_back(*fields);
    for (const auto& [name, value] : *fields)
      if (name == "bar") storage = value;
    return {"ok", uri};
  }
};

class StateFixture : public ::testing::Test {
 public:
  static constexpr const char* kCookie = "PHPSESSID=abc123; other=1";

  StateFixture() {
    session->stateDbAction = sessionStateDbSubmitter(boundStateDbSubmitter(stateDbMap));
    session->luaInstances = std::make_shared<LuaInstanceCache>();
    ref.logRefStuff = LogRefStuff{std::make_shared<LogQueue>(), std::make_shared<LogQueue>()};
    // The lambda holds its own shared pointer to the cell. The status is read when the returned
    // action is called, so a setStatus made in between is seen.
    ref.processingRefStuff.getCachedStatus = [status = status](const RefType&,
                                                               const Text& label) -> StatusWaiterAction {
      return [status, label] { return Waiter<StatusPair>::ready({status->get(), label}); };
    };
    auto pageFetch = [bar = bar](const RefType&, const Uri& uri, const OptFormFields& fields) -> PageWaiters {
      std::promise<Page> page;
      try {
        // An exception goes into the future instead of out of the callback, so the caller meets it
        // when it waits, as with a real asynchronous fetch.
        page.set_value(bar->answer(uri, fields));
      } catch (const std::exception&) {
        page.set_exception(std::current_exception());
      }
      return {Waiter<Page>(page.get_future().share()),
              Waiter<StatusCellPtr>::ready(std::make_shared<StatusCell>(std::nullopt))};
    };
    ref.processingRefStuff.fetchPageAsync = pageFetch;
    ref.processingRefStuff.requestPage = [pageFetch](const RefType& r, const Uri& uri, const OptFormFields& fields,
                                                     bool) { return pageFetch(r, uri, fields); };
    ref.otherRefStuff = OtherRefStuff{ConnectionType{Text(kCookie), "ua", Uri(), nullptr}, session};
    ref.stateAvailable = true;
    ref.globalRefStuff = std::make_shared<GlobalRefStuff>();
    setStatus(GameStatus{});
  }

  ~StateFixture() override { drain(); }

  // Both copies must move together: the cell answers getCachedStatus, while lastStatus is what the
  // database submitter draws on. A test that wants them to differ clears lastStatus afterwards.
  void setStatus(const GameStatus& s) {
    game = s;
    status->set(s.text());
    session->lastStatus.set(s.text());
  }

  // Taken from kCookie, not from the connection, so it keeps the original id after a test changes
  // the cookie.
  Text sessionId() const { return *getSessionId(Text(kCookie)); }

  // Replaces the loaded state whole (as a load would), keyed by the status.
  void loadSets(StateSets sets) {
    StateKey key{game.name, game.ascensions + 1, game.daysthisrun, sessionId()};
    session->loadedState.set(std::make_shared<const LoadedState>(LoadedState{key, std::move(sets)}));
  }

  StateSets loadedSets() const { return session->loadedState.get()->sets; }

  // Runs `body` on the character's state database after everything queued so far.
  template <class F>
  auto onStateDb(F body) {
    return runDbActionAndWait([&](DbAction a) { session->stateDbAction(ref, std::move(a)); }, std::move(body));
  }

  // The rows of a table, or nullopt when it does not exist.
  std::optional<StateMap> table(const Text& name) {
    return onStateDb([name](sqlite3* db) -> std::optional<StateMap> {
      if (dbQuery(db, "SELECT 1 FROM sqlite_master WHERE name = ?;", {name}).empty()) return std::nullopt;
      StateMap out;
      for (const DbRow& row : dbQuery(db, "SELECT name, value FROM \"" + name + "\";", {})) out[*row[0]] = *row[1];
      return out;
    });
  }

  void putRows(const Text& tableName, const StateMap& rows) {
    onStateDb([tableName, rows](sqlite3* db) {
      dbExecute(db,
                "CREATE TABLE IF NOT EXISTS \"" + tableName +
                    "\"(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));",
                {});
      for (const auto& [n, v] : rows)
        dbExecute(db, "INSERT OR REPLACE INTO \"" + tableName + "\" VALUES(?, ?);", {n, v});
    });
  }

  size_t postCount() {
    std::lock_guard lock(bar->mutex);
    return bar->posts.size();
  }

  void drain() {
    // An empty map means no database was opened, and submitting an action would open one just to
    // wait for it.
    if (stateDbMap->read().empty()) return;
    try {
      // The empty action finishes after those queued before it. Failures are swallowed because the
      // destructor calls this.
      onStateDb([](sqlite3*) {});
    } catch (const std::exception&) {
    }
  }

  // Declared first and so destroyed last, after the members that may hold database files in it.
  TempBaseDir base;
  DbMapBoxPtr stateDbMap = std::make_shared<DbMapBox>(DbMap{});
  SessionDataPtr session = std::make_shared<SessionDataType>();
  std::shared_ptr<Cell<Text>> status = std::make_shared<Cell<Text>>();
  std::shared_ptr<FakeActionBar> bar = std::make_shared<FakeActionBar>();
  GameStatus game;
  RefType ref;
};

}  // namespace quorvane::testing
