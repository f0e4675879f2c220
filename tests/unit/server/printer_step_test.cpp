/*
 * Checks the step that turns a processed page into the browser's reply, and the guard in front of
 * the special pages. handlereq runs printer.lua on the page text and wraps the result in a 200
 * HTML reply, with a script failure shown inside the body. final_state_check either calls the
 * special-page function it was given or fetches the page through processPage, which then ends up
 * printed, under an error block or unchanged. Each test makes its script folder before its
 * request.
 */
#include "server/printer_step.h"

#include <gtest/gtest.h>

#include "request_handler_fixture.h"
#include "responses/responses.h"

namespace quorvane {
namespace {

using testing::FakeRequest;
using testing::ScriptDir;

// The order counts: the header test compares the whole list, with the caller's extra headers first
// and these two after them.
const Headers kHtml = {{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}};

TEST(Printer, UnchangedPageBecomesHtmlReplyAfterExtraHeaders) {
  ScriptDir dir;
  dir.script("printer.lua", "return function(p) return p.text end");
  FakeRequest req;
  // Ten bytes with a NUL in the middle: 3 + 1 + 1 + 1 + 4. The length keeps the part after the
  // NUL.
  const Text page("<p>a\0b</p>", 10);
  HttpResponse r = handlereq(req.ref, Uri::parse("/x.php"), Uri::parse("/y.php"), {{"Set-Cookie", "a=b"}},
                             std::nullopt, page);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, page);
  EXPECT_EQ(r.headers, (Headers{{"Set-Cookie", "a=b"}, kHtml[0], kHtml[1]}));
}

TEST(Printer, ScriptSeesRequestQueryThenFinalQueryThenBody) {
  ScriptDir dir;
  dir.script("printer.lua", "return function(p) return p.raw_input_params .. p.path .. p.requestquery end");
  FakeRequest req;
  HttpResponse r = handlereq(req.ref, Uri::parse("/x.php?a=1"), Uri::parse("/y.php?b=2"), {},
                             FormFields{{"c", "3"}}, "page");
  // The path comes from the final URI but requestquery from the request, question mark included,
  // which is why the text ends in /y.php?a=1.
  EXPECT_EQ(r.body, "[(\"a\",\"1\"),(\"b\",\"2\"),(\"c\",\"3\")]/y.php?a=1");
}

TEST(Printer, FailureShowsOnlyAsRedBlockInThePage) {
  ScriptDir dir;
  // A second return value counts as a failure, even though the first one is a usable page.
  dir.script("printer.lua", "return function(p) return p.text, 'second' end");
  FakeRequest req;
  ::testing::internal::CaptureStdout();
  HttpResponse r = handlereq(req.ref, Uri::parse("/x.php"), Uri::parse("/x.php"), {}, std::nullopt, "page");
  const Text out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, insert_error_message(
                        "printer.lua error: Lua printer call error, return values = [Just \"page\",Just \"second\"]\n",
                        "page"));
  EXPECT_EQ(out.find("printer.lua"), Text::npos);
}

// The guard of the special pages: which road answers, by state and paths.
struct StateCheckCase {
  const char* name;
  bool canRead;
  const char* path;
  bool fetchFailed;
  const char* finalPath;
  const char* expectedBody;  // "special", or what the fetched page became
  bool warned;
};

class FinalStateCheck : public ::testing::TestWithParam<StateCheckCase> {};

TEST_P(FinalStateCheck, PicksTheAnswer) {
  const StateCheckCase& c = GetParam();
  ScriptDir dir;
  dir.script("printer.lua", "return function(p) return 'printed:' .. p.text end");
  FakeRequest req;
  req.ref.stateAvailable = c.canRead;
  int fetches = 0;
  // The fake also checks that the guard fetches the very path the browser asked for. The failed
  // flag and final path it returns decide what becomes of the page.
  req.ref.processingRefStuff.processPage = [&](const RefType&, const Uri& uri, const OptFormFields&) {
    ++fetches;
    EXPECT_EQ(uri.path(), c.path);
    return Waiter<PageResult>::ready(PageResult{c.fetchFailed, "game", Uri::parse(c.finalPath), nullptr});
  };
  ::testing::internal::CaptureStdout();
  HttpResponse r = final_state_check(req.ref, Uri::parse(c.path), std::nullopt,
                                     [] { return makeResponse("special", {}); });
  const Text out = ::testing::internal::GetCapturedStdout();

  // "red" is a marker for the error block, which is too long to repeat in the table.
  const Text expected = Text(c.expectedBody) == "red"
                            ? insert_error_message("Error: quorvane can't read state!", "game")
                            : Text(c.expectedBody);
  EXPECT_EQ(r.body, expected);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(fetches, Text(c.expectedBody) == "special" ? 0 : 1);
  EXPECT_EQ(out.find("Error: Can't read state! Don't log in for the first time in a day while in a fight or "
                     "choice noncombat, and don't log in while in valhalla!") != Text::npos,
            c.warned);
}

// The login and afterlife pages get through even when the state cannot be read. For the others the
// final path decides: /fight.php and /choice.php give the error block, while another page goes
// through the printer, as the "printed:" prefix shows. A page whose fetch failed is passed on
// without that prefix.
INSTANTIATE_TEST_SUITE_P(
    Roads, FinalStateCheck,
    ::testing::Values(
        StateCheckCase{"readable", true, "/custom-settings", false, "/x.php", "special", false},
        StateCheckCase{"login_always", false, "/login.php", false, "/x.php", "special", false},
        StateCheckCase{"afterlife_always", false, "/afterlife.php", false, "/x.php", "special", false},
        StateCheckCase{"unreadable_printed", false, "/custom-settings", false, "/custom-settings", "printed:game",
                       true},
        StateCheckCase{"unreadable_fight", false, "/custom-logs", false, "/fight.php", "red", true},
        StateCheckCase{"unreadable_choice", false, "/custom-logs", false, "/choice.php", "red", true},
        StateCheckCase{"unreadable_failed_page_unprinted", false, "/custom-logs", true, "/error", "game", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane
