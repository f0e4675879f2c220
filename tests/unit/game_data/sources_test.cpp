/*
 * Checks how downloaded game data is turned into lines and tab-separated rows, and how a file is
 * fetched from a primary address with a mirror as fallback. The fetching tests run against
 * loopback servers with fixed replies, so they can compare both the returned text and the requests
 * that each server recorded. Settings in the environment steer which server is asked; the fixture
 * points them at a refusing port first, and a test overrides the ones it needs before it calls the
 * loader.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game_data/test_support.h"
#include "hardcoded_game_stuff/data_settings.h"
#include "hardcoded_game_stuff/sources.h"
#include "vyr/util.h"

namespace quorvane {
namespace {

using testing_support::consoleLinesOf;
using testing_support::countPrefixed;
using testing_support::FakeHttpServer;
using testing_support::RefusingPort;
using testing_support::ScratchDirTest;

// A line feed ends a line instead of separating two, so "a\n" gives one line and a lone "\n" gives
// one empty line, while "a\n\nb" keeps the empty line in the middle. Carriage returns are left in
// the text for later steps to deal with.
TEST(SplitLines, SplitsAtLineFeedsOnly) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\r\n", {"a\r", "b\r"}},
      {"\n", {""}},
  };
  // PrintToString escapes control characters, which makes "\r" and "\n" readable in a failure
  // message.
  for (const auto& c : cases) EXPECT_EQ(splitLines(c.text), c.lines) << testing::PrintToString(c.text);
}

// The first line is dropped by position, not by content, and a comment is recognised only when #
// is the very first character. In "1\n\n# items\n#\n5\tx\n" that leaves the single row 5, x. Empty
// fields must survive because callers address fields by index.
TEST(TabFileFields, DropsHeaderEmptyAndCommentLinesAndKeepsEveryField) {
  using Rows = std::vector<TabFields>;
  struct Case {
    std::string name;
    std::string text;
    Rows rows;
  };
  const std::vector<Case> cases = {
      {"empty field between two tabs", "1\n12\t\tflask\n", {{"12", "", "flask"}}},
      {"first line dropped whatever it holds", "12\tflask\n13\tvial\n", {{"13", "vial"}}},
      {"only the first line", "2\n", {}},
      {"empty file", "", {}},
      {"empty and comment lines dropped", "1\n\n# items\n#\n5\tx\n", {{"5", "x"}}},
      {"blank before # is data", "1\n #not a comment\n", {{" #not a comment"}}},
      {"carriage return stays in the last field", "1\r\na\tb\r\n", {{"a", "b\r"}}},
      {"a lone carriage return is a line", "1\n\r\n", {{"\r"}}},
      {"trailing tab gives an empty last field", "1\na\t\n", {{"a", ""}}},
      {"last line without line feed counts", "1\na\tb", {{"a", "b"}}},
      {"line without tabs is one field", "1\nplain\n", {{"plain"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(tabFileFields(c.text), c.rows) << c.name;
}

class LoadDataFileTest : public ScratchDirTest {};

TEST_F(LoadDataFileTest, UsesThePrimaryWithoutTouchingTheMirror) {
  FakeHttpServer primary({{"/data.txt", {200, "primary text"}}});
  FakeHttpServer mirror({{"/data.txt", {200, "mirror text"}}});
  Text got;
  // The call runs inside the capture, so an unexpected fallback message would show up in lines.
  auto lines = consoleLinesOf([&] {
    got = load_data_file("http://" + primary.hostPort() + "/data.txt", "http://" + mirror.hostPort() + "/data.txt");
  });
  EXPECT_EQ(got, "primary text");
  EXPECT_TRUE(lines.empty());
  // The text alone would not reveal a needless request to the mirror; its empty request list does.
  EXPECT_TRUE(mirror.seen().empty());
  ASSERT_EQ(primary.seen().size(), 1u);
  EXPECT_EQ(primary.seen()[0].path, "/data.txt");
  EXPECT_EQ(primary.seen()[0].userAgent, productToken());
}

// A refused connection and an HTTP error status must count equally as failure. In particular the
// body of a 404 or 500 page must not be returned as data.
TEST_F(LoadDataFileTest, FallsBackToTheMirrorWhenThePrimaryFails) {
  RefusingPort down;
  FakeHttpServer errorPage({{"/data.txt", {404, "<html>gone</html>"}}});
  FakeHttpServer serverError({{"/data.txt", {500, "<html>oops</html>"}}});
  FakeHttpServer mirror({{"/data.txt", {200, "mirror text"}}});
  struct Case {
    std::string name;
    std::string primary;
  };
  const std::vector<Case> cases = {
      {"refused", down.hostPort()},
      {"404 page", errorPage.hostPort()},
      {"500 page", serverError.hostPort()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Text got;
    auto lines = consoleLinesOf([&] {
      got = load_data_file("http://" + c.primary + "/data.txt", "http://" + mirror.hostPort() + "/data.txt");
    });
    EXPECT_EQ(got, "mirror text");
    // One message per call: the failure of the primary is reported, the successful mirror adds
    // none.
    EXPECT_EQ(countPrefixed(lines, "load_data_file exception: "), 1u);
  }
  // The mirror lives across all three cases, so three recorded requests mean one per case.
  EXPECT_EQ(mirror.seen().size(), cases.size());
}

TEST_F(LoadDataFileTest, AFailedMirrorFailsTheCallWithTheMirrorsError) {
  RefusingPort down;
  FakeHttpServer primaryError({{"/data.txt", {404, "missing"}}});
  FakeHttpServer mirrorError({{"/data.txt", {503, "busy"}}});
  struct Case {
    std::string name;
    std::string primary;
    std::string mirror;
    std::string errorMentions;  // what only the mirror's failure says
  };
  // The two failures are of different kinds in each case, so the text looked for identifies the
  // mirror: a status of 503 against a refusal, then the refused host and port against a 404.
  const std::vector<Case> cases = {
      {"refused, then an error page", down.hostPort(), mirrorError.hostPort(), "503"},
      {"error page, then refused", primaryError.hostPort(), down.hostPort(), down.hostPort()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Captured by hand because the call is expected to throw, and consoleLinesOf would discard the
    // output before passing the exception on.
    testing::internal::CaptureStdout();
    // Stays empty if nothing is thrown, and then the search below finds nothing and the test
    // fails.
    std::string error;
    try {
      load_data_file("http://" + c.primary + "/data.txt", "http://" + c.mirror + "/data.txt");
    } catch (const std::exception& e) {
      error = e.what();
    }
    auto lines = testing_support::splitOutput(testing::internal::GetCapturedStdout());
    EXPECT_NE(error.find(c.errorMentions), std::string::npos) << error;
    EXPECT_EQ(countPrefixed(lines, "load_data_file exception: "), 1u);
  }
}

TEST_F(LoadDataFileTest, LoadTabFileReadsTheRepositoryAndFallsBackToTheMirror) {
  FakeHttpServer repository({{"/viewvc/stobbard/src/data/fullness.txt", {200, "1\nrepo\t1\n"}}});
  // The mirror's fullness.txt differs from the repository's, so a wrong choice of server changes
  // the result instead of passing unnoticed.
  FakeHttpServer maker({{"/quorvane/files/data-mirror/fullness.txt", {200, "1\nmirror\t2\n# c\n"}},
                        {"/quorvane/files/data-mirror/inebriety.txt", {200, "1\nmirror\t3\n"}}});
  env_.set(repositoryServerVar, repository.hostPort());
  env_.set(makerServerVar, maker.hostPort());
  // Joins the first two fields, so the row "repo\t1" becomes "repo/1".
  auto firstField = [](const TabFields& fields) { return std::optional<Text>(fields[0] + "/" + fields[1]); };
  std::vector<Text> fromRepository, fromMirror;
  auto lines = consoleLinesOf([&] {
    fromRepository = loadTabFile<Text>("fullness.txt", firstField);
    fromMirror = loadTabFile<Text>("inebriety.txt", firstField);  // the repository answers 404
  });
  EXPECT_EQ(fromRepository, std::vector<Text>{"repo/1"});
  EXPECT_EQ(fromMirror, std::vector<Text>{"mirror/3"});
  // Only inebriety.txt needed the mirror, hence a single message for two loads.
  EXPECT_EQ(countPrefixed(lines, "load_data_file exception: "), 1u);
}

TEST_F(LoadDataFileTest, LoadTabFileSkipsLinesTheParserRefuses) {
  FakeHttpServer repository({{"/viewvc/stobbard/src/data/x.txt", {200, "1\nkeep\nskip\nkeep too\n"}}});
  env_.set(repositoryServerVar, repository.hostPort());
  // Returning nullopt leaves the row out of the result; rows that are kept stay in file order.
  auto parser = [](const TabFields& fields) {
    return fields[0].rfind("keep", 0) == 0 ? std::optional<Text>(fields[0]) : std::nullopt;
  };
  EXPECT_EQ(loadTabFile<Text>("x.txt", parser), (std::vector<Text>{"keep", "keep too"}));
}

TEST_F(LoadDataFileTest, DefaultAddressesThroughTheUpstreamProxy) {
  FakeHttpServer proxy({{"/viewvc/stobbard/src/data/fullness.txt", {200, "1\nA\t1\n"}},
                        {mainSourcePathDefault, {200, "source"}}});
  // The fixture's SetUp has set these variables to a refusing port. They must be unset, not
  // emptied by other means, for the built-in default addresses to be used.
  for (const char* name : {repositoryServerVar, userScriptServerVar, monsterListServerVar, makerServerVar}) {
    env_.unset(name);
  }
  env_.set("QUORVANE_USE_PROXY_SERVER", proxy.hostPort());
  EXPECT_EQ(loadTabFileFields("fullness.txt"), (std::vector<TabFields>{{"A", "1"}}));
  EXPECT_EQ(load_data_file(mainSourceAddress(), mirrorAddress("Stobbard.java")), "source");
  ASSERT_EQ(proxy.seen().size(), 2u);
  // A client sends a proxy the whole URL as request target, so target shows which host was meant
  // although the connection went to loopback.
  EXPECT_EQ(proxy.seen()[0].target,
            std::string("http://") + repositoryServerDefault + "/viewvc/stobbard/src/data/fullness.txt");
  EXPECT_EQ(proxy.seen()[1].target, std::string("http://") + repositoryServerDefault + mainSourcePathDefault);
  // This address is only built and compared; the successful load above never asked the mirror,
  // which is why the proxy saw two requests.
  EXPECT_EQ(mirrorAddress("faxbot.xml"),
            std::string("http://") + makerServerDefault + "/quorvane/files/data-mirror/faxbot.xml");
}

}  // namespace
}  // namespace quorvane
