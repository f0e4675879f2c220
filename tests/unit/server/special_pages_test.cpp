/*
 * Checks the pwd test that guards the special pages, first by calling check_pwd directly and then
 * through specialPage. Each test gives a FakeRequest a status holding a known pwd and hands over
 * the parameters that allParams merges from the query and the body. A refusal is an ordinary
 * response with status 200 and the body "Invalid pwd field", so the tests recognise it by the body
 * and by side effects that did not happen, while other failures arrive as exceptions.
 */
#include "server/special_pages.h"

#include <gtest/gtest.h>

#include "request_handler_fixture.h"
#include "responses/responses.h"
#include "server/request_handler.h"

namespace quorvane {
namespace {

using testing::FakeRequest;
using testing::statusJson;

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. A body of nullopt stands for a request without a form.
struct PwdCase {
  const char* name;
  const char* uri;
  OptFormFields body;
  bool runs;
};

class PwdCheck : public ::testing::TestWithParam<PwdCase> {};

TEST_P(PwdCheck, RunsThePageOnlyForTheSessionsPwd) {
  const PwdCase& c = GetParam();
  FakeRequest req;
  req.fixedStatus(statusJson("Alice", "sEcReT"));
  int runs = 0;
  const Uri uri = Uri::parse(c.uri);
  HttpResponse r = check_pwd(req.ref, allParams(uri, c.body), [&] {
    ++runs;
    return makeHtmlResponse("page ran", {});
  });
  EXPECT_EQ(runs, c.runs ? 1 : 0);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, c.runs ? "page ran" : "Invalid pwd field");
}

// The comparison is exact, and when pwd occurs more than once the first value decides, with query
// values ahead of body values: sEcReT then x runs the page, x then sEcReT does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, PwdCheck,
    ::testing::Values(PwdCase{"missing", "/custom-settings", std::nullopt, false},
                      PwdCase{"wrong", "/custom-settings?pwd=nope", std::nullopt, false},
                      PwdCase{"other_case", "/custom-settings?pwd=secret", std::nullopt, false},
                      PwdCase{"empty", "/custom-settings?pwd=", std::nullopt, false},
                      PwdCase{"right_in_query", "/custom-settings?pwd=sEcReT", std::nullopt, true},
                      PwdCase{"right_in_body", "/custom-settings", FormFields{{"pwd", "sEcReT"}}, true},
                      PwdCase{"wrong_query_beats_right_body", "/custom-settings?pwd=nope",
                              FormFields{{"pwd", "sEcReT"}}, false},
                      PwdCase{"first_of_two_in_body", "/custom-settings",
                              FormFields{{"pwd", "sEcReT"}, {"pwd", "x"}}, true},
                      PwdCase{"second_of_two_in_body", "/custom-settings",
                              FormFields{{"pwd", "x"}, {"pwd", "sEcReT"}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PwdCheck, UnreadableStatusFailsTheRequest) {
  FakeRequest req;
  // The exception is raised when the returned action is called, and check_pwd must let it through
  // instead of answering with the refusal.
  req.ref.processingRefStuff.getCachedStatus = [](const RefType&, const Text&) -> StatusWaiterAction {
    return [] () -> Waiter<StatusPair> { throw NotLoggedInException(); };
  };
  EXPECT_THROW(check_pwd(req.ref, {{"pwd", "x"}}, [] { return makeResponse("", {}); }),
               NotLoggedInException);
}

TEST(SpecialPages, SettingsActionOtherThanSetStateFails) {
  FakeRequest req;
  req.fixedStatus(statusJson("Alice", "pw"));
  req.ref.stateAvailable = true;
  const Uri uri = Uri::parse("/custom-settings?pwd=pw&action=drop");
  try {
    specialPage(req.ref, uri, std::nullopt, allParams(uri, std::nullopt));
    FAIL() << "no failure";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Custom settings action not recognized: drop");
  }
}

TEST(SpecialPages, WrongPwdRunsNoPage) {
  FakeRequest req;
  req.fixedStatus(statusJson("Alice", "pw"));
  req.ref.stateAvailable = true;
  for (const char* path : {"/custom-clear-lua-script-cache", "/custom-logs", "/custom-settings?action=drop",
                           "/quorvane-automation-script"}) {
    // Set again for each path, so that the check after the call shows whether that very path
    // touched the flag.
    req.global->scriptDownloadsBlocked = true;
    const Uri uri = Uri::parse(path);
    EXPECT_EQ(specialPage(req.ref, uri, FormFields{{"pwd", "bad"}}, allParams(uri, FormFields{{"pwd", "bad"}})).body,
              "Invalid pwd field")
        << path;
    EXPECT_TRUE(req.global->scriptDownloadsBlocked) << path;
  }
}

}  // namespace
}  // namespace quorvane
