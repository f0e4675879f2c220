/*
 * Checks the routing helpers: chooseRoad picks the handler for a request from its path and the
 * presence of a body, allParams joins query and body fields, and requestType names the method.
 */
#include "server/request_handler.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

struct RoadCase {
  const char* uri;
  bool hasBody;
  Road road;
};

TEST(Routing, FirstMatchingRuleDecides) {
  const RoadCase cases[] = {
      {"/custom-clear-lua-script-cache", false, Road::SpecialPage},
      {"/custom-logs?which=x", false, Road::SpecialPage},
      {"/custom-settings", true, Road::SpecialPage},
      {"/quorvane-automation-script", false, Road::SpecialPage},
      {"/login.php", true, Road::Login},
      {"/login.php?loginid=1", true, Road::Login},
      {"/login.php", false, Road::Normal},  // without a body it is an ordinary page
      {"/Custom-Settings", false, Road::Normal},  // paths compare case-sensitively
      {"/custom-settings/", false, Road::Normal},
      {"/custom-logs.php", false, Road::Normal},
      {"/main.php", true, Road::Normal},
      {"/logout.php", false, Road::Normal},
  };
  for (const RoadCase& c : cases) {
    // The field itself is of no interest to the table; the cases differ in whether a body is
    // there.
    OptFormFields body = c.hasBody ? OptFormFields(FormFields{{"a", "b"}}) : std::nullopt;
    EXPECT_EQ(chooseRoad(Uri::parse(c.uri), body), c.road) << c.uri << " body=" << c.hasBody;
  }
}

TEST(Routing, AllParamsPutTheQueryBeforeTheBody) {
  // pwd appears in both places and both values are kept, so a search from the front meets the
  // query's value first.
  EXPECT_EQ(allParams(Uri::parse("/p?pwd=q&x=1"), FormFields{{"pwd", "b"}}),
            (FormFields{{"pwd", "q"}, {"x", "1"}, {"pwd", "b"}}));
  EXPECT_EQ(allParams(Uri::parse("/p"), std::nullopt), FormFields{});
  EXPECT_EQ(allParams(Uri::parse("/p"), FormFields{}), FormFields{});
}

TEST(Routing, RequestTypeFollowsTheBodyNotTheMethod) {
  EXPECT_EQ(requestType(std::nullopt), "GET");
  // An empty but present body is still a POST; only a missing one makes a GET.
  EXPECT_EQ(requestType(FormFields{}), "POST");
  EXPECT_EQ(requestType(FormFields{{"a", ""}}), "POST");
}

}  // namespace
}  // namespace quorvane
