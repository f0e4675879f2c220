// The game API client over a fake session whose callbacks answer from the
// test: status decoding field by field, inventory pairs, and the API fetches.
#include "vyr/api.h"

#include <gtest/gtest.h>

#include "offline_ref.h"

#include <chrono>
#include <mutex>

namespace quorvane {
namespace {

const Text kStatusUrl =
    "/api.php?what=status,inventory&for=quorvane+3.0-release-candidate-2-beta+by+Orvelt&format=json";

// What the fake game saw and how it answers a request.
struct FakeGame {
  // Held by requestPage while it appends to requests. The tests set answer and status directly,
  // between calls.
  std::mutex mutex;
  std::vector<std::pair<Text, bool>> requests;  // (URI text, newStatus)
  std::function<Page(const Uri&)> answer;
  Text status;
};

// Both callbacks share ownership of game and look at it when called, so a test can change status
// or answer after building the ref and the next call sees it.
RefType fakeRef(const std::shared_ptr<FakeGame>& game) {
  RefType ref = testing_support::offlineGameRef([game] { return game->status; });
  ref.processingRefStuff.requestPage = [game](const RefType&, const Uri& uri, const OptFormFields& fields,
                                              bool newStatus) -> PageWaiters {
    // The API calls under test must send no form fields; all their parameters are in the URI.
    EXPECT_FALSE(fields.has_value());
    {
      std::lock_guard lock(game->mutex);
      game->requests.emplace_back(uri.text(), newStatus);
    }
    // The answer is copied when the request is made, so replacing game->answer later does not
    // change a page still to be waited for. The lazy waiter runs that copy on the wait, while the
    // request itself is recorded at once.
    auto answer = game->answer;
    return {Waiter<Page>::lazy([answer, uri] { return answer(uri); }), Waiter<StatusCellPtr>::ready(nullptr)};
  };
  return ref;
}

// A field as the table shows it: "=" + value, or "!" + the failure's text.
template <class F>
Text shown(F&& read) {
  // The read happens inside the try, so a throwing field becomes a table entry instead of ending
  // the test. The decltype only picks the branch by type and does not call read.
  try {
    if constexpr (std::is_same_v<std::decay_t<decltype(read())>, Text>)
      return "=" + read();
    else
      return "=" + std::to_string(read());
  } catch (const std::exception& e) {
    return Text("!") + e.what();
  }
}

std::vector<Text> shownFields(const ApiInfo& info) {
  // Each accessor is wrapped in its own lambda, so one failing field leaves the others readable.
  // The order must match Case::fields.
  return {shown([&] { return info.name(); }), shown([&] { return info.turnsplayed(); }),
          shown([&] { return info.ascension(); }), shown([&] { return info.daysthisrun(); }),
          shown([&] { return info.pwd(); })};
}

Text statusWith(const Text& members) { return R"({"status":{)" + members + R"(},"inventory":{}})"; }

const Text kGood = R"("name":"Bob","turnsplayed":1234,"ascensions":0,"daysthisrun":3,"pwd":"f00d")";
// The quotes come from InternalError's displayed form. The key is the JSON member's name, hence
// "ascensions" although the accessor is ascension().
Text badNumber(const Text& key) { return "!InternalError \"Error parsing API number " + key + "\""; }
Text badText(const Text& key) { return "!InternalError \"Error parsing API text " + key + "\""; }

TEST(ApiInfoParse, FieldsStandAlone) {
  // Expected whenever no status object can be found in the text.
  const std::vector<Text> allFail = {badText("name"), badNumber("turnsplayed"), badNumber("ascensions"),
                                     badNumber("daysthisrun"), badText("pwd")};
  struct Case {
    const char* what;
    Text statusText;
    std::vector<Text> fields;  // name, turnsplayed, ascension, daysthisrun, pwd
  };
  // Ascension is one more than the member after conversion: 3.5 rounds to the even 4 and shows 5,
  // while 2.5 rounds to 2. A null number counts as zero, so null ascensions show 1, but a missing
  // member is a failure. A string may have leading spaces ("  41" gives 42); one that does not
  // read fails with a user error that quotes it, not with the InternalError used for a wrong type.
  const std::vector<Case> cases = {
      {"good status, ascension is ascensions plus one", statusWith(kGood), {"=Bob", "=1234", "=1", "=3", "=f00d"}},
      {"numbers as strings",
       statusWith(R"("name":"Bob","turnsplayed":"1234","ascensions":"  41","daysthisrun":"7","pwd":"p")"),
       {"=Bob", "=1234", "=42", "=7", "=p"}},
      {"null numbers are zero",
       statusWith(R"("name":"Bob","turnsplayed":null,"ascensions":null,"daysthisrun":null,"pwd":"p")"),
       {"=Bob", "=0", "=1", "=0", "=p"}},
      {"fractions round to nearest, halves to even",
       statusWith(R"("name":"Bob","turnsplayed":2.5,"ascensions":3.5,"daysthisrun":2.6,"pwd":"p")"),
       {"=Bob", "=2", "=5", "=3", "=p"}},
      {"a boolean number fails only its own field",
       statusWith(R"("name":"Bob","turnsplayed":true,"ascensions":0,"daysthisrun":3,"pwd":"p")"),
       {"=Bob", badNumber("turnsplayed"), "=1", "=3", "=p"}},
      {"a numeric name fails only the name",
       statusWith(R"("name":7,"turnsplayed":12,"ascensions":0,"daysthisrun":3,"pwd":"p")"),
       {badText("name"), "=12", "=1", "=3", "=p"}},
      {"missing members",
       statusWith(R"("turnsplayed":12)"),
       {badText("name"), "=12", badNumber("ascensions"), badNumber("daysthisrun"), badText("pwd")}},
      {"arrays, objects and a huge number",
       statusWith(R"("name":"B","turnsplayed":[1],"ascensions":{"a":1},"daysthisrun":1e30,"pwd":null)"),
       {"=B", badNumber("turnsplayed"), badNumber("ascensions"), badNumber("daysthisrun"), badText("pwd")}},
      {"a numeric string that does not read",
       statusWith(R"("name":"B","turnsplayed":"12a","ascensions":"1 2","daysthisrun":"3","pwd":"p")"),
       {"=B", "!user error (read_e error: for type Maybe Integer: (\"12a\",Nothing))",
        "!user error (read_e error: for type Maybe Integer: (\"1 2\",Nothing))", "=3", "=p"}},
      {"an HTML page", "<html><body>The game is down</body></html>", allFail},
      {"a JSON array", "[1,2,3]", allFail},
      {"a status that is not an object", R"({"status":"x"})", allFail},
      {"no status member", R"({"inventory":{}})", allFail},
      {"truncated JSON", R"({"status":{"name":"Bob")", allFail},
  };
  for (const auto& c : cases) {
    // parseApiInfo must return even for HTML or truncated JSON; the failure appears only when a
    // field is read.
    EXPECT_EQ(shownFields(parseApiInfo(c.statusText)), c.fields) << c.what;
  }
}

TEST(ApiInfoParse, GetApiInfoReadsTheRequestStatus) {
  auto game = std::make_shared<FakeGame>();
  game->status = statusWith(kGood);
  ApiInfo info = getApiInfo(fakeRef(game));
  EXPECT_EQ(info.name(), "Bob");
  EXPECT_EQ(info.pwd(), "f00d");
  EXPECT_TRUE(game->requests.empty()) << "the views read the cached status, they fetch nothing";
}

TEST(ApiInventory, CountsInMemberOrderEachReadOnUse) {
  auto game = std::make_shared<FakeGame>();
  // Covers a string count, an id that is no number, a boolean count and the fraction form 2.0,
  // which reads as 2.
  game->status = R"({"status":{},"inventory":{"12":3,"7":"2","x9":1,"5":true,"6":2.0}})";
  auto counts = getInventoryCounts(fakeRef(game));
  // Entries with a bad id or count are still listed, since conversion waits until the pair is
  // used.
  ASSERT_EQ(counts.size(), 5u);
  EXPECT_EQ(counts[0].get(), std::make_pair(std::int64_t{12}, std::int64_t{3}));
  EXPECT_EQ(counts[1].get(), std::make_pair(std::int64_t{7}, std::int64_t{2}));
  EXPECT_THROW(counts[2].itemId(), UserError);
  EXPECT_EQ(counts[2].count(), 1) << "a bad id fails only the id of its own pair";
  EXPECT_EQ(counts[3].itemId(), 5);
  EXPECT_THROW(counts[3].count(), UserError);
  EXPECT_EQ(counts[4].get(), std::make_pair(std::int64_t{6}, std::int64_t{2}));
}

// Long-time players hold thousands of different items, and the status
// beside them is read on every page: reading must cost about the size.
TEST(ApiInventory, LargeInventoryReadsInLinearTime) {
  constexpr int kItems = 100'000;
  auto game = std::make_shared<FakeGame>();
  Text members;
  // Ids fall from 1,000,000 to 900,001, so member order differs from numeric order. Counts cycle
  // from 1 to 7; the last is 99,999 % 7 + 1 = 5.
  for (int i = 0; i < kItems; ++i)
    members += (i ? ",\"" : "\"") + std::to_string(1'000'000 - i) + "\":" + std::to_string(i % 7 + 1);
  game->status = R"({"status":{"name":"Bob"},"inventory":{)" + members + "}}";
  RefType ref = fakeRef(game);
  // Timing starts after the text is built and covers reading only. A steady clock is unaffected by
  // changes to the system time.
  auto start = std::chrono::steady_clock::now();
  auto counts = getInventoryCounts(ref);
  ApiInfo info = parseApiInfo(game->status);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(counts.size(), static_cast<size_t>(kItems));
  EXPECT_EQ(counts.front().get(), std::make_pair(std::int64_t{1'000'000}, std::int64_t{1}));
  EXPECT_EQ(counts.back().get(), std::make_pair(std::int64_t{1'000'000 - kItems + 1}, std::int64_t{(kItems - 1) % 7 + 1}));
  EXPECT_EQ(info.name(), "Bob");
  // A scan over the earlier members for each new one would take about 100,000 * 100,000 / 2 = 5
  // billion steps, which the bound is meant to expose.
  EXPECT_LT(took, std::chrono::seconds(2)) << "reading grows faster than the inventory";
}

TEST(ApiInventory, MembersAndTheirFailures) {
  auto game = std::make_shared<FakeGame>();
  game->status = R"({"status":{"name":"Bob"},"inventory":{"1":2}})";
  RefType ref = fakeRef(game);
  EXPECT_EQ(getCharStatusObj(ref), Json::parse(R"({"name":"Bob"})"));
  EXPECT_EQ(getInventoryObj(ref), Json::parse(R"({"1":2})"));

  // An array in place of the inventory object fails the whole call, unlike a bad entry, which
  // fails only in its own pair.
  game->status = R"({"status":{},"inventory":[1]})";
  EXPECT_THROW(getInventoryObj(ref), InternalError);
  EXPECT_THROW(getInventoryCounts(ref), InternalError);
  game->status = R"({"inventory":{}})";
  EXPECT_THROW(getCharStatusObj(ref), InternalError);
  game->status = "<html>maintenance</html>";
  EXPECT_THROW(getCharStatusObj(ref), std::runtime_error);
  EXPECT_THROW(getInventoryObj(ref), std::runtime_error);
}

TEST(ApiFetch, StatusIsTheBodyTextOfAJsonObject) {
  auto game = std::make_shared<FakeGame>();
  // The two spaces before "inventory" would be lost if the text were decoded and encoded again.
  const Text body = R"({"status":{"name":"Bob"},  "inventory":{}})";
  // Answering with the requested URI lets the page pass the URL check.
  game->answer = [&](const Uri& uri) { return Page{body, uri}; };
  EXPECT_EQ(getStatus(fakeRef(game)), body) << "the text itself, not a re-encoding";
  ASSERT_EQ(game->requests.size(), 1u);
  EXPECT_EQ(game->requests[0], std::make_pair(kStatusUrl, false)) << "no new status cell for the status itself";
}

TEST(ApiFetch, StatusFailures) {
  auto game = std::make_shared<FakeGame>();
  RefType ref = fakeRef(game);

  // The second page is valid JSON but not an object, so it is refused just like HTML.
  for (const Text page : {"<html>Vyr is down</html>", "[1,2]"}) {
    game->answer = [&](const Uri& uri) { return Page{page, uri}; };
    testing::internal::CaptureStdout();
    try {
      getStatus(ref);
      // ADD_FAILURE lets the test go on to end the stdout capture; FAIL would return with it still
      // active.
      ADD_FAILURE() << "no ApiPageException for " << page;
    } catch (const ApiPageException& e) {
      EXPECT_EQ(e.page(), page);
      EXPECT_STREQ(e.what(), ("Error loading API, page returned: " + page).c_str());
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "API status,inventory returned:\n  ===\n\n" + page + "\n\n  ===\n\n\n");
  }

  game->answer = [](const Uri&) { return Page{"<html>login</html>", mkUri("http://game.test/login.php")}; };
  EXPECT_THROW(getStatus(ref), NotLoggedInException);
  // The body "{}" is a JSON object, so this failure can only come from the URL.
  game->answer = [](const Uri&) { return Page{"{}", mkUri("http://game.test/maint.php")}; };
  EXPECT_THROW(getStatus(ref), NotLoggedInException) << "the URL check comes before any decoding";
  // Any object body would do here too. Landing on main.php is a mismatch, not a lost login, and it
  // prints the received and requested URLs.
  game->answer = [](const Uri&) { return Page{"{}", mkUri("http://game.test/main.php")}; };
  testing::internal::CaptureStdout();
  EXPECT_THROW(getStatus(ref), UrlMismatchException);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "got uri: http://game.test/main.php when raw-getting " + kStatusUrl + "\n");
}

TEST(ApiFetch, ItemInfoStartsAtOnceAndDecodesOnWait) {
  auto game = std::make_shared<FakeGame>();
  game->answer = [](const Uri& uri) {
    // Takes what follows the last '=' in the query, which works because id is the final parameter:
    // "...&format=json&id=42" gives 42.
    Text id = uri.query().substr(uri.query().rfind('=') + 1);
    return Page{id == "13" ? Text("not json") : R"([{"id":)" + id + "}]", uri};
  };
  RefType ref = fakeRef(game);
  // Neither call may throw, although the page for 13 is not JSON: decoding, and so the failure,
  // belongs to get().
  Waiter<Json> first = getItemInfoObjAsync(42, ref);
  Waiter<Json> second = getItemInfoObjAsync(13, ref);
  ASSERT_EQ(game->requests.size(), 2u) << "both requests are handed over before any is waited for";
  EXPECT_EQ(game->requests[0].first,
            "/api.php?what=item&for=quorvane+3.0-release-candidate-2-beta+by+Orvelt&format=json&id=42");
  EXPECT_FALSE(game->requests[0].second);
  EXPECT_EQ(first.get(), Json::parse(R"([{"id":42}])")) << "any JSON value, not only objects";
  // Capture starts just before the wait, because the refused page is printed while decoding.
  testing::internal::CaptureStdout();
  EXPECT_THROW(second.get(), ApiPageException);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "API item returned:\n  ===\n\nnot json\n\n  ===\n\n\n");
  EXPECT_THROW(second.get(), ApiPageException) << "waiting again gives the same failure";
}

}  // namespace
}  // namespace quorvane
