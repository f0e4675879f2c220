/*
 * Checks the message text of the exception types first, then the functions that read status,
 * session data and state from a RefType. StatusRef supplies a ref in which only the cached-status
 * callback is replaced; the other callbacks stay placeholders. A status read passes through it in
 * two steps: the label is recorded when the action is asked for, and the answer or failure is
 * chosen when that action runs. The last test takes a bare ref instead, where session accessors
 * throw but the program-wide cells can be written.
 */
#include "vyr/util_types.h"

#include <gtest/gtest.h>

#include "vyr/util.h"

namespace quorvane {
namespace {

TEST(DisplayText, EachExceptionShowsItsFixedForm) {
  // Each what() is copied into a Text while its temporary exception still lives. In the second
  // case byte 0xe9 is shown as decimal \233, and \& keeps the following digit 1 from being read as
  // part of it. The HttpRequestException case expects the path alone, so host, port and the pwd
  // query stay out of the message.
  const std::pair<Text, Text> cases[] = {
      {InternalError("Invalid state while trying to read").what(), R"(InternalError "Invalid state while trying to read")"},
      {InternalError("say \"hi\"\xe9" "1").what(), R"(InternalError "say \"hi\"\233\&1")"},
      {UserError("bad input").what(), "user error (bad input)"},
      {UrlMismatchException("/fight.php", mkUri("http://game.example/main.php?x=1")).what(),
       "Error loading URL: /fight.php, received: http://game.example/main.php?x=1"},
      {NotLoggedInException().what(), "Not logged in"},
      {ApiPageException("<html>maint</html>").what(), "Error loading API, page returned: <html>maint</html>"},
      {HttpRequestException(mkUri("http://host.example:8080/dir/page.php?pwd=secret"), "connection refused").what(),
       "Network connection error while loading /dir/page.php (exception: connection refused)"},
      {displayText(std::runtime_error("plain")), "plain"},
  };
  for (const auto& [shown, expected] : cases) EXPECT_EQ(shown, expected);
}

TEST(DisplayText, ConnectionExceptionsAreCaughtByTheirBaseAndStdException) {
  const std::function<void()> throwers[] = {
      [] { throw UrlMismatchException("a", Uri()); },
      [] { throw NotLoggedInException(); },
      [] { throw ApiPageException("p"); },
      [] { throw HttpRequestException(Uri(), "e"); },
  };
  for (const auto& t : throwers) EXPECT_THROW(t(), ConnectionException);
  try {
    // Caught as std::exception, so displayText has to reach the text through the virtual what().
    throw NotLoggedInException();
  } catch (const std::exception& e) {
    EXPECT_EQ(displayText(e), "Not logged in");
  }
}

// A reference whose status callback answers with a fixed status and records
// the labels it was asked for.
struct StatusRef {
  // The callback captures this, so keep a StatusRef where it was built: a copy's callback would
  // still record into the first object.
  StatusRef() {
    ref.processingRefStuff = ProcessingRefStuff::placeholder();
    ref.processingRefStuff.getCachedStatus = [this](const RefType&, const Text& label) -> StatusWaiterAction {
      labels.push_back(label);
      return [this, label] {
        // failWith is read when the action runs, so a test can switch to failure after the ref is
        // built.
        if (failWith) return Waiter<StatusPair>::lazy([]() -> StatusPair { throw NotLoggedInException(); });
        return Waiter<StatusPair>::ready({"{\"name\":\"bob\"}", label});
      };
    };
    ref.otherRefStuff = OtherRefStuff{ConnectionType{}, std::make_shared<SessionDataType>()};
    ref.stateAvailable = false;
    ref.globalRefStuff = std::make_shared<GlobalRefStuff>();
  }
  RefType ref;
  std::vector<Text> labels;
  bool failWith = false;
};

TEST(RefOperations, ReadstatusAndStatecheckAskTheStatusCallback) {
  StatusRef s;
  EXPECT_EQ(readstatus(s.ref), "{\"name\":\"bob\"}");
  statecheck(s.ref, "proxy:statecheck");
  EXPECT_EQ(s.labels, (std::vector<Text>{"readstatus", "proxy:statecheck"}));
  s.failWith = true;
  EXPECT_THROW(readstatus(s.ref), NotLoggedInException);
  EXPECT_THROW(statecheck(s.ref, "x"), NotLoggedInException);
}

TEST(RefOperations, GetStateRefNeedsAvailableStateEvenWhenStateIsLoaded) {
  StatusRef s;
  // Any non-null pointer serves: the state itself is never looked at here.
  auto owner = std::make_shared<int>(0);
  // The aliasing constructor shares ownership of the int but stores a LoadedState pointer.
  // Releasing it frees the int and runs no LoadedState destructor.
  const std::shared_ptr<const LoadedState> loaded(owner, reinterpret_cast<const LoadedState*>(owner.get()));
  getSessionData(s.ref)->loadedState.set(loaded);
  // The state is set by now, so only the false stateAvailable can cause this failure.
  try {
    getStateRef(s.ref);
    FAIL() << "no failure";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), R"(InternalError "Invalid state while trying to read")");
  }
  s.ref.stateAvailable = true;
  // Comparing addresses proves that the session's own cell comes back, not a copy of it.
  EXPECT_EQ(&getStateRef(s.ref), &getSessionData(s.ref)->loadedState);
  EXPECT_EQ(getStateRef(s.ref).get(), loaded);
  EXPECT_TRUE(canReadState(s.ref));
}

TEST(RefOperations, PlaceholdersThrowLogicErrorsWhenRead) {
  const ProcessingRefStuff p = ProcessingRefStuff::placeholder();
  RefType programWide;  // as built at server start: no session, no state flag
  programWide.globalRefStuff = std::make_shared<GlobalRefStuff>();
  EXPECT_THROW(p.processPage(programWide, Uri(), std::nullopt), std::logic_error);
  EXPECT_THROW(p.fetchPageAsync(programWide, Uri(), std::nullopt), std::logic_error);
  EXPECT_THROW(p.requestPage(programWide, Uri(), std::nullopt, true), std::logic_error);
  EXPECT_THROW(p.getCachedStatus(programWide, "x"), std::logic_error);
  EXPECT_THROW(readstatus(programWide), std::logic_error);
  EXPECT_THROW(getConnection(programWide), std::logic_error);
  EXPECT_THROW(getSessionData(programWide), std::logic_error);
  EXPECT_THROW(canReadState(programWide), std::logic_error);
  EXPECT_THROW(getStateRef(programWide), std::logic_error);
  // The program-wide cells are there.
  getTimingDepthRef(programWide) = 3;
  // Reading through globalRefStuff shows that the assignment reached the shared cell.
  EXPECT_EQ(programWide.globalRefStuff->timingDepth.load(), 3);
  getScriptBlockedRef(programWide) = true;
  EXPECT_TRUE(programWide.globalRefStuff->scriptDownloadsBlocked.load());
}

}  // namespace
}  // namespace quorvane
