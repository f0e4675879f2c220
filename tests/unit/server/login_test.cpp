#include "server/login.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(LoginTransport, TheFirstPasswordFieldDecides) {
  struct Case {
    FormFields form;
    bool plain;
  } cases[] = {
      {{{"loginname", "a"}}, false},                                  // no password field: https
      {{{"loginname", "a"}, {"password", "secret"}}, false},          // filled: https
      {{{"loginname", "a"}, {"password", ""}}, true},                 // empty: plain
      {{{"loginname", "a"}, {"password", ""}, {"password", "x"}}, true},  // only the first one counts
      {{{"password", "first"}, {"password", ""}}, false},
      {{{"password", ""}, {"password", ""}}, true},
      {{{"Password", ""}}, false},                                    // the name is exact
      {{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loginOverPlainHttp(c.form), c.plain) << ::testing::PrintToString(c.form);
  }
}

}  // namespace
}  // namespace quorvane
