/*
 * Checks how one loaded page becomes a row of the pageloads table. LoggedRequest puts an in-memory
 * SQLite database behind the session's logDbAction, so the action that log_page_result submits
 * runs inside that call and rows() can read the row back at once. sets() supplies the state before
 * and after the page. The refusal test takes away one condition at a time and counts submissions,
 * which shows that a refused page leaves the database untouched.
 */
#include "server/page_load_log.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "database/db_workers.h"
#include "logging/printed_form.h"
#include "request_handler_fixture.h"
#include "state/state_sets.h"

namespace quorvane {
namespace {

using testing::FakeRequest;

// The request and session sets hold entries that must stay out of the row: the printed state in
// the first test lists character, ascension and day and nothing else. The ascension set is left
// empty and prints as fromList [].
std::shared_ptr<const StateSets> sets(StateMap character, StateMap day = {}) {
  auto s = std::make_shared<StateSets>();
  s->request = {{"r", "not written"}};
  s->session = {{"character", "Alice"}};
  s->character = std::move(character);
  s->day = std::move(day);
  return s;
}

// A request of a loaded character whose play-log actions run on an
// in-memory database holding the real table.
struct LoggedRequest : FakeRequest {
  DbHandle db;
  int submitted = 0;

  // The default session carries both entries a row needs; RefusedRowsQueueNothing passes sessions
  // that lack one of them.
  explicit LoggedRequest(StateMap session = {{"character", "Alice"}, {"ascension number", "5"}}) {
    sqlite3* raw = nullptr;
    sqlite3_open(":memory:", &raw);
    db = DbHandle(raw);
    dbExecute(db.get(), pageloadsTableSql, {});
    auto loaded = std::make_shared<LoadedState>();
    loaded->sets.session = std::move(session);
    this->session->loadedState.set(loaded);
    ref.stateAvailable = true;
    this->session->logDbAction = [this](const RefType&, DbAction action) {
      // Counted before the action runs, so a submission whose SQL throws still shows up in the
      // count.
      ++submitted;
      action(db.get());
    };
  }

  std::vector<DbRow> rows() {
    return dbQuery(db.get(),
                   "SELECT idx, statusbefore, statusafter, statebefore, stateafter, sessionid, requestedurl, "
                   "parameters, retrievedurl, pagetext FROM pageloads ORDER BY idx;",
                   {});
  }
};

TEST(PageLoadRow, WritesTheTenColumnsOfOnePage) {
  LoggedRequest req;
  // The page text has a NUL inside, so its length is given: 4 + 1 + 4 = 9 bytes. Without the
  // length the text would end after "page".
  log_page_result(req.ref, "{before}", nowZoned(), sets({{"run automation scripts", "no"}}, {{"fight.x", "1"}}),
                  Uri::parse("/fight.php?ireallymeanit=1"), std::nullopt, Uri::parse("/fight.php"),
                  Text("page\0text", 9), "{after}", sets({}));
  auto rows = req.rows();
  ASSERT_EQ(rows.size(), 1u);
  const DbRow& row = rows[0];
  EXPECT_EQ(row[0], "1");
  EXPECT_EQ(row[1], "{before}");
  EXPECT_EQ(row[2], "{after}");
  EXPECT_EQ(row[3], "[(\"character\",fromList [(\"run automation scripts\",\"no\")]),(\"ascension\",fromList []),"
                    "(\"day\",fromList [(\"fight.x\",\"1\")])]");
  EXPECT_EQ(row[4], "[(\"character\",fromList []),(\"ascension\",fromList []),(\"day\",fromList [])]");
  // The column holds a hash of the session id, abc123 from the cookie PHPSESSID=abc123, not the id
  // itself.
  EXPECT_EQ(row[5], md5hex("abc123"));
  EXPECT_EQ(row[6], "/fight.php?ireallymeanit=1");
  EXPECT_EQ(row[7], std::nullopt);  // no form fields
  EXPECT_EQ(row[8], "/fight.php");
  EXPECT_EQ(row[9], Text("page\0text", 9));
}

TEST(PageLoadRow, ParametersArePrintedEscapedAndPasswordsMasked) {
  LoggedRequest req;
  // The byte 0xe9 is 233 in decimal and is printed as \233; the quote inside the login name gets a
  // backslash.
  log_page_result(req.ref, "s", nowZoned(), sets({}), Uri::parse("/login.php"),
                  FormFields{{"loginname", "a\"b\xe9"}, {"password", "hunter2"}, {"compass", "north"}},
                  Uri::parse("/main.php"), "p", "s", sets({}));
  auto rows = req.rows();
  ASSERT_EQ(rows.size(), 1u);
  // The log parser reads this column back: only the password may be hidden.
  EXPECT_EQ(rows[0][7], R"([("loginname","a\"b\233"),("password","********"),("compass","north")])");
}

TEST(PageLoadRow, TimeIsThePrintedLocalTime) {
  LoggedRequest req;
  ZonedTime t = nowZoned();
  LogItem item{t, "a", "b", sets({}), sets({}), "id", Uri::parse("/a"), std::nullopt, Uri::parse("/b"), "x"};
  DbParams values = pageLoadRowValues(item);
  // Ten values with the time first. rows() does not select the time, so it is checked here.
  ASSERT_EQ(values.size(), 10u);
  EXPECT_EQ(values[0], showValue(t));
}

TEST(PageLoadRow, RefusedRowsQueueNothing) {
  struct Case {
    const char* name;
    StateMap session;
    bool stateAvailable;
    std::optional<Text> cookie;
    bool stateBeforeMissing;
  } cases[] = {
      {"state_unavailable", {{"character", "A"}, {"ascension number", "1"}}, false, "PHPSESSID=abc", false},
      {"no_character", {{"ascension number", "1"}}, true, "PHPSESSID=abc", false},
      {"no_ascension_number", {{"character", "A"}}, true, "PHPSESSID=abc", false},
      {"no_session_id", {{"character", "A"}, {"ascension number", "1"}}, true, std::nullopt, false},
      {"no_state_before", {{"character", "A"}, {"ascension number", "1"}}, true, "PHPSESSID=abc", true},
  };
  for (const Case& c : cases) {
    LoggedRequest req(c.session);
    req.ref.stateAvailable = c.stateAvailable;
    req.ref.otherRefStuff->connection.cookie = c.cookie;
    EXPECT_ANY_THROW(log_page_result(req.ref, "s", nowZoned(), c.stateBeforeMissing ? nullptr : sets({}),
                                     Uri::parse("/a"), std::nullopt, Uri::parse("/a"), "p", "s", sets({})))
        << c.name;
    // Zero submissions shows that the refusal comes before anything is queued.
    EXPECT_EQ(req.submitted, 0) << c.name;
  }
}

TEST(PageLoadRow, UnavailableStateSaysSoOnTheConsole) {
  LoggedRequest req;
  req.ref.stateAvailable = false;
  ::testing::internal::CaptureStdout();
  try {
    log_page_result(req.ref, "s", nowZoned(), sets({}), Uri::parse("/a"), std::nullopt, Uri::parse("/a"), "p", "s",
                    sets({}));
    // ADD_FAILURE lets the function go on, so the stdout capture is still ended below; FAIL would
    // return with it active.
    ADD_FAILURE() << "no failure";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Invalid state while trying to read");
  }
  const Text out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "State invalid while logging and trying to get session state\n");
}

}  // namespace
}  // namespace quorvane
