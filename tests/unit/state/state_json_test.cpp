/*
 * Checks the copy of the state that is kept in the game's action bar storage, under the member
 * quorvane state. makeStateJSON prints the character, ascension and day sets with a turn count,
 * storeStateJSON merges that copy into the fetched storage and posts the whole, and fetchStateJSON
 * and loadStateJSON take a copy back. Turns, name, ascension and day decide which sets are taken.
 * Where local and server sets hold different values, the result shows which side each set came
 * from.
 */
#include "state/state_json.h"

#include <gtest/gtest.h>

#include "state/state_fixture.h"

namespace quorvane {
namespace {

using testing::GameStatus;

const char* const kFetchUrl =
    "/actionbar.php?action=fetch&for=quorvane+3.0-release-candidate-2-beta+by+Orvelt&format=json";

// Builds a copy as the server would hold it. All leaves are texts, including the turn count, and
// each state is a printed map inside a JSON string. The default values say server where the sets
// in local say local.
Json copyOf(const Text& name, const Text& ascension, const Text& ascensionDay, const Text& turns,
            const Text& characterState = "fromList [(\"c\",\"server\")]",
            const Text& ascensionState = "fromList [(\"a\",\"server\")]",
            const Text& dayState = "fromList [(\"d\",\"server\")]") {
  return Json{{"character", {{"name", name}, {"state", characterState}}},
              {"ascension", {{"ascension", ascension}, {"state", ascensionState}}},
              {"day", {{"ascension-day", ascensionDay}, {"state", dayState}}},
              {"timestamp", {{"turnsplayed", turns}}}};
}

class StateJsonTest : public testing::StateFixture {
 protected:
  // Day values whose name starts with fight. stay out of copies and vanish when a copy's day set
  // is taken, which fight.f makes visible.
  const StateSets local{.request = {{"r", "1"}},
                        .session = {{"character", "Tester"}},
                        .character = {{"c", "local"}},
                        .ascension = {{"a", "local"}},
                        .day = {{"d", "local"}, {"fight.f", "1"}}};

  void setStorage(const Json& storage) { bar->storage = storage.dump(); }

  Text loadCapturing(const Json& copy, std::string& out) {
    ::testing::internal::CaptureStdout();
    try {
      Text result = loadStateJSON(ref, copy);
      out = ::testing::internal::GetCapturedStdout();
      return result;
    } catch (const std::exception&) {
      out = ::testing::internal::GetCapturedStdout();
      throw;
    }
  }
};

TEST_F(StateJsonTest, CopyHoldsTheThreeSetsInOrderWithoutFightValues) {
  loadSets({.session = {{"s", "1"}},
            .character = {{"run automation scripts", "no"}},
            .ascension = {{"a", "1"}},
            .day = {{"d", "\"q\""}, {"fight.x", "2"}}});
  // The ascension is 12 + 1 = 13, and the day is written with it as 13-3. The value "q" is escaped
  // twice, first by the map's printed form and then by JSON. Session values and fight.x are
  // absent.
  EXPECT_EQ(makeStateJSON(ref).dump(),
            R"({"character":{"name":"Tester","state":"fromList [(\"run automation scripts\",\"no\")]"},)"
            R"("ascension":{"ascension":"13","state":"fromList [(\"a\",\"1\")]"},)"
            R"("day":{"ascension-day":"13-3","state":"fromList [(\"d\",\"\\\"q\\\"\")]"},)"
            R"("timestamp":{"turnsplayed":"1234"}})");
}

TEST_F(StateJsonTest, StoreKeepsTheGamesMembersInOrderAndPutsTheCopyLast) {
  loadSets(local);
  // The earlier copy stands in the middle: it has to be removed there and the new one added at the
  // end, while b stays ahead of a in the nested object.
  bar->storage = R"({"zeta":1,"quorvane state":{"old":{}},"alpha":[1,{"b":2,"a":1}]})";
  ::testing::internal::CaptureStdout();
  storeStateJSON(ref);
  std::string out = ::testing::internal::GetCapturedStdout();

  Text expectedBar = R"({"zeta":1,"alpha":[1,{"b":2,"a":1}],"quorvane state":)" + makeStateJSON(ref).dump() + "}";
  ASSERT_EQ(bar->posts.size(), 1u);
  EXPECT_EQ(bar->posts[0], (FormFields{{"action", "set"},
                                       {"for", "quorvane 3.0-release-candidate-2-beta by Orvelt"},
                                       {"format", "json"},
                                       {"bar", expectedBar}}));
  EXPECT_EQ(bar->fetchedUrls, std::vector<Text>{kFetchUrl});
  EXPECT_EQ(out, "stored settings on server (" + std::to_string(expectedBar.size()) + " bytes.)\n");
}

// Other tools of the game write the storage too, not always as UTF-8: its
// members go back with the bytes they came with, escapes and number forms
// included, only the blanks between tokens dropped; the copy still reads.
TEST_F(StateJsonTest, StorageBytesPassThroughUnchanged) {
  loadSets(local);
  // The blanks and the line feed of the storage are gone here, but the lone byte e9, which is not
  // valid UTF-8, the escaped character and the form 1.50 remain.
  const Text theirs = "\"pages\":[\"caf\xe9\",\"caf\xc3\xa9\",\"caf\\u00e9\"],\"n\":1.50,\"whichpage\":\"0\"";
  bar->storage = "{\"pages\": [\"caf\xe9\", \"caf\xc3\xa9\",\n \"caf\\u00e9\"], \"n\":1.50,\"whichpage\":\"0\"}";
  ::testing::internal::CaptureStdout();
  EXPECT_NO_THROW(storeStateJSON(ref));
  std::string out = ::testing::internal::GetCapturedStdout();

  Text expectedBar = "{" + theirs + ",\"quorvane state\":" + makeStateJSON(ref).dump() + "}";
  ASSERT_EQ(bar->posts.size(), 1u);
  EXPECT_EQ(bar->posts[0].back(), (std::pair<Text, Text>{"bar", expectedBar}));
  EXPECT_EQ(out, "stored settings on server (" + std::to_string(expectedBar.size()) + " bytes.)\n");

  loadSets(local);
  EXPECT_EQ(fetchStateJSON(ref), R"(["account","skills","ascension flags","day flags"])");
}

TEST_F(StateJsonTest, StoreIsSkippedWhileTheSetsAreUnchanged) {
  loadSets(local);
  storeStateJSON(ref);
  storeStateJSON(ref);
  setState(ref, "character", "c", "local");  // the value it already has
  GameStatus later = game;
  later.turnsplayed += 50;  // turns alone never store
  setStatus(later);
  storeStateJSON(ref);
  // setState itself stores after a change that alters the copy, as the second post below shows
  // without a call of storeStateJSON. Fight and session values are not part of the copy, so these
  // two post nothing.
  setState(ref, "day", "fight.g", "1");
  setState(ref, "session", "s", "1");
  EXPECT_EQ(postCount(), 1u);
  setState(ref, "day", "d", "changed");
  EXPECT_EQ(postCount(), 2u);
}

TEST_F(StateJsonTest, StorageThatIsNotAnObjectFailsTheStore) {
  loadSets(local);
  for (const char* page : {"[1,2]", "<html>error</html>", "\"text\"", ""}) {
    bar->storage = page;
    EXPECT_ANY_THROW(storeStateJSON(ref)) << page;
    EXPECT_ANY_THROW(fetchStateJSON(ref)) << page;
  }
  EXPECT_EQ(postCount(), 0u);
  // A failed store must leave no record of the sets as stored.
  EXPECT_EQ(session->lastStoredState.get(), std::nullopt);
}

TEST_F(StateJsonTest, FetchWithoutACopyTakesNothing) {
  loadSets(local);
  bar->storage = R"({"other":"x"})";
  EXPECT_EQ(fetchStateJSON(ref), std::nullopt);
  EXPECT_EQ(loadedSets(), local);
  // Looking into the map shows that no database was opened; calling table here would open one
  // itself.
  EXPECT_TRUE(stateDbMap->read().empty()) << "tables were rewritten";
}

TEST_F(StateJsonTest, OldCopyIsNotTakenButTablesAreRewritten) {
  StateSets withStamp = local;
  // 1240 is above the copy's 1234, so the local sets are further along in turns and stay.
  withStamp.character[kTurnsplayedStamp] = "1240";
  loadSets(withStamp);
  // The row must be gone afterwards, which proves that the table is replaced and not merged. This
  // also opens the database before the capture begins, so its console lines stay out of the
  // compared text.
  putRows("character", {{"stale", "x"}});
  setStorage({{"quorvane state", copyOf("Tester", "13", "13-3", "1234")}});
  ::testing::internal::CaptureStdout();
  std::optional<Text> result = fetchStateJSON(ref);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, R"(["Nothing"])");
  EXPECT_EQ(out, "server settings are old (1234,Just \"1240\")\nstoring loaded settings.\n");
  EXPECT_EQ(loadedSets(), withStamp);
  EXPECT_EQ(table("character"), withStamp.character);
  EXPECT_EQ(table("day_13_3"), withStamp.day);
}

TEST_F(StateJsonTest, RecentCopiesAreTaken) {
  struct Case {
    std::optional<Text> stamp;
    const char* turns;
    const char* line;
  };
  // An equal or lower stamp leaves the copy recent, and junk is treated like no stamp, so even 5
  // turns are enough there.
  const Case cases[] = {
      {std::nullopt, "1234", "server settings are recent (1234,Nothing)\n"},
      {Text("1234"), "1234", "server settings are recent (1234,Just \"1234\")\n"},
      {Text("1000"), "1234", "server settings are recent (1234,Just \"1000\")\n"},
      {Text("junk"), "5", "server settings are recent (5,Just \"junk\")\n"},
  };
  for (const Case& c : cases) {
    StateSets sets = local;
    if (c.stamp) sets.character[kTurnsplayedStamp] = *c.stamp;
    loadSets(sets);
    std::string out;
    Text result = loadCapturing(copyOf("Tester", "13", "13-3", c.turns), out);
    EXPECT_EQ(result, R"(["account","skills","ascension flags","day flags"])") << c.turns;
    // Only the start is compared, since the first round opens the database, which can add console
    // lines of its own.
    EXPECT_EQ(out.rfind(c.line, 0), 0u) << out;
    // The set is replaced whole, so the local stamp disappears with it.
    EXPECT_EQ(loadedSets().character, (StateMap{{"c", "server"}}));
  }
}

TEST_F(StateJsonTest, SetsAreTakenInCascade) {
  struct Case {
    const char* why;
    Json copy;
    const char* result;
    bool character, ascension, day;
    const char* lines;
  };
  // Each step prints its line before it compares, so loading character state appears even when the
  // name does not match. A mismatch ends the cascade: ascension 12 against 13 prints the ascension
  // line, takes only the character set and never reaches the day.
  const char* const head = "server settings are recent (1234,Nothing)\nloading character state\n";
  // An ascension that cannot be read as a number, such as 13x, counts as a mismatch here, whereas
  // unreadable turns make the load fail.
  const Case cases[] = {
      {"other character", copyOf("Someone", "13", "13-3", "1234"), R"(["Nothing"])", false, false, false, ""},
      {"earlier ascension", copyOf("Tester", "12", "13-3", "1234"), R"(["account","skills"])", true, false, false,
       "loading ascension state\n"},
      {"ascension as unreadable text", copyOf("Tester", "13x", "13-3", "1234"), R"(["account","skills"])", true, false,
       false, "loading ascension state\n"},
      {"other day", copyOf("Tester", "13", "13-2", "1234"), R"(["account","skills","ascension flags"])", true, true,
       false, "loading ascension state\nloading day state\n"},
      {"same day", copyOf("Tester", "13", "13-3", "1234"), R"(["account","skills","ascension flags","day flags"])",
       true, true, true, "loading ascension state\nloading day state\n"},
  };
  onStateDb([](sqlite3*) {});  // opened before its console line could interfere
  for (const Case& c : cases) {
    loadSets(local);
    std::string out;
    EXPECT_EQ(loadCapturing(c.copy, out), c.result) << c.why;
    EXPECT_EQ(out, Text(head) + c.lines + "storing loaded settings.\n") << c.why;
    StateSets now = loadedSets();
    EXPECT_EQ(now.character, (c.character ? StateMap{{"c", "server"}} : local.character)) << c.why;
    EXPECT_EQ(now.ascension, (c.ascension ? StateMap{{"a", "server"}} : local.ascension)) << c.why;
    // Taking the day drops the local fight values too.
    EXPECT_EQ(now.day, (c.day ? StateMap{{"d", "server"}} : local.day)) << c.why;
    EXPECT_EQ(now.request, local.request) << c.why;
    EXPECT_EQ(now.session, local.session) << c.why;
    EXPECT_EQ(table("character"), now.character) << c.why;
    EXPECT_EQ(table("ascension_13"), now.ascension) << c.why;
    EXPECT_EQ(table("day_13_3"), now.day) << c.why;
  }
}

TEST_F(StateJsonTest, CopyWithoutTimestampTakesNothingAndRewritesTables) {
  loadSets(local);
  Json copy = copyOf("Tester", "13", "13-3", "1234");
  // Without the whole timestamp member the copy is passed over; a timestamp that lacks only
  // turnsplayed is an error instead, as the next test shows.
  copy.erase("timestamp");
  onStateDb([](sqlite3*) {});
  std::string out;
  EXPECT_EQ(loadCapturing(copy, out), R"(["Nothing"])");
  EXPECT_EQ(out, "no turnsplayed timestamp for server settings\nstoring loaded settings.\n");
  EXPECT_EQ(loadedSets(), local);
  EXPECT_EQ(table("day_13_3"), local.day);
}

TEST_F(StateJsonTest, CopiesOfAnotherShapeFailAndChangeNothing) {
  Json good = copyOf("Tester", "13", "13-3", "1234");
  auto with = [&](const char* part, const char* member, Json value) {
    Json copy = good;
    copy[part][member] = std::move(value);
    return copy;
  };
  Json memberNotObject = good;
  memberNotObject["day"] = "13-3";
  Json noTurns = good;
  noTurns["timestamp"].erase("turnsplayed");
  Json noState = good;
  noState["ascension"].erase("state");
  const std::pair<const char*, Json> cases[] = {
      {"not an object", Json::array({1})},
      {"number leaf", with("timestamp", "turnsplayed", 1234)},
      {"member not an object", memberNotObject},
      {"unreadable turns", with("timestamp", "turnsplayed", "12a")},
      {"turns with a blank", with("timestamp", "turnsplayed", "1234 ")},
      {"missing turns", noTurns},
      {"character state not a map", with("character", "state", "garbage")},
      {"day state not a map", with("day", "state", "fromList [(\"d\",1)]")},
      {"missing ascension state", noState},
  };
  for (const auto& [why, copy] : cases) {
    loadSets(local);
    std::string out;
    EXPECT_ANY_THROW(loadCapturing(copy, out)) << why;
    // Even the bad day state, the last set in the cascade, leaves the character set local, so no
    // set may be replaced before all the states are parsed.
    EXPECT_EQ(loadedSets(), local) << why;
    EXPECT_TRUE(stateDbMap->read().empty()) << why << ": tables were rewritten";
  }
}

TEST_F(StateJsonTest, StoredCopyComesBackAtTheNextLogin) {
  // The quote, the line feed and the byte e9 have to survive two layers, the printed map and the
  // JSON around it.
  StateSets stored{.character = {{"run automation scripts", "no"}, {"weird \"name\"\n", "\xe9"}},
                   .ascension = {{"a", "1"}},
                   .day = {{"d", "1"}, {"fight.f", "2"}}};
  loadSets(stored);
  storeStateJSON(ref);
  // Stands for a login with other local values; without a turn stamp they do not outrank the
  // stored copy.
  loadSets(local);
  EXPECT_EQ(fetchStateJSON(ref), R"(["account","skills","ascension flags","day flags"])");
  StateSets now = loadedSets();
  EXPECT_EQ(now.character, stored.character);
  EXPECT_EQ(now.ascension, stored.ascension);
  EXPECT_EQ(now.day, (StateMap{{"d", "1"}}));
}

TEST_F(StateJsonTest, StateUnavailableFetchesNothing) {
  loadSets(local);
  ref.stateAvailable = false;
  EXPECT_THROW(storeStateJSON(ref), InternalError);
  EXPECT_THROW(fetchStateJSON(ref), InternalError);
  EXPECT_THROW(makeStateJSON(ref), InternalError);
  // The check for an available state comes before the request, so no page is asked for.
  EXPECT_TRUE(bar->fetchedUrls.empty());
}

}  // namespace
}  // namespace quorvane
