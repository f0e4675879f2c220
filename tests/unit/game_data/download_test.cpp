/*
 * Runs the check with the real download routine against local HTTP servers and compares the
 * resulting cache files, stamps, console lines and requests. Small source texts become routes for
 * the primary servers and for a mirror; the fixture points the program's settings at them before
 * the check runs. A source that fails at its primary is fetched from the mirror, and a failure
 * there ends the run. The failing cases show which files are already written at that point and
 * which keep their old content.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "game_data/test_support.h"
#include "hardcoded_game_stuff/data_files.h"
#include "hardcoded_game_stuff/data_settings.h"
#include "hardcoded_game_stuff/parsers.h"
#include "vyr/util.h"

namespace quorvane {
namespace {

using testing_support::consoleLinesOf;
using testing_support::countPrefixed;
using testing_support::FakeHttpServer;
using testing_support::RefusingPort;
using testing_support::Route;
using testing_support::ScratchDirTest;

const UtcTime kNow = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1};

// Small source texts in the formats of the real sources, by mirror name.
std::map<std::string, std::string> sourceTexts() {
  // The texts are just large enough to pass the content checks: both item names the check wants
  // and the semirare it looks for are present. The names differ in case on purpose, as in Bottle
  // of Gin against the item bottle of gin, so the tables meet only if case is ignored. The COOK
  // recipe is there to be dropped.
  return {
      {"itemdescs.txt",
       "1\n# id\tdescid\timage\tname\n1\t101\thelm.gif\tBoris's Helm\n"
       "2\t102\tbp.gif\tOrcish Frat House blueprints\n3\t103\tpie.gif\tCherry Pie\n"
       "4\t104\tgin.gif\tbottle of gin\n"},
      {"fullness.txt", "1\nCherry Pie\t3\t1\n"},
      {"inebriety.txt", "1\nBottle of Gin\t2\t1\n"},
      {"spleenhit.txt", "1\n# nothing here\n"},
      {"concoctions.txt",
       "1\nGin and Tonic\tMIX\tbottle of gin\ttonic water\nOlive Oil\tBSTILL\tolive\nPie\tCOOK\tdough\n"},
      {"Stobbard.java",
       "class Stobbard {\n  { \"All The Rave\", SEMIRARE },\n  { \"Lunchboxing\", SEMIRARE },\n}\n"},
      {"68727.user.js", "var advOptions = {\n  2:[\"Denim Axes\",\"Gain axe\",\"Trade\"],\n};\n"},
      {"67792.user.js",
       "var worthless = eval({\n  7:1\n});\nvar groupList = eval({\n  100:[0]\n});\n"
       "var groupNames = [\"Twinkly\", \"Worthless\"];\n"},
      {"faxbot.xml",
       "<?xml version=\"1.0\"?>\n<faxbot>\n<monsterdata>\n<name>Blooper</name>\n"
       "<actual_name>blooper</actual_name>\n<command>blooper</command>\n<category>Sea</category>\n"
       "</monsterdata>\n</faxbot>\n"},
  };
}

// Serves both as a route on the fake server and as the setting the program reads; the two must
// agree or the primary has no such page.
const char* const kMainSourcePath = "/repo/trunk/Stobbard.java";

// The primary path of each source, in the order the run fetches them.
const std::vector<std::pair<std::string, std::string>> kPrimaryPaths = {
    {"itemdescs.txt", "/viewvc/stobbard/src/data/itemdescs.txt"},
    {"fullness.txt", "/viewvc/stobbard/src/data/fullness.txt"},
    {"inebriety.txt", "/viewvc/stobbard/src/data/inebriety.txt"},
    {"spleenhit.txt", "/viewvc/stobbard/src/data/spleenhit.txt"},
    {"concoctions.txt", "/viewvc/stobbard/src/data/concoctions.txt"},
    {"Stobbard.java", kMainSourcePath},
    {"68727.user.js", "/scripts/source/68727.user.js"},
    {"67792.user.js", "/scripts/source/67792.user.js"},
    {"faxbot.xml", "/faxbot/faxbot.xml"},
};

// A name absent from the texts gets no route, which is how a test makes one primary source missing
// while the others still answer.
std::map<std::string, Route> primaryRoutes(const std::map<std::string, std::string>& texts) {
  std::map<std::string, Route> routes;
  for (const auto& [name, path] : kPrimaryPaths) {
    if (texts.count(name)) routes[path] = {200, texts.at(name)};
  }
  return routes;
}

// The mirror keeps its files in one folder under their plain names, so the map's keys are used
// directly, unlike the primary paths, which need the table above.
std::map<std::string, Route> mirrorRoutes(const std::map<std::string, std::string>& texts) {
  std::map<std::string, Route> routes;
  for (const auto& [name, text] : texts) routes["/quorvane/files/data-mirror/" + name] = {200, text};
  return routes;
}

// Reduces the recorded requests to their paths and keeps their order, so a comparison checks both
// which sources were asked and in what sequence.
std::vector<std::string> targets(const FakeHttpServer& server) {
  std::vector<std::string> seen;
  for (const auto& request : server.seen()) seen.push_back(request.path);
  return seen;
}

// What sourceTexts must turn into. Item 100 goes to Twinkly through its index 0, and item 7 comes
// from the worthless list. The first string of a choice, Denim Axes, is its title and is left out
// of the spoilers. Bottle of gin gets drunkenness 2 from the table entry written in other case.
const std::map<std::string, std::string> kExpectedCache = {
    {itemsFile,
     "[[(\"name\",\"Boris's Helm\"),(\"id\",\"1\")],[(\"name\",\"Orcish Frat House blueprints\"),(\"id\",\"2\")],"
     "[(\"name\",\"Cherry Pie\"),(\"id\",\"3\"),(\"fullness\",\"3\")],"
     "[(\"name\",\"bottle of gin\"),(\"id\",\"4\"),(\"drunkenness\",\"2\")]]\n"},
    {recipesFile,
     "[(\"Gin and Tonic\",[(\"type\",\"cocktailcrafting\"),"
     "(\"ingredients\",\"[(1,\\\"bottle of gin\\\"),(2,\\\"tonic water\\\")]\")]),"
     "(\"Olive Oil\",[(\"type\",\"still\"),(\"ingredient\",\"\\\"olive\\\"\")])]\n"},
    {semiraresFile, "[\"All The Rave\",\"Lunchboxing\"]\n"},
    {choiceSpoilersFile, "[[(\"choice number\",\"2\"),(\"spoilers\",\"[\\\"Gain axe\\\",\\\"Trade\\\"]\")]]\n"},
    {pulverizeGroupsFile, "[(\"Twinkly\",[100]),(\"Worthless\",[7])]\n"},
    {monsterListFile,
     "[[(\"name\",\"blooper\"),(\"command\",\"blooper\"),(\"category\",\"Sea\"),(\"description\",\"Blooper\")]]\n"},
};

// Fixture for whole runs. The servers must be set before runCheck, since the download reads its
// addresses through these settings.
class DataUpdateTest : public ScratchDirTest {
 protected:
  void pointPrimariesAt(const std::string& hostPort) {
    env_.set(repositoryServerVar, hostPort);
    env_.set(userScriptServerVar, hostPort);
    env_.set(monsterListServerVar, hostPort);
    // The path of this one source is a setting too, besides its server.
    env_.set(mainSourcePathVar, kMainSourcePath);
  }
  void pointMirrorAt(const std::string& hostPort) { env_.set(makerServerVar, hostPort); }

  // Runs the real download at the fixed time, so the stamps can be compared with stampText(kNow)
  // exactly.
  std::vector<std::string> runCheck() {
    return consoleLinesOf([] { check_data_files(kNow, downloadDataFiles); });
  }

  // Compares every listed file and names its path on a mismatch; files outside the map are not
  // looked at.
  void expectCache(const std::map<std::string, std::string>& expected) {
    for (const auto& [path, text] : expected) EXPECT_EQ(readFile(path), text) << path;
  }
};

TEST_F(DataUpdateTest, WritesEveryCacheFileFromThePrimarySources) {
  FakeHttpServer primary(primaryRoutes(sourceTexts()));
  // Serves the same texts as the primary, so the cache alone can't tell which one was used; the
  // empty request list below does.
  FakeHttpServer mirror(mirrorRoutes(sourceTexts()));
  pointPrimariesAt(primary.hostPort());
  pointMirrorAt(mirror.hostPort());

  EXPECT_EQ(runCheck(), (std::vector<std::string>{"Downloading data files...", "Data files updated."}));
  expectCache(kExpectedCache);
  EXPECT_EQ(readFile(lastUpdateFile), stampText(kNow));

  std::vector<std::string> expectedOrder;
  for (const auto& [name, path] : kPrimaryPaths) expectedOrder.push_back(path);
  EXPECT_EQ(targets(primary), expectedOrder);
  EXPECT_TRUE(mirror.seen().empty());
  // Each request must carry the program's tag as its user agent, the same text that goes into the
  // stamps.
  for (const auto& request : primary.seen()) EXPECT_EQ(request.userAgent, productToken());
}

// Each source fails once at its primary and logs one line before the mirror is asked. With nine
// sources that makes eleven lines, counting the opening and the closing one.
TEST_F(DataUpdateTest, WithThePrimariesDownEveryFileComesFromTheMirror) {
  RefusingPort down;
  FakeHttpServer mirror(mirrorRoutes(sourceTexts()));
  pointPrimariesAt(down.hostPort());
  pointMirrorAt(mirror.hostPort());

  auto lines = runCheck();
  EXPECT_EQ(countPrefixed(lines, "load_data_file exception: "), kPrimaryPaths.size());
  // Stops the test here on an empty list, for which front and back are undefined.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Downloading data files...");
  EXPECT_EQ(lines.back(), "Data files updated.");
  EXPECT_EQ(lines.size(), kPrimaryPaths.size() + 2);
  expectCache(kExpectedCache);

  std::vector<std::string> expectedOrder;
  for (const auto& [name, path] : kPrimaryPaths) expectedOrder.push_back("/quorvane/files/data-mirror/" + name);
  EXPECT_EQ(targets(mirror), expectedOrder);
}

// The first source already fails at both places, which ends the run: one load exception, then the
// failure line. An items file from an earlier run has to survive this.
TEST_F(DataUpdateTest, WithEverySourceDownTheUpdateFailsAndSaysSo) {
  RefusingPort down;
  pointPrimariesAt(down.hostPort());
  pointMirrorAt(down.hostPort());
  writeFile(itemsFile, "[]\n");

  auto lines = runCheck();
  ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "Downloading data files...");
  // A search from the end limited to position 0 finds the prefix only at the start, so 0 means the
  // line begins with it. The rest of the line depends on the system's error text.
  EXPECT_EQ(lines[1].rfind("load_data_file exception: ", 0), 0u);
  EXPECT_EQ(lines[2].rfind("Failed to update data files: ", 0), 0u);
  EXPECT_EQ(readFile(lastUpdateFile), "failed");
  EXPECT_EQ(readFile(lastAttemptFile), stampText(kNow));
  EXPECT_EQ(readFile(itemsFile), "[]\n");

  // Within two hours nothing is tried again.
  auto again = consoleLinesOf([] { check_data_files(kNow + std::chrono::hours(1), downloadDataFiles); });
  // The attempt stamp is an hour old here, so the second check stays silent although the update is
  // marked failed.
  EXPECT_TRUE(again.empty());
}

// A 404 from the primary counts as a failure and leads to the mirror; the 500 page there must end
// the run, not be parsed into an empty recipe list. The old recipes therefore stay.
TEST_F(DataUpdateTest, AnErrorPageIsNeverTakenForData) {
  auto texts = sourceTexts();
  texts.erase("concoctions.txt");  // the repository answers 404 for it
  FakeHttpServer primary(primaryRoutes(texts));
  FakeHttpServer mirror({{"/quorvane/files/data-mirror/concoctions.txt", {500, "<html>Server Error</html>"}}});
  pointPrimariesAt(primary.hostPort());
  pointMirrorAt(mirror.hostPort());
  writeFile(recipesFile, "[(\"Old\",[(\"type\",\"still\"),(\"ingredient\",\"\\\"x\\\"\")])]\n");

  auto lines = runCheck();
  EXPECT_EQ(countPrefixed(lines, "load_data_file exception: "), 1u);
  EXPECT_EQ(countPrefixed(lines, "Failed to update data files: "), 1u);
  EXPECT_EQ(readFile(recipesFile), "[(\"Old\",[(\"type\",\"still\"),(\"ingredient\",\"\\\"x\\\"\")])]\n");
  EXPECT_EQ(readFile(itemsFile), kExpectedCache.at(itemsFile));  // written before the failing step
  EXPECT_FALSE(std::filesystem::exists(semiraresFile));          // after it
  EXPECT_EQ(readFile(lastUpdateFile), "failed");
}

// A content check that fails is weaker than an error: the old file is kept, messages are printed,
// and the later steps still run. The items lack the blueprints and the semirares lack All The
// Rave. The update is stamped as done all the same. No mirror is set, as the primary answers for
// each source.
TEST_F(DataUpdateTest, FailedChecksSkipTheirFileAndTheRunGoesOn) {
  auto texts = sourceTexts();
  texts["itemdescs.txt"] = "1\n1\t101\thelm.gif\tBoris's Helm\n3\t103\tpie.gif\tCherry Pie\n";
  texts["Stobbard.java"] = "class Stobbard {\n  { \"Lunchboxing\", SEMIRARE },\n}\n";
  FakeHttpServer primary(primaryRoutes(texts));
  pointPrimariesAt(primary.hostPort());
  writeFile(itemsFile, "old items\n");
  writeFile(semiraresFile, "old semirares\n");

  auto lines = runCheck();
  // The item messages show the rejected records as already merged with the tables, hence the
  // fullness on Cherry Pie.
  const std::vector<std::string> expected = {
      "Downloading data files...",
      "  ---   ",
      "Error parsing item names!",
      "  ---   ",
      "  2 items, data:",
      "      [[(\"name\",\"Boris's Helm\"),(\"id\",\"1\")],[(\"name\",\"Cherry Pie\"),(\"id\",\"3\"),(\"fullness\",\"3\")]]",
      "  ---   ",
      "Error parsing item names!",
      "  ---   ",
      "Error parsing semirares!",
      "Data files updated.",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(readFile(itemsFile), "old items\n");
  EXPECT_EQ(readFile(semiraresFile), "old semirares\n");
  EXPECT_EQ(readFile(choiceSpoilersFile), kExpectedCache.at(choiceSpoilersFile));
  EXPECT_EQ(readFile(monsterListFile), kExpectedCache.at(monsterListFile));
  EXPECT_EQ(readFile(lastUpdateFile), stampText(kNow));
}

// Unlike a failed content check, a parse error throws and ends the run. Files of earlier steps
// stay written, the old groups are kept, and later sources are not requested.
TEST_F(DataUpdateTest, AParseErrorEndsTheRunAtItsStep) {
  auto texts = sourceTexts();
  texts["67792.user.js"] = "var worthless = eval({\n  7:1\n});\n";  // no group names
  FakeHttpServer primary(primaryRoutes(texts));
  pointPrimariesAt(primary.hostPort());
  writeFile(pulverizeGroupsFile, "[]\n");

  auto lines = runCheck();
  // Two lines mean no load exception among them: the script arrived, and the parser refused it.
  ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[1].rfind("Failed to update data files: ", 0), 0u);
  EXPECT_EQ(readFile(choiceSpoilersFile), kExpectedCache.at(choiceSpoilersFile));
  EXPECT_EQ(readFile(pulverizeGroupsFile), "[]\n");
  EXPECT_FALSE(std::filesystem::exists(monsterListFile));
  EXPECT_EQ(targets(primary).back(), "/scripts/source/67792.user.js");  // the monster list is never fetched
}

}  // namespace
}  // namespace quorvane
