/*
 * Drives the status cell and processpage against a fake game. A reader of a status cell finds its
 * value, waits while another fills it, or makes the status request through requestPage and fills
 * it for the rest. processpage fetches through fetchPageAsync, runs process-page.lua on the text
 * and answers with a PageResult, while the play-log row is written on a thread that may finish
 * after the reply. The fakes therefore count requests and rows, and the tests wait for that thread
 * before judging its work.
 */
#include "server/page_processing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "database/db_workers.h"
#include "request_handler_fixture.h"
#include "state/state_sets.h"
#include "vyr/util.h"
#include "responses/responses.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeRequest;
using testing::readyPage;
using testing::ScriptDir;
using testing::statusJson;

// A game whose status requests block until released, counting them.
struct SlowStatusGame {
  std::atomic<int> fetches{0};
  // Declared before released, which is built from this promise's future. That future is shared
  // because several fetches may wait on it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Looked at after the wait, so a test that wants the first fetch to fail sets this before
  // releasing the game.
  std::atomic<bool> fail{false};

  void install(FakeRequest& req, const Text& status) {
    req.ref.processingRefStuff.requestPage = [this, status](const RefType&, const Uri& uri, const OptFormFields&,
                                                            bool) -> PageWaiters {
      ++fetches;
      auto page = spawnWaiter("status", [this, status, uri] {
        // The promise is set once; from then on this wait returns at once and later fetches run
        // straight through.
        released.wait();
        if (fail) throw std::runtime_error("game down");
        return Page{status, uri};
      });
      return {page, Waiter<StatusCellPtr>::ready(nullptr)};
    };
  }
};

TEST(StatusCellConcurrency, EmptyCellReadersShareOneFetch) {
  FakeRequest req;
  SlowStatusGame game;
  const Text status = statusJson("Alice", "p1");
  game.install(req, status);

  std::vector<std::future<StatusPair>> readers;
  for (int i = 0; i < 8; ++i) {
    // std::launch::async gives each reader its own thread, since get() blocks until the game is
    // released. The pause below lets them reach the empty cell; a reader that comes late finds it
    // filled, and the count is still one.
    readers.push_back(std::async(std::launch::async, [&req, i] {
      return get_cached_status(req.ref, "reader" + std::to_string(i))().get();
    }));
  }
  std::this_thread::sleep_for(50ms);
  game.release.set_value();
  std::vector<StatusPair> got;
  for (auto& r : readers) got.push_back(r.get());

  EXPECT_EQ(game.fetches, 1);
  for (const auto& pair : got) EXPECT_EQ(pair, got.front());  // one label: the fetching reader's
  EXPECT_EQ(got.front().first, status);
  EXPECT_EQ(req.session->lastStatus.get(), status);
}

TEST(StatusCellConcurrency, ReaderOfCellBeingFilledWaitsForItsValue) {
  FakeRequest req;
  SlowStatusGame game;
  game.install(req, "unused");
  StatusCellPtr cell = req.session->statusVarRef.get();

  auto filling = cell->take();  // the prefetch holds the cell while it fetches
  auto reader = std::async(std::launch::async, [&] { return get_cached_status(req.ref, "late")().get(); });
  // A timeout means the reader is blocked on the taken cell. The put below has to come before
  // reader.get(), or the test would wait forever.
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  cell->put(StatusPair{"prefetched", "dl:/main.php"});

  EXPECT_EQ(reader.get(), (StatusPair{"prefetched", "dl:/main.php"}));
  EXPECT_EQ(game.fetches, 0);
  (void)filling;
}

TEST(StatusCellConcurrency, FilledCellIsReturnedWithItsOwnLabel) {
  FakeRequest req;
  SlowStatusGame game;
  game.install(req, "unused");
  // The cell is taken before it is put, the same order as in the prefetch test above. The label
  // given here must come back, not the reader's own.
  req.session->statusVarRef.get()->take();
  req.session->statusVarRef.get()->put(StatusPair{"text", "dl:/a.php"});

  EXPECT_EQ(get_cached_status(req.ref, "readstatus")().get(), (StatusPair{"text", "dl:/a.php"}));
  EXPECT_EQ(game.fetches, 0);
}

TEST(StatusCellConcurrency, FailedFetchLeavesCellEmptyForTheNextReader) {
  FakeRequest req;
  SlowStatusGame game;
  game.install(req, statusJson("Alice", "p1"));
  // Set before the release so that the first fetch throws. The second fetch needs no new release
  // and reads the flag afresh.
  game.fail = true;
  game.release.set_value();

  EXPECT_ANY_THROW(get_cached_status(req.ref, "first")().get());
  EXPECT_FALSE(req.session->lastStatus.get().has_value());
  game.fail = false;
  EXPECT_EQ(get_cached_status(req.ref, "second")().get().second, "second");
  EXPECT_EQ(game.fetches, 2);
}

TEST(StatusCellConcurrency, ActionStaysBoundToTheCellCurrentWhenItWasMade) {
  FakeRequest req;
  SlowStatusGame game;
  game.install(req, "unused");
  StatusCellPtr old = req.session->statusVarRef.get();
  old->take();
  old->put(StatusPair{"before", "x"});
  // Making the action picks the cell; calling it reads that cell. It is called after the session
  // has moved to a new cell and still gives "before", so an action made ahead of a page load keeps
  // the status from before it.
  StatusWaiterAction before = get_cached_status(req.ref, "process");
  req.session->statusVarRef.set(std::make_shared<StatusCell>(StatusPair{"after", "y"}));

  EXPECT_EQ(before().get().first, "before");
  EXPECT_EQ(get_cached_status(req.ref, "now")().get().first, "after");
}

TEST(PageScriptParams, RequestQueryThenFinalQueryThenBody) {
  const Uri request = Uri::parse("/a.php?x=1&y=2");
  const Uri final = Uri::parse("/b.php?x=3");
  const OptFormFields body = FormFields{{"x", "4"}};
  // Repeated names are kept in order, not merged: x comes as 1 from the request, 3 from the final
  // URI and 4 from the body. A null final URI or a missing body adds nothing.
  EXPECT_EQ(pageScriptParams(request, &final, body), (FormFields{{"x", "1"}, {"y", "2"}, {"x", "3"}, {"x", "4"}}));
  EXPECT_EQ(pageScriptParams(Uri::parse("/a.php"), nullptr, std::nullopt), FormFields{});
  EXPECT_EQ(pageScriptParams(Uri::parse("/a.php"), &final, std::nullopt), (FormFields{{"x", "3"}}));
}

// processpage with a fake game and a fixture process-page script; the state
// is not available, so no row is written (the row thread only prints).
class ProcessPageConcurrency : public ::testing::Test {
 protected:
  // Declared before req, so the working directory is in place before req is built and goes away
  // after req has dropped its cached scripts.
  ScriptDir dir;
  FakeRequest req;
  void SetUp() override {
    req.fixedStatus(statusJson("Alice", "p1"));
    req.ref.processingRefStuff.processPage = processpage;
    // Notes what was asked for, then answers by fetchFails, which a test sets before it calls
    // processpage.
    req.ref.processingRefStuff.fetchPageAsync = [this](const RefType&, const Uri& uri, const OptFormFields& fields) {
      requested = uri;
      sentFields = fields;
      if (fetchFails) {
        Resolver<Page> failing;
        failing.fail(std::make_exception_ptr(std::runtime_error("connection refused")));
        return PageWaiters{failing.waiter(), Waiter<StatusCellPtr>::ready(nullptr)};
      }
      // The final URI differs from the requested one in path and query, so a test can tell which
      // of them a result came from. The cell comes filled, so reading the status after the page
      // needs no request.
      return readyPage(gamePage, Uri::parse("/final.php?f=1"),
                       std::make_shared<StatusCell>(StatusPair{"after", "dl:/start.php"}));
    };
  }
  Uri requested;
  OptFormFields sentFields;
  bool fetchFails = false;
  Text gamePage = "<html>game page</html>";
};

TEST_F(ProcessPageConcurrency, ScriptResultIsTheGoodPageWithTheFinalUri) {
  dir.script("process-page.lua",
             "return function(p) return p.text .. '|' .. p.path .. '|' .. p.requestpath .. '|' .. "
             "p.raw_input_params end");
  PageResult page = processpage(req.ref, Uri::parse("/start.php?q=1"), FormFields{{"b", "2"}}).get();
  EXPECT_FALSE(page.failed);
  // path is from the final URI and requestpath from the request. The parameters are q from the
  // request, f from the final URI and b from the body, the order pageScriptParams gives.
  EXPECT_EQ(page.body, "<html>game page</html>|/final.php|/start.php|[(\"q\",\"1\"),(\"f\",\"1\"),(\"b\",\"2\")]");
  EXPECT_EQ(page.uri, Uri::parse("/final.php?f=1"));
  EXPECT_EQ(requested, Uri::parse("/start.php?q=1"));
  EXPECT_EQ(sentFields, (OptFormFields{FormFields{{"b", "2"}}}));
}

TEST_F(ProcessPageConcurrency, ScriptErrorGivesFailedPageWithRedBlockAndConsoleLine) {
  dir.script("process-page.lua", "return function(p) error('boom') end");
  ::testing::internal::CaptureStdout();
  PageResult page = processpage(req.ref, Uri::parse("/start.php"), std::nullopt).get();
  std::this_thread::sleep_for(20ms);
  const Text out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(page.failed);
  EXPECT_EQ(page.uri, Uri::parse("/final.php?f=1"));
  EXPECT_NE(page.body.find("process-page.lua error: error running code (scripts/process-page.lua):"), Text::npos);
  EXPECT_NE(page.body.find("boom"), Text::npos);
  EXPECT_NE(page.body.find(gamePage), Text::npos);
  EXPECT_NE(out.find("Error processing page[/start.php]: error running code"), Text::npos);
}

TEST_F(ProcessPageConcurrency, FetchFailureGivesPlaceholderPageAtError) {
  dir.script("process-page.lua", "return function(p) return p.text end");
  fetchFails = true;
  ::testing::internal::CaptureStdout();
  PageResult page = processpage(req.ref, Uri::parse("/start.php"), std::nullopt).get();
  const Text out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(page.failed);
  // With no page there is no final URI, so the result points to /error and the error block goes on
  // a placeholder text.
  EXPECT_EQ(page.uri, Uri::parse("/error"));
  EXPECT_EQ(page.body, insert_error_message("process-page.lua exception: connection refused",
                                            "{ Quorvane page processing. }"));
  EXPECT_NE(out.find("Exception while processing page[/start.php]: connection refused"), Text::npos);
}

TEST_F(ProcessPageConcurrency, WithoutStateTheRowIsNotWrittenAndSaysWhy) {
  dir.script("process-page.lua", "return function(p) return p.text end");
  std::atomic<int> rows{0};
  // The counter takes the place of the database. The fixture leaves stateAvailable false, so the
  // row is refused before this callback is reached.
  req.session->logDbAction = [&](const RefType&, DbAction) { ++rows; };
  ::testing::internal::CaptureStdout();
  processpage(req.ref, Uri::parse("/start.php"), std::nullopt).get();
  std::this_thread::sleep_for(100ms);  // the row thread runs after the reply
  const Text out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(rows, 0);
  EXPECT_NE(out.find("State invalid while logging and trying to get session state"), Text::npos);
  EXPECT_NE(out.find("processpage logging error: "), Text::npos);
}

// The row's status after the page comes from the cell that the page's fetch
// installed. When the prefetch has not begun yet the row fills the cell
// itself, and the prefetch then finds it filled (one status request); when
// the prefetch ran and failed, the row takes that failure and asks nothing.
TEST_F(ProcessPageConcurrency, RowReadsTheStatusAfterFromThePagesCell) {
  const struct {
    const char* name;
    bool prefetchFailed;
  } cases[] = {{"prefetch_failed", true}, {"prefetch_not_begun", false}};
  dir.script("process-page.lua", "return function(p) return p.text end");
  auto loaded = std::make_shared<LoadedState>();
  loaded->sets.session = {{"character", "Alice"}, {"ascension number", "5"}};
  req.session->loadedState.set(loaded);
  req.ref.stateAvailable = true;
  // Turns are 101 here and 100 in the fixture's fixed status, so the status after cannot be
  // confused with the one before.
  const Text after = statusJson("Alice", "p1", 4, 2, 101);
  for (const auto& c : cases) {
    std::atomic<int> statusFetches{0};
    std::atomic<bool> gameDown{false};
    req.ref.processingRefStuff.requestPage = [&](const RefType&, const Uri& uri, const OptFormFields&, bool) {
      ++statusFetches;
      if (!gameDown) return readyPage(after, uri);
      Resolver<Page> failing;
      failing.fail(std::make_exception_ptr(NotLoggedInException()));
      return PageWaiters{failing.waiter(), Waiter<StatusCellPtr>::ready(nullptr)};
    };
    StatusCellPtr fresh = std::make_shared<StatusCell>(std::nullopt);  // as a page fetch installs it
    if (c.prefetchFailed) {
      gameDown = true;
      // This direct read plays the prefetch, and its failure stays with the cell. The game is
      // switched back on afterwards, so a repeated request would succeed and be seen in the counts
      // below.
      EXPECT_ANY_THROW(readStatusCell(req.ref, *fresh, "dl:/start.php")) << c.name;
      gameDown = false;
    }
    req.ref.processingRefStuff.fetchPageAsync = [&](const RefType&, const Uri&, const OptFormFields&) {
      return readyPage(gamePage, Uri::parse("/final.php"), fresh);
    };
    // Carries the written row from the row thread to the test. In the failed case it is not
    // resolved, so that branch sleeps and continues the loop before the wait on it.
    Resolver<DbParams> row;
    std::atomic<int> rows{0};
    req.session->logDbAction = [&](const RefType&, DbAction action) {
      ++rows;
      sqlite3* raw = nullptr;
      sqlite3_open(":memory:", &raw);
      DbHandle db(raw);
      dbExecute(db.get(), pageloadsTableSql, {});
      action(db.get());
      std::vector<DbRow> written = dbQuery(db.get(), "SELECT statusbefore, statusafter FROM pageloads;", {});
      row.resolve(DbParams(written.at(0).begin(), written.at(0).end()));
    };

    ::testing::internal::CaptureStdout();
    processpage(req.ref, Uri::parse("/start.php"), std::nullopt).get();
    auto written = row.waiter();
    if (c.prefetchFailed) {
      std::this_thread::sleep_for(100ms);  // the row thread runs after the reply
      const Text out = ::testing::internal::GetCapturedStdout();
      EXPECT_NE(out.find("processpage logging error: InternalError \"Error getting after-page-load status\""),
                Text::npos)
          << c.name << ": " << out;
      EXPECT_EQ(rows, 0) << c.name;
      EXPECT_EQ(statusFetches, 1) << c.name << ": the failed prefetch is not repeated";
      continue;
    }
    ASSERT_EQ(std::async(std::launch::async, [&] { return written.get(); }).wait_for(5s), std::future_status::ready)
        << c.name;
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(written.get().at(1), after) << c.name;
    // The one request is the row's own: it found the cell empty and filled it.
    EXPECT_EQ(statusFetches, 1) << c.name;
    EXPECT_EQ(readStatusCell(req.ref, *fresh, "prefetch").first, after);  // the prefetch fetches nothing more
    EXPECT_EQ(statusFetches, 1) << c.name;
  }
}

}  // namespace
}  // namespace quorvane
