// The player lookup and the character pane over a fake session whose
// callbacks answer from the test.
#include "vyr/info.h"

#include <gtest/gtest.h>

#include "offline_ref.h"

namespace quorvane {
namespace {

// Checks the player id lookup and the character pane fetch against canned pages. A FakeGame is
// shared between a test and the requestPage callback that fakeRef installs: a request adds its URI
// text to requested, then page makes the body, and finalUri, when set, is reported as the URI the
// answer came from. A test sets page before its first request, since the callback calls it
// unconditionally, and may change finalUri between requests to play a redirect to the login page.
struct FakeGame {
  std::vector<Text> requested;  // URI texts
  std::function<Text(const Uri&)> page;
  Uri finalUri;  // empty: the requested URI itself
};

RefType fakeRef(const std::shared_ptr<FakeGame>& game, const Text& status) {
  RefType ref = testing_support::offlineGameRef([status] { return status; });
  // The lambda holds its own shared pointer, so the game lives as long as the callback does.
  ref.processingRefStuff.requestPage = [game](const RefType&, const Uri& uri, const OptFormFields& fields,
                                              bool newStatus) -> PageWaiters {
    EXPECT_FALSE(fields.has_value());
    EXPECT_FALSE(newStatus) << "lookups start no status prefetch";
    game->requested.push_back(uri.text());
    Uri final = game->finalUri == Uri() ? uri : game->finalUri;
    return {Waiter<Page>::ready({game->page(uri), final}), Waiter<StatusCellPtr>::ready(nullptr)};
  };
  return ref;
}

const Text kStatus = R"({"status":{"name":"Me","turnsplayed":1,"ascensions":0,"daysthisrun":1,"pwd":"c0ffee"}})";
Text link(const Text& id) { return "<a target=mainpane href=\"showplayer.php?who=" + id + "\">"; }

TEST(PlayerId, ReadsTheOneLinkOfTheWhoisAnswer) {
  struct Case {
    const char* what;
    Text page;
    std::optional<std::int64_t> id;
  };
  // A link counts in the quoted target=mainpane form: in the 7 case the second anchor has no
  // target, so one match remains. Repeats count too, so the same id twice gives no id.
  const std::vector<Case> cases = {
      {"one link", "<b>Bob</b> (#" + link("1234") + "1234</a>)", 1234},
      {"one link among other text", "x\n" + link("7") + "\n<a href=\"showplayer.php?who=8\">y</a>", 7},
      {"two links", link("1") + " and " + link("2"), std::nullopt},
      {"the same link twice", link("3") + link("3"), std::nullopt},
      {"no link", "<font color=green>Unknown player</font>", std::nullopt},
      {"an id without digits", link(""), std::nullopt},
      {"an unquoted attribute", "<a target=mainpane href=showplayer.php?who=5>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(playerIdFromWhois(c.page), c.id) << c.what;
}

TEST(PlayerId, SendsWhoisFormEncodedWithThePwd) {
  auto game = std::make_shared<FakeGame>();
  game->page = [](const Uri&) { return link("99"); };
  RefType ref = fakeRef(game, kStatus);
  EXPECT_EQ(getPlayerId("Sir Bob & Co", ref), 99);
  ASSERT_EQ(game->requested.size(), 1u);
  // The & of the name becomes %26, so it cannot begin another query field.
  EXPECT_EQ(game->requested[0], "/submitnewchat.php?pwd=c0ffee&graf=%2Fwhois+Sir+Bob+%26+Co");
}

TEST(PlayerId, Failures) {
  auto game = std::make_shared<FakeGame>();
  game->page = [](const Uri&) { return link("99"); };
  game->finalUri = mkUri("http://game.test/login.php");
  EXPECT_THROW(getPlayerId("Bob", fakeRef(game, kStatus)), NotLoggedInException);
  EXPECT_THROW(getCharpane(fakeRef(game, kStatus)), NotLoggedInException);
  // Back to the requested URI, so the next failure comes from the missing pwd and not from the
  // login page.
  game->finalUri = Uri();
  EXPECT_THROW(getPlayerId("Bob", fakeRef(game, R"({"status":{}})")), InternalError) << "no pwd in the status";
}

TEST(PlayerId, CharpaneIsThePageText) {
  auto game = std::make_shared<FakeGame>();
  game->page = [](const Uri&) { return Text("<html>pane</html>"); };
  EXPECT_EQ(getCharpane(fakeRef(game, kStatus)), "<html>pane</html>");
  EXPECT_EQ(game->requested, std::vector<Text>{"/charpane.php"});
}

}  // namespace
}  // namespace quorvane
