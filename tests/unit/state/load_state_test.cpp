/*
 * Exercises loadState against a real SQLite state database: when it reads, which tables it reads,
 * and what remains after a failure. The state key, made of character name, ascension, day and
 * session id, decides whether a load reads at all. Tests move that key through setStatus or the
 * connection's cookie, prepare tables with putRows, and then compare the returned sets, the
 * console output and the session's loadedState. Table names carry the same numbers as the key, so
 * a changed status also selects other tables.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "state/state_fixture.h"
#include "vyr/command.h"

namespace quorvane {
namespace {

using testing::GameStatus;

class LoadStateTest : public testing::StateFixture {
 protected:
  // Gives session_13_3_ followed by the session id for the default status, since the ascension in
  // progress is one more than the game's count.
  Text sessionTable() const {
    return "session_" + std::to_string(game.ascensions + 1) + "_" + std::to_string(game.daysthisrun) + "_" +
           sessionId();
  }

  // GoogleTest permits one stdout capture at a time, so the capture is ended on the failing path
  // too before the exception goes on; otherwise the next call would abort.
  StateSets loadCapturing(std::string& out) {
    ::testing::internal::CaptureStdout();
    try {
      StateSets sets = loadState(ref)->sets;
      out = ::testing::internal::GetCapturedStdout();
      return sets;
    } catch (const std::exception&) {
      out = ::testing::internal::GetCapturedStdout();
      throw;
    }
  }
};

// Whether the session's cache still held its instance: a cached key is
// served without a new set-up.
bool instanceStillCached(LuaInstanceCache& cache) {
  // Asking has a side effect: when the key is not cached, the call puts a new instance there, so a
  // second call directly after returns true.
  bool setUp = false;
  cache.withInstance(
      {"scripts/x.lua", "process"},
      [&]() -> ScriptResult<OwnedLuaState> {
        setUp = true;
        // A usable instance holds its message handler at index 1.
        OwnedLuaState L = newState();
        lua_pushcfunction(L.get(), [](lua_State*) { return 0; });
        return L;
      },
      [](LuaState) {});
  return !setUp;
}

TEST_F(LoadStateTest, ScriptInstancesAreDroppedOnlyByASuccessfulLoad) {
  LuaInstanceCache& cache = *session->luaInstances;
  std::string out;
  // Plants an instance, so that the first load has something to drop.
  instanceStillCached(cache);
  loadCapturing(out);
  EXPECT_FALSE(instanceStillCached(cache)) << "first load kept the instances";
  loadCapturing(out);
  EXPECT_TRUE(instanceStillCached(cache)) << "an unchanged key dropped the instances";
  GameStatus blocked = game;
  blocked.name = "Blocked";
  setStatus(blocked);
  // A directory at the database file's path makes opening the database fail.
  std::filesystem::create_directories(base.path() / "state/character-Blocked.state.sqlite3");
  EXPECT_ANY_THROW(loadCapturing(out));
  EXPECT_TRUE(instanceStillCached(cache)) << "a failed load dropped the instances";
}

TEST_F(LoadStateTest, StateKeyOfTheRequest) {
  EXPECT_EQ(stateKey(ref), (StateKey{"Tester", 13, 3, sessionId()}));
  ref.otherRefStuff->connection.cookie = std::nullopt;
  EXPECT_THROW(stateKey(ref), InternalError);
}

TEST_F(LoadStateTest, FirstLoadReadsTablesAndMakesTheSessionSet) {
  putRows("character", {{"run automation scripts", "no"}});
  putRows("ascension_13", {{"a", "1"}});
  // Belongs to the previous ascension and must not show up in the loaded sets.
  putRows("ascension_12", {{"old", "1"}});
  putRows("day_13_3", {{"d", "1"}});
  // This table has no character row, so the session set is made anew from the status, and script
  // value does not appear in it.
  putRows(sessionTable(), {{"script value", "1"}});
  std::string out;
  StateSets sets = loadCapturing(out);
  EXPECT_EQ(out, "loading state from DB...\nDB:Retrieving session data...\nDB:retrieved name=Tester\n");
  EXPECT_EQ(
      sets,
      (StateSets{.request = {},
                 .session = {{"character", "Tester"}, {"pwd", "formcheck"}, {"ascension number", "13"}, {"day", "3"}},
                 .character = {{"run automation scripts", "no"}},
                 .ascension = {{"a", "1"}},
                 .day = {{"d", "1"}}}));
  auto loaded = session->loadedState.get();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->key, (StateKey{"Tester", 13, 3, sessionId()}));
  EXPECT_EQ(loaded->sets, sets);
  // The made session set stays in memory only.
  EXPECT_EQ(table(sessionTable()), (StateMap{{"script value", "1"}}));
}

TEST_F(LoadStateTest, UnchangedKeyReadsNothing) {
  std::string out;
  loadCapturing(out);
  setState(ref, "request", "r", "1");
  // Goes to the table without passing through the loaded state, so the row would appear in
  // again.day if the second load read the database.
  putRows("day_13_3", {{"written behind its back", "1"}});
  StateSets again = loadCapturing(out);
  EXPECT_EQ(out, "");
  EXPECT_EQ(again.day, StateMap{});
  EXPECT_EQ(again.request, (StateMap{{"r", "1"}}));
}

TEST_F(LoadStateTest, ChangedKeyLoadsAgain) {
  std::string out;
  loadCapturing(out);
  setState(ref, "character", "c", "1");
  setState(ref, "request", "r", "1");
  putRows("day_13_4", {{"new day", "1"}});
  struct Change {
    const char* what;
    std::function<void(LoadStateTest&)> apply;
    StateMap day;
  };
  // The changes add up, because each starts from the game status the previous one left: 13-3
  // becomes 13-4, then 14-1, and the last keeps 14-1 under another session id. There is no table
  // day_14_1, which gives an empty day set.
  const Change changes[] = {
      {"day",
       [](LoadStateTest& t) {
         GameStatus s = t.game;
         s.daysthisrun = 4;
         t.setStatus(s);
       },
       {{"new day", "1"}}},
      {"ascension",
       [](LoadStateTest& t) {
         GameStatus s = t.game;
         s.ascensions = 13;
         s.daysthisrun = 1;
         t.setStatus(s);
       },
       {}},
      {"session", [](LoadStateTest& t) { t.ref.otherRefStuff->connection.cookie = "PHPSESSID=zzz9"; }, {}},
  };
  for (const Change& c : changes) {
    c.apply(*this);
    StateSets sets = loadCapturing(out);
    EXPECT_EQ(out.rfind("loading state from DB...\n", 0), 0u) << c.what << ": " << out;
    EXPECT_EQ(sets.day, c.day) << c.what;
    // The character set is read again from its table; writes queued before
    // the reload are seen by it.
    EXPECT_EQ(sets.character.at("c"), "1") << c.what;
    EXPECT_EQ(sets.request, StateMap{}) << c.what;
    EXPECT_EQ(session->loadedState.get()->key, stateKey(ref)) << c.what;
  }
}

TEST_F(LoadStateTest, SessionTableWithCharacterIsTakenAsIs) {
  // With a character row present, the rows of the session table are used without pwd, ascension
  // number or day being added.
  putRows(sessionTable(), {{"character", "Scripted"}, {"x", "1"}});
  std::string out;
  StateSets sets = loadCapturing(out);
  EXPECT_EQ(out, "loading state from DB...\n");
  EXPECT_EQ(sets.session, (StateMap{{"character", "Scripted"}, {"x", "1"}}));
}

TEST_F(LoadStateTest, FailuresLeaveTheLoadedStateAsItWas) {
  std::string out;
  loadCapturing(out);
  // Kept as a pointer: the comparison below demands the very same object, not just equal contents.
  auto before = session->loadedState.get();
  struct Failure {
    const char* what;
    std::function<void(LoadStateTest&)> arrange;
  };
  const Failure failures[] = {
      {"row of another shape",
       [](LoadStateTest& t) {
         GameStatus s = t.game;
         s.daysthisrun = 5;
         t.setStatus(s);
         t.onStateDb([](sqlite3* db) {
           dbExecute(db, "CREATE TABLE \"day_13_5\"(name TEXT, value TEXT);", {});
           // The NULL value can be stored because this table lacks the NOT NULL columns that
           // putRows declares.
           dbExecute(db, "INSERT INTO \"day_13_5\" VALUES('n', NULL);", {});
         });
       }},
      {"database that cannot be opened",
       [](LoadStateTest& t) {
         GameStatus s = t.game;
         s.name = "Blocked";
         t.setStatus(s);
         std::filesystem::create_directories(t.base.path() / "state/character-Blocked.state.sqlite3");
       }},
      {"no session id", [](LoadStateTest& t) { t.ref.otherRefStuff->connection.cookie = "nothing"; }},
      {"no status text for the submitter",
       [](LoadStateTest& t) {
         GameStatus s = t.game;
         s.daysthisrun = 6;
         t.setStatus(s);
         t.session->lastStatus.set(std::nullopt);
       }},
  };
  for (const Failure& f : failures) {
    f.arrange(*this);
    EXPECT_ANY_THROW(loadCapturing(out)) << f.what;
    EXPECT_EQ(session->loadedState.get(), before) << f.what;
    // Brings back the key of the first load, so that each failure starts from the same point.
    setStatus(GameStatus{});
    ref.otherRefStuff->connection.cookie = Text(kCookie);
  }
}

TEST_F(LoadStateTest, RowOfAnotherShapeFailsWithItsMessage) {
  onStateDb([](sqlite3* db) {
    dbExecute(db, "CREATE TABLE \"character\"(name TEXT, value TEXT);", {});
    dbExecute(db, "INSERT INTO \"character\" VALUES(NULL, 'v');", {});
  });
  std::string out;
  try {
    loadCapturing(out);
    ADD_FAILURE() << "no failure";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Error loading state from database");
  }
  EXPECT_EQ(session->loadedState.get(), nullptr);
}

}  // namespace
}  // namespace quorvane
