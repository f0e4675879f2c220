#include "hardcoded_game_stuff/version_check.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(VersionCheck, AnnouncementsAreCleanedAndChecked) {
  struct Case {
    Text body;
    Text version;
  } cases[] = {
      {"3.1\r\n", "3.1"},
      {"3.0 release", "3.0release"},
      {"\t 3.1-beta\f\v", "3.1-beta"},
      {"3.1\xa0", "3.1"},
      {Text(100, 'a'), Text(100, 'a')},
      {Text(101, 'a'), "?"},
      {"", "?"},
      {" \n", "?"},
      {"<html><body>Not Found</body></html>", "?"},
      {"3.1_rc", "?"},
      {"3.1\xe9", "?"},
  };
  for (const Case& c : cases) EXPECT_EQ(checkAnnouncedVersion(c.body), c.version) << c.body;
}

TEST(VersionCheck, CurrentVersionIsTheProgramVersion) {
  EXPECT_EQ(current_version(), "3.0-release-candidate-2-beta");
}

}  // namespace
}  // namespace quorvane
