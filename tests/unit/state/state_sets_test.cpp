/*
 * Checks how state set names map to table names and how a change travels from the loaded in-memory
 * sets to the SQLite tables and the posted JSON copy. Fixture tests seed memory with loadSets and
 * tables with putRows, act through the state functions, then compare memory, table rows and the
 * post count separately. A change is visible in memory at once, while its SQL goes through a
 * worker, so an empty stateDbMap queue is the sign that an operation never reached the database.
 * The game status supplies the ascension and day parts of the names, and the tests share it
 * through the fixture.
 */
#include "state/state_sets.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "state/state_fixture.h"

namespace quorvane {
namespace {

using testing::GameStatus;

class StateSetsTest : public testing::StateFixture {};

// Turns the outcome of an action into text that can be compared. The "other: " prefix keeps a
// different exception type from passing as the expected InternalError, and "no failure" does the
// same for a normal return.
Text messageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const InternalError& e) {
    return e.message();
  } catch (const std::exception& e) {
    return Text("other: ") + e.what();
  }
  return "no failure";
}

TEST(StateTableNames, PerSetAndKey) {
  const Text id = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* set;
    std::int64_t ascension, day;
    std::optional<Text> session;
    const char* expected;
  };
  // Only the session set uses the session id: with ascension 105 and day 27, the day set gives
  // day_105_27 even when the id is nullopt.
  const Case cases[] = {
      {"character", 12, 3, id, "character"},
      {"ascension", 12, 3, id, "ascension_12"},
      {"day", 12, 3, id, "day_12_3"},
      {"session", 12, 3, id, "session_12_3_0123456789abcdef0123456789abcdef"},
      {"ascension", 1, 0, std::nullopt, "ascension_1"},
      {"day", 105, 27, std::nullopt, "day_105_27"},
  };
  for (const Case& c : cases) EXPECT_EQ(tableNameFor(c.set, c.ascension, c.day, c.session), c.expected) << c.set;
}

TEST(StateTableNames, RefusedSetsAndSessionIds) {
  struct Case {
    const char* set;
    std::optional<Text> session;
    Text message;
  };
  // The first three rows carry a valid id, so only the set name can be refused, and "Day" shows
  // that case matters. The 31 letters plus a double quote make 32 characters, so a length check
  // alone would let that id through; the 32 capital letters show the same for case.
  const Case cases[] = {
      {"request", Text(32, 'a'), "Invalid state table type: request"},
      {"Day", Text(32, 'a'), "Invalid state table type: Day"},
      {"", Text(32, 'a'), "Invalid state table type: "},
      {"session", std::nullopt, "No session id for the session state table"},
      {"session", Text(31, 'a'), "Invalid session id for the session state table: " + Text(31, 'a')},
      {"session", Text(31, 'a') + "\"", "Invalid session id for the session state table: " + Text(31, 'a') + "\""},
      {"session", Text(32, 'A'), "Invalid session id for the session state table: " + Text(32, 'A')},
  };
  for (const Case& c : cases) EXPECT_EQ(messageOf([&] { tableNameFor(c.set, 1, 1, c.session); }), c.message) << c.set;
}

TEST(StateTableNames, QuotedAsIdentifiers) {
  EXPECT_EQ(quotedTableName("day_12_3"), "\"day_12_3\"");
  // A double quote inside an SQL identifier is written twice, so a"b becomes "a""b" and cannot end
  // the name early.
  EXPECT_EQ(quotedTableName("a\"b"), "\"a\"\"b\"");
}

TEST_F(StateSetsTest, StateTableNameFollowsTheGameStatus) {
  EXPECT_EQ(stateTableName(ref, "character"), "character");
  EXPECT_EQ(stateTableName(ref, "ascension"), "ascension_13");
  EXPECT_EQ(stateTableName(ref, "day"), "day_13_3");
  EXPECT_EQ(stateTableName(ref, "session"), "session_13_3_" + sessionId());
  GameStatus next = game;
  next.daysthisrun = 4;
  // The name is worked out from the current status on each call, so moving daysthisrun from 3 to 4
  // switches from day_13_3 to day_13_4.
  setStatus(next);
  EXPECT_EQ(stateTableName(ref, "day"), "day_13_4");
  // Without a cookie there is no session id to build the name from, so the call must throw rather
  // than return a shortened name.
  ref.otherRefStuff->connection.cookie = std::nullopt;
  EXPECT_THROW(stateTableName(ref, "session"), InternalError);
}

TEST_F(StateSetsTest, SetAndUnsetPerStoredSet) {
  loadSets({});
  struct Case {
    const char* set;
    Text table;
    // A pointer to member lets the loop pick the matching map out of loadedSets() for each case.
    StateMap StateSets::*member;
  };
  const Case cases[] = {
      {"character", "character", &StateSets::character},
      {"ascension", "ascension_13", &StateSets::ascension},
      {"day", "day_13_3", &StateSets::day},
      {"session", "session_13_3_" + sessionId(), &StateSets::session},
  };
  for (const Case& c : cases) {
    setState(ref, c.set, "k", "v1");
    // Visible at once, before the worker has run the insert.
    EXPECT_EQ(getState(ref, c.set, "k"), "v1") << c.set;
    // A second write under the same name must replace the first, leaving one row with v2 in the
    // table.
    setState(ref, c.set, "k", "v2");
    setState(ref, c.set, "gone", "x");
    unsetState(ref, c.set, "gone");
    // Removing a name that was never set is accepted silently; a throw here would fail the test.
    unsetState(ref, c.set, "never there");
    EXPECT_EQ(getState(ref, c.set, "gone"), std::nullopt) << c.set;
    EXPECT_EQ(loadedSets().*c.member, (StateMap{{"k", "v2"}})) << c.set;
    std::optional<StateMap> rows = table(c.table);
    ASSERT_TRUE(rows) << c.table;
    // The stamp row lands in the character table alone, so it is dropped before comparing; for the
    // other three tables the erase finds nothing.
    rows->erase(kTurnsplayedStamp);
    EXPECT_EQ(*rows, (StateMap{{"k", "v2"}})) << c.table;
  }
  // Each set's change stayed in its own set.
  EXPECT_EQ(getState(ref, "request", "k"), std::nullopt);
}

TEST_F(StateSetsTest, ValuesNeedNoEscapingInSql) {
  loadSets({});
  // Mixes both quote kinds, a statement separator, a comment marker, a newline and a lone byte
  // that is not valid UTF-8. It serves as name and value, so both must come back byte for byte.
  const Text tricky = "it's \"quoted\"; DROP TABLE character; --\n\xe9";
  setState(ref, "day", tricky, tricky);
  EXPECT_EQ(table("day_13_3")->at(tricky), tricky);
  // The character table still exists, so the DROP TABLE inside the text was stored as data and not
  // run.
  EXPECT_TRUE(table("character"));
}

TEST_F(StateSetsTest, UnknownSetChangesNothing) {
  loadSets({.day = {{"a", "1"}}});
  for (const char* set : {"Day", "days", ""}) {
    EXPECT_EQ(messageOf([&] { getState(ref, set, "a"); }), Text("Invalid state table type: ") + set);
    EXPECT_EQ(messageOf([&] { setState(ref, set, "a", "2"); }), Text("Invalid state table type: ") + set);
    EXPECT_EQ(messageOf([&] { unsetState(ref, set, "a"); }), Text("Invalid state table type: ") + set);
  }
  EXPECT_EQ(loadedSets().day, (StateMap{{"a", "1"}}));
  // The set name is refused before anything is queued, which covers the turnsplayed stamp as well
  // as the change itself.
  EXPECT_TRUE(stateDbMap->read().empty()) << "a statement was queued";
}

TEST_F(StateSetsTest, RequestSetLivesInMemoryOnly) {
  loadSets({});
  setState(ref, "request", "r", "1");
  EXPECT_EQ(getState(ref, "request", "r"), "1");
  unsetState(ref, "request", "r");
  EXPECT_EQ(getState(ref, "request", "r"), std::nullopt);
  EXPECT_TRUE(stateDbMap->read().empty()) << "the request set reached the database";
  EXPECT_EQ(postCount(), 0u);
}

TEST_F(StateSetsTest, StateUnavailableFailsEveryOperation) {
  loadSets({.character = {{"a", "1"}}});
  // The flag is tested ahead of the lookup, so even reading "a", which is loaded, throws.
  ref.stateAvailable = false;
  const Text expected = "Invalid state while trying to read";
  EXPECT_EQ(messageOf([&] { getState(ref, "character", "a"); }), expected);
  EXPECT_EQ(messageOf([&] { setState(ref, "character", "a", "2"); }), expected);
  EXPECT_EQ(messageOf([&] { unsetState(ref, "character", "a"); }), expected);
  EXPECT_EQ(messageOf([&] { uglyhack_resetFightState(ref); }), expected);
  EXPECT_EQ(messageOf([&] { storeLoadedSettings(ref); }), expected);
  // getState would throw here, so the set is read straight from the session to show that the
  // refused calls left it alone.
  EXPECT_EQ(session->loadedState.get()->sets.character, (StateMap{{"a", "1"}}));
  EXPECT_TRUE(stateDbMap->read().empty());
}

TEST_F(StateSetsTest, WhichChangesStoreTheJsonCopy) {
  struct Case {
    const char* set;
    const char* name;
    bool stores;
  };
  // In the day set, only names that start with the whole prefix "fight." skip the post: "fightx"
  // lacks the dot and "xfight." has the text in the wrong place.
  const Case cases[] = {
      {"character", "c", true}, {"ascension", "a", true}, {"day", "d", true},      {"day", "fight.x", false},
      {"day", "fightx", true},  {"day", "xfight.", true}, {"session", "s", false},
  };
  for (const Case& c : cases) {
    loadSets({});
    // Forgetting the last stored copy before each change keeps an earlier store from influencing
    // the count, so the set and name alone decide.
    session->lastStoredState.set(std::nullopt);
    size_t before = postCount();
    setState(ref, c.set, c.name, "v");
    EXPECT_EQ(postCount() - before, c.stores ? 1u : 0u) << c.set << " " << c.name;
    before = postCount();
    session->lastStoredState.set(std::nullopt);
    unsetState(ref, c.set, c.name);
    EXPECT_EQ(postCount() - before, c.stores ? 1u : 0u) << "unset " << c.set << " " << c.name;
  }
}

TEST_F(StateSetsTest, EveryChangeWritesTheTurnsplayedStampToTheTableOnly) {
  // The loaded stamp differs from the one the status gives, so the table's value and the one in
  // memory can be told apart at the end.
  loadSets({.character = {{kTurnsplayedStamp, "1000"}}});
  for (const char* set : {"session", "day", "character"}) {
    GameStatus s = game;
    s.turnsplayed += 1;
    setStatus(s);
    setState(ref, set, "x", "1");
    EXPECT_EQ(table("character")->at(kTurnsplayedStamp), std::to_string(s.turnsplayed)) << set;
  }
  // The loaded set keeps the stamp it was loaded with.
  EXPECT_EQ(getState(ref, "character", kTurnsplayedStamp), "1000");
}

TEST_F(StateSetsTest, StampIsWrittenEvenWhenStoringTheCopyFails) {
  loadSets({});
  // The failing fetch makes setState throw, yet the change is already in memory and still reaches
  // its table along with the stamp. A caller that sees this exception must not assume the change
  // was undone.
  bar->failFetches = true;
  EXPECT_THROW(setState(ref, "ascension", "a", "1"), NotLoggedInException);
  EXPECT_EQ(getState(ref, "ascension", "a"), "1");
  EXPECT_EQ(table("ascension_13"), (StateMap{{"a", "1"}}));
  EXPECT_EQ(table("character"), (StateMap{{kTurnsplayedStamp, "1234"}}));
  EXPECT_EQ(session->lastStoredState.get(), std::nullopt);
  // The next change tries to store again.
  bar->failFetches = false;
  setState(ref, "ascension", "b", "2");
  // The failed attempt is not counted, so this one post comes from the second change.
  EXPECT_EQ(postCount(), 1u);
}

TEST_F(StateSetsTest, FightResetRemovesOnlyFightValues) {
  // The same values go into the table and into memory because the reset has to clear both.
  // "fightc" has no dot after the prefix and must survive.
  putRows("day_13_3", {{"fight.a", "1"}, {"fight.b", "2"}, {"fightc", "3"}, {"plain", "4"}});
  loadSets({.day = {{"fight.a", "1"}, {"fight.b", "2"}, {"fightc", "3"}, {"plain", "4"}}});
  uglyhack_resetFightState(ref);
  StateMap left{{"fightc", "3"}, {"plain", "4"}};
  EXPECT_EQ(loadedSets().day, left);
  EXPECT_EQ(table("day_13_3"), left);
  // The reset counts as a change and writes the stamp, although it posts nothing, just like a
  // single "fight." change.
  EXPECT_EQ(table("character"), (StateMap{{kTurnsplayedStamp, "1234"}}));
  EXPECT_EQ(postCount(), 0u);
}

TEST_F(StateSetsTest, FightResetWithoutFightValuesDoesNothing) {
  loadSets({.day = {{"plain", "4"}}});
  uglyhack_resetFightState(ref);
  EXPECT_EQ(loadedSets().day, (StateMap{{"plain", "4"}}));
  EXPECT_TRUE(stateDbMap->read().empty()) << "a statement or stamp was queued";
}

TEST_F(StateSetsTest, StoreLoadedSettingsRewritesTheThreeTablesExactly) {
  Text sessionTable = "session_13_3_" + sessionId();
  putRows("character", {{kTurnsplayedStamp, "99"}, {"old", "x"}});
  putRows("ascension_13", {{"old", "x"}});
  putRows("day_13_3", {{"fight.f", "1"}});
  putRows("ascension_12", {{"past", "kept"}});
  putRows(sessionTable, {{"s", "kept"}});
  // The loaded request and session values are there to be ignored: neither may show up in a table
  // after the rewrite.
  loadSets({.request = {{"r", "1"}},
            .session = {{"other", "1"}},
            .character = {{"c", "1"}, {"c2", "2"}},
            .ascension = {},
            .day = {{"d", "1"}}});
  ::testing::internal::CaptureStdout();
  storeLoadedSettings(ref);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "storing loaded settings.\n");
  // The rewrite writes just what is loaded. The old stamp of 99 is not in the loaded set, so it
  // disappears and no new one is added.
  EXPECT_EQ(table("character"), (StateMap{{"c", "1"}, {"c2", "2"}}));
  // An empty loaded set empties its table but keeps it: the result is an empty map, not the
  // nullopt of an absent table.
  EXPECT_EQ(table("ascension_13"), StateMap{});
  EXPECT_EQ(table("day_13_3"), (StateMap{{"d", "1"}}));
  EXPECT_EQ(table("ascension_12"), (StateMap{{"past", "kept"}}));
  EXPECT_EQ(table(sessionTable), (StateMap{{"s", "kept"}}));
}

TEST_F(StateSetsTest, StoreLoadedSettingsRollsBackAndReportsAFailure) {
  putRows("character", {{"old", "x"}});
  // A day table whose extra column refuses the inserts makes the rewrite
  // fail after the character table was already emptied inside it.
  onStateDb([](sqlite3* db) {
    dbExecute(db,
              "CREATE TABLE \"day_13_3\"(name TEXT NOT NULL, value TEXT NOT NULL, extra TEXT NOT NULL, "
              "PRIMARY KEY(name));",
              {});
  });
  loadSets({.character = {{"new", "1"}}, .day = {{"d", "1"}}});
  ::testing::internal::CaptureStdout();
  EXPECT_ANY_THROW(storeLoadedSettings(ref));
  std::string out = ::testing::internal::GetCapturedStdout();
  // The message is printed only once the rewrite has succeeded, so a failure must leave it out of
  // the output.
  EXPECT_EQ(out.find("storing loaded settings."), std::string::npos) << out;
  EXPECT_EQ(table("character"), (StateMap{{"old", "x"}}));
  // The worker's connection is not left inside the transaction.
  EXPECT_TRUE(onStateDb([](sqlite3* db) { return sqlite3_get_autocommit(db) != 0; }));
  // An ordinary change afterwards shows that the worker still runs statements and that they
  // persist after the rollback.
  setState(ref, "session", "s", "1");
  EXPECT_EQ(table("session_13_3_" + sessionId()), (StateMap{{"s", "1"}}));
  EXPECT_EQ(table("character"), (StateMap{{"old", "x"}, {kTurnsplayedStamp, "1234"}}));
}

// A class of its own gives the threaded test a separate suite name, so a test filter can select it
// alone.
class StateSetsConcurrency : public testing::StateFixture {};

TEST_F(StateSetsConcurrency, ConcurrentWritersLoseNoChange) {
  loadSets({});
  constexpr int kPerThread = 40;
  auto writer = [this](char tag) {
    // The tag keeps the threads' names apart: a0 to a39 and b0 to b39 make 80 distinct entries, so
    // one lost update lowers the size. Session changes post nothing, which leaves only memory and
    // the database under contention.
    for (int i = 0; i < kPerThread; ++i) setState(ref, "session", tag + std::to_string(i), "v");
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  EXPECT_EQ(loadedSets().session.size(), 2u * kPerThread);
  std::optional<StateMap> rows = table("session_13_3_" + sessionId());
  ASSERT_TRUE(rows);
  // The stamp goes to the character table, so the session table must hold exactly the 80 written
  // rows.
  EXPECT_EQ(rows->size(), 2u * kPerThread);
}

}  // namespace
}  // namespace quorvane
