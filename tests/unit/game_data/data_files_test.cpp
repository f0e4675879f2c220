/*
 * Tests the stamps that record when the data files were last updated and attempted, and the check
 * that decides from them whether to download again. Stamps are written and read as text; the check
 * gets a fixed time and a callback standing for the download. The table-driven cases fill the two
 * stamp files, run the check and compare callback runs, console lines and both files afterwards.
 * The remaining tests cover a missing cache folder, paths the file system refuses and two checks
 * at once. The check tests use relative paths inside a scratch directory.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "game_data/test_support.h"
#include "hardcoded_game_stuff/data_files.h"
#include "logging/printed_form.h"
#include "vyr/util.h"
#include "vyr/util_types.h"

namespace quorvane {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing_support::consoleLinesOf;
using testing_support::ScratchDirTest;

// The quarter second keeps a fraction in the stamps, so a stamp that lost its fraction on writing
// or reading would shift the ages the cases below state exactly.
const UtcTime kNow = sys_days{2026y / March / 1} + 10h + 250ms;

// The stamp a program with client tag `tag` wrote `age` before kNow.
std::string stampAged(duration<double> age, const std::string& tag = productToken()) {
  // The age is a floating-point duration so cases can pass halves such as 7199.5s; the cast brings
  // it to clock ticks before the subtraction.
  return showValue(DataStamp{tag, kNow - duration_cast<system_clock::duration>(age)});
}

// Whole seconds print without a fraction and a fraction without trailing zeros: noon plus 1500ms
// ends in 12:00:01.5, not 12:00:01.500.
TEST(DataStamp, PrintsTagAndPlainUtcTimeWithoutLineBreak) {
  const UtcTime noon = sys_days{2012y / May / 12} + 12h;
  EXPECT_EQ(stampText(noon), "(\"quorvane/3.0-release-candidate-2-beta\",2012-05-12 12:00:00 UTC)");
  EXPECT_EQ(stampText(noon + 1500ms),
            "(\"quorvane/3.0-release-candidate-2-beta\",2012-05-12 12:00:01.5 UTC)");
}

TEST(DataStamp, ReadsBackToTheSameTime) {
  // A print that dropped the last digits would pass with a rounded time but fail the equality
  // below.
  const UtcTime now = nowUtc();  // the clock's full resolution
  std::optional<DataStamp> stamp = readStamp(stampText(now));
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->first, productToken());
  EXPECT_EQ(stamp->second, now);
  // One trailing line break is accepted, as an editor may leave it; a blank or a second break
  // makes the whole stamp unreadable.
  EXPECT_TRUE(readStamp(stampText(now) + "\n").has_value());
  EXPECT_FALSE(readStamp(stampText(now) + " ").has_value());
  EXPECT_FALSE(readStamp(stampText(now) + "\n\n").has_value());
  EXPECT_FALSE(readStamp("failed").has_value());
}

// The number is in plain decimal form with just the digits it needs, also below a millisecond and
// for negative ages: 1250us shows as 0.00125s.
TEST(DataStamp, ShowsAgeInSecondsWithItsFraction) {
  struct Case {
    system_clock::duration age;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {duration_cast<system_clock::duration>(90061500ms), "90061.5s"},
      {86400s, "86400s"},
      {0s, "0s"},
      {duration_cast<system_clock::duration>(1250us), "0.00125s"},
      {duration_cast<system_clock::duration>(-1500ms), "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(showSeconds(c.age), c.shown);
}

// The state a stamp file must be in after a check. Untouched compares with the text written before
// the check, so it fits only cases that wrote the file.
enum class After { Absent, Untouched, NowStamp, Failed };

struct CheckCase {
  std::string name;
  std::optional<std::string> lastUpdate;   // file content before; nullopt: no file
  std::optional<std::string> lastAttempt;  // likewise
  // Makes the callback throw; the check is expected to catch that, print it and record the
  // failure.
  bool downloadFails;
  // Whether the check must call the callback at all, whatever its outcome.
  bool runs;
  std::vector<std::string> lines;
  After lastUpdateAfter;
  After lastAttemptAfter;
};

class CheckDataFilesTest : public ScratchDirTest {
 protected:
  // Checks one stamp file against its expected state. The ASSERT leaves just this helper, so the
  // table goes on with its next case after a failure.
  void expectFile(const char* path, After after, const std::optional<std::string>& before,
                  const std::string& name) {
    SCOPED_TRACE(name + ": " + path);
    switch (after) {
      case After::Absent:
        EXPECT_FALSE(std::filesystem::exists(path));
        break;
      case After::Untouched:
        ASSERT_TRUE(before.has_value());
        EXPECT_EQ(readFile(path), *before);
        break;
      case After::NowStamp:
        EXPECT_EQ(readFile(path), stampText(kNow));
        break;
      // The failure marker is the bare word, without tag, time or line break; the cases starting
      // from a failed update feed the same text back in.
      case After::Failed:
        EXPECT_EQ(readFile(path), "failed");
        break;
    }
  }
};

// An update stamp with this program's tag counts as fresh below 86400s, so 86399s skips and 86400s
// runs. After that the attempt stamp decides: below 7200s it holds the download back, at 7200s it
// no longer does. Another tag or an unreadable stamp gives no such protection. The stale case with
// a 60s old attempt shows both rules together: 90000s would run, but the attempt stops it. The
// opening line says Updating with the age if the old stamp was readable, else Downloading.
TEST_F(CheckDataFilesTest, DecidesByStampAgeAndTag) {
  // Built from the same error the callback throws, so the expected line follows however
  // displayText words it.
  const std::string failedUpdate = "Failed to update data files: " + displayText(InternalError("no sources"));
  const std::vector<CheckCase> cases = {
      {"first start", std::nullopt, std::nullopt, false, true,
       {"Downloading data files...", "Data files updated."}, After::NowStamp, After::NowStamp},
      {"fresh, a second short of a day", stampAged(86399s), std::nullopt, false, false, {},
       After::Untouched, After::Absent},
      {"exactly a day old", stampAged(86400s), std::nullopt, false, true,
       {"Updating data files... [86400s old]", "Data files updated."}, After::NowStamp, After::NowStamp},
      {"fractional age", stampAged(90061.5s), std::nullopt, false, true,
       {"Updating data files... [90061.5s old]", "Data files updated."}, After::NowStamp, After::NowStamp},
      {"another version's fresh stamp", stampAged(60s, "quorvane/2.9-beta"), std::nullopt, false, true,
       {"Updating data files... [60s old]", "Data files updated."}, After::NowStamp, After::NowStamp},
      {"failed, attempt an hour ago", "failed", stampAged(3600s), false, false, {}, After::Untouched,
       After::Untouched},
      {"failed, attempt just under two hours ago", "failed", stampAged(7199.5s), false, false, {},
       After::Untouched, After::Untouched},
      {"failed, attempt exactly two hours ago", "failed", stampAged(7200s), false, true,
       {"Downloading data files...", "Data files updated."}, After::NowStamp, After::NowStamp},
      {"failed, attempt three hours ago", "failed", stampAged(10800s), false, true,
       {"Downloading data files...", "Data files updated."}, After::NowStamp, After::NowStamp},
      {"failed, another version's attempt an hour ago", "failed", stampAged(3600s, "quorvane/2.9-beta"),
       false, true, {"Downloading data files...", "Data files updated."}, After::NowStamp, After::NowStamp},
      {"stale while an attempt runs", stampAged(90000s), stampAged(60s), false, false, {}, After::Untouched,
       After::Untouched},
      {"stale, unreadable attempt stamp", stampAged(90000s), "junk", false, true,
       {"Updating data files... [90000s old]", "Data files updated."}, After::NowStamp, After::NowStamp},
      {"unreadable update stamp", "(\"quorvane/3.0-release-candidate-2-beta\",yesterday)", std::nullopt,
       false, true, {"Downloading data files...", "Data files updated."}, After::NowStamp, After::NowStamp},
      {"fresh stamp with one line break", stampAged(10s) + "\n", std::nullopt, false, false, {},
       After::Untouched, After::Absent},
      {"fresh stamp with a trailing blank", stampAged(10s) + " ", std::nullopt, false, true,
       {"Downloading data files...", "Data files updated."}, After::NowStamp, After::NowStamp},
      {"download fails", std::nullopt, std::nullopt, true, true, {"Downloading data files...", failedUpdate},
       After::Failed, After::NowStamp},
      {"stale and the download fails", stampAged(100000s), stampAged(8000s), true, true,
       {"Updating data files... [100000s old]", failedUpdate}, After::Failed, After::NowStamp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stamps left by the case before would otherwise decide this one.
    std::filesystem::remove_all("cache");
    if (c.lastUpdate) writeFile(lastUpdateFile, *c.lastUpdate);
    if (c.lastAttempt) writeFile(lastAttemptFile, *c.lastAttempt);
    int runs = 0;
    // Stays empty if the callback never runs; filled inside it, because afterwards the file can't
    // show whether the attempt was stamped before or after the download.
    std::optional<std::string> attemptDuringRun;
    auto lines = consoleLinesOf([&] {
      check_data_files(kNow, [&] {
        ++runs;
        attemptDuringRun = readFile(lastAttemptFile);
        if (c.downloadFails) throw InternalError("no sources");
      });
    });
    EXPECT_EQ(runs, c.runs ? 1 : 0);
    EXPECT_EQ(lines, c.lines);
    if (c.runs) {
      // The attempt is stamped before the download starts, so a check that
      // begins meanwhile does not start a second one.
      EXPECT_EQ(attemptDuringRun, stampText(kNow));
    }
    expectFile(lastUpdateFile, c.lastUpdateAfter, c.lastUpdate, c.name);
    expectFile(lastAttemptFile, c.lastAttemptAfter, c.lastAttempt, c.name);
  }
}

TEST_F(CheckDataFilesTest, CreatesTheCacheFolderBeforeTheFirstStamp) {
  ASSERT_FALSE(std::filesystem::exists("cache"));
  auto lines = consoleLinesOf([&] { check_data_files(kNow, [] {}); });
  EXPECT_EQ(lines, (std::vector<std::string>{"Downloading data files...", "Data files updated."}));
  EXPECT_EQ(readFile(lastAttemptFile), stampText(kNow));
  EXPECT_EQ(readFile(lastUpdateFile), stampText(kNow));
}

// File system trouble with a stamp must leave the check as an exception, before the callback runs,
// and not turn into the Failed line. A folder in place of a stamp stops the check before it
// prints; a plain file where the folder belongs lets the stamps pass as missing, so the
// Downloading line appears before the write fails.
TEST_F(CheckDataFilesTest, StampFilesTheFileSystemRefusesFailTheCheck) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"update stamp cannot be read", [] { std::filesystem::create_directories(lastUpdateFile); }, {}},
      {"attempt stamp cannot be read", [] { std::filesystem::create_directories(lastAttemptFile); }, {}},
      {"attempt stamp cannot be written", [] { writeFile("cache/data", "a file, not a folder"); },
       {"Downloading data files..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all("cache");
    c.prepare();
    int runs = 0;
    // Must be paired with GetCapturedStdout below; the throw is swallowed by the macro between
    // them, so the capture is ended in each round.
    testing::internal::CaptureStdout();
    EXPECT_ANY_THROW(check_data_files(kNow, [&] { ++runs; }));
    auto lines = testing_support::splitOutput(testing::internal::GetCapturedStdout());
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(runs, 0);
    // Not a plain existence test, since the first case puts a folder at this very path.
    EXPECT_FALSE(std::filesystem::is_regular_file(lastUpdateFile));
  }
}

// Holds the first check inside its callback while a second one is made. The second must return
// without waiting: release is set after it, so a check that waited for the first would hang the
// test.
TEST_F(CheckDataFilesTest, ACheckWhileAnotherRunsReturnsAtOnce) {
  std::promise<void> started;
  std::promise<void> release;
  int secondRuns = 0;
  auto lines = consoleLinesOf([&] {
    std::thread first([&] {
      check_data_files(kNow, [&] {
        started.set_value();
        release.get_future().wait();
      });
    });
    // Passes once the first check is inside its callback, so the second one is sure to overlap it.
    started.get_future().wait();
    // The attempt stamp is as old as the retry interval here: only the
    // running check keeps the second one from downloading.
    check_data_files(kNow + retryInterval, [&] { ++secondRuns; });
    release.set_value();
    // Joined inside the captured block so that the first check's closing line is among the lines
    // compared.
    first.join();
  });
  EXPECT_EQ(secondRuns, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"Downloading data files...", "Data files updated."}));
}

}  // namespace
}  // namespace quorvane
