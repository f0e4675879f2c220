/*
 * Checks how an announced version text is cleaned and validated, and how the latest version is
 * fetched over HTTP. The first tests work on plain strings; the later ones put a loopback server,
 * or a port that refuses connections, behind the maker server setting.
 */
#include "hardcoded_game_stuff/version_check.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace quorvane {
namespace {

// Whitespace is removed everywhere, even inside, and so is the byte \xa0. What remains must be 1
// to 100 accepted characters; otherwise the result is "?", as for 101 letters, an underscore or
// markup.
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

namespace quorvane {
namespace {

using testing_support::FakeHttpServer;

class LatestVersion : public testing_support::ScratchDirTest {};

TEST_F(LatestVersion, AsksTheMakersServerEveryTimeWithTheClientTag) {
  FakeHttpServer maker({{"/quorvane/latest-version", {200, "3.1-beta\r\n"}}});
  env_.set("QUORVANE_MAKER_SERVER", maker.hostPort());
  EXPECT_EQ(latest_version(), "3.1-beta");
  // The second call must produce a second request, which the count below confirms.
  EXPECT_EQ(latest_version(), "3.1-beta");
  auto seen = maker.seen();
  ASSERT_EQ(seen.size(), 2u);  // nothing is cached
  EXPECT_EQ(seen[0].path, "/quorvane/latest-version");
  EXPECT_EQ(seen[0].userAgent, "quorvane/3.0-release-candidate-2-beta");
}

TEST_F(LatestVersion, AFailedFetchFailsTheCall) {
  // The settings point at a port that refuses connections.
  EXPECT_THROW(latest_version(), std::exception);
}

}  // namespace
}  // namespace quorvane
