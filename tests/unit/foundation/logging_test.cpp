/*
 * Follows log lines from the call that makes them to the text in the file. Most tests call a
 * logging function on a LogFixture reference, which queues actions, then drain the queues and read
 * the log files back. The interval depth sits in the record shared through globalRefStuff, while
 * each copy of the reference can be given its own queue; tests use this to play a second request.
 * Helper functions build patterns for interval lines, whose times differ from run to run. The last
 * test replaces the draining with a real writer thread.
 */
#include "logging/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <regex>
#include <thread>

#include "foundation/foundation_support.h"
#include "logging/log_file.h"

namespace quorvane {
namespace {

using quorvane::testing::LogFixture;
using quorvane::testing::TempDir;

// Splits at newlines and drops them. A final newline adds no empty entry: "a\nb\n" and "a\nb" both
// give two lines, so this cannot tell whether the last line was terminated.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether the whole of `text` matches the ECMAScript `pattern`.
bool matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

// A printed UTC time padded to 35 characters.
const char* kPaddedTime = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d+)? UTC *)";

// Pattern for the line queued when an interval begins. `mark` holds one colon for each interval
// already open, so two enclosing intervals give "::>]". Both arguments enter the expression
// unescaped; a label containing a dot or a bracket would have to be escaped by the caller.
std::string startLine(const std::string& mark, const std::string& label) {
  return std::string("  \\[") + kPaddedTime + " " + mark + ">\\] " + label;
}
// Pattern for the line of an interval that ended normally: "<" in place of ">", then the elapsed
// time with one decimal. Any number of padding spaces matches, so the column width needs a test of
// its own.
std::string endLine(const std::string& mark, const std::string& label) {
  return std::string("  \\[") + kPaddedTime + " " + mark + "<\\] " + label + " \\( *[0-9]+\\.[0-9]ms\\)";
}

// The 7 comes back through the outer interval, while the inner ones wrap actions that return
// nothing; both kinds must work.
TEST(LogTimeInterval, NestedIntervalsMarkTheirDepth) {
  LogFixture f;
  const int result = logTimeInterval(f.ref, "outer", [&] {
    logTimeInterval(f.ref, "inner", [&] { logTimeInterval(f.ref, "innermost", [] {}); });
    return 7;
  });
  EXPECT_EQ(result, 7);
  EXPECT_EQ(f.global->timingDepth.load(), 0);
  f.drainAll();
  const auto lines = linesOf(f.file("timing-log.txt"));
  // Each interval queues one line on entry and one on exit: three starts going in, then three ends
  // coming out, innermost first.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(matches(lines[0], startLine("", "outer"))) << lines[0];
  EXPECT_TRUE(matches(lines[1], startLine(":", "inner"))) << lines[1];
  EXPECT_TRUE(matches(lines[2], startLine("::", "innermost"))) << lines[2];
  EXPECT_TRUE(matches(lines[3], endLine("::", "innermost"))) << lines[3];
  EXPECT_TRUE(matches(lines[4], endLine(":", "inner"))) << lines[4];
  EXPECT_TRUE(matches(lines[5], endLine("", "outer"))) << lines[5];
  // The time field is exactly 35 wide when the time is shorter.
  EXPECT_EQ(lines[0].substr(3 + 35, 2), " >");
}

// An action that throws leaves a start line but no end line. Each enclosing interval reports the
// exception as it passes, so the console names "fails" before "outer".
TEST(LogTimeInterval, FailingActionPrintsPassesOnAndRestoresTheDepth) {
  LogFixture f;
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(logTimeInterval(f.ref, "outer",
                               [&] {
                                 logTimeInterval(f.ref, "fails", [&]() -> int { throw InternalError("boom"); });
                                 return 0;
                               }),
               InternalError);
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(console, "log:fails exception: InternalError \"boom\"\nlog:outer exception: InternalError \"boom\"\n");
  EXPECT_EQ(f.global->timingDepth.load(), 0);
  // A failure that is no std::exception (a Lua error) unwinds through it too.
  EXPECT_ANY_THROW(logTimeInterval(f.ref, "foreign", []() -> int { throw 5; }));
  EXPECT_EQ(f.global->timingDepth.load(), 0);
  // A depth left too high by either failure would put colons in front of this interval's marks.
  logTimeInterval(f.ref, "after", [] {});
  f.drainAll();
  const auto lines = linesOf(f.file("timing-log.txt"));
  // Start lines only for the failed ones; the next interval is at depth 0 again.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(matches(lines[0], startLine("", "outer"))) << lines[0];
  EXPECT_TRUE(matches(lines[1], startLine(":", "fails"))) << lines[1];
  EXPECT_TRUE(matches(lines[2], startLine("", "foreign"))) << lines[2];
  EXPECT_TRUE(matches(lines[3], startLine("", "after"))) << lines[3];
  EXPECT_TRUE(matches(lines[4], endLine("", "after"))) << lines[4];
}

// Copying the reference copies the pointer to the shared record, so both requests use one depth
// counter. "page" raises it from 0 to 1, and "chat", on another thread, starts there and gets a
// single colon.
TEST(LogTimeInterval, DepthCountsIntervalsOfOtherRequestsToo) {
  LogFixture f;
  RefType other = f.ref;  // another request: its own queue, the same program-wide record
  auto otherChan = std::make_shared<LogQueue>();
  other.logRefStuff.logChan = otherChan;
  logTimeInterval(f.ref, "page", [&] {
    // Joining inside the action keeps "page" open until "chat" has ended; without it the depth
    // "chat" sees would depend on thread timing.
    std::thread([&] { logTimeInterval(other, "chat", [] {}); }).join();
  });
  // Only the second queue is run. The two lines of "page" stay in f.logChan, so the file holds
  // just the two of "chat".
  LogFixture::drain(*otherChan);
  const auto lines = linesOf(f.file("timing-log.txt"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(matches(lines[0], startLine(":", "chat"))) << lines[0];
  EXPECT_TRUE(matches(lines[1], endLine(":", "chat"))) << lines[1];
}

TEST(LogLines, FormatsDoNotDependOnTheCLocale) {
  LogFixture f;
  // A script may switch the C locale; a decimal comma must not appear.
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  // Copied at once, because a later setlocale call may overwrite the string behind the pointer.
  const std::string saved = old ? old : "C";
  // Where no such locale is installed this checks the C locale only.
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  const UtcTime start = nowUtc();
  // 1234560 microseconds are 1234.56 ms, printed as "  1234.6": one decimal, eight columns.
  logHttpLine(f.ref, "GET /main.php", start, start + std::chrono::microseconds(1234560));
  queueLuaLine(f.ref, 12.34, "run automate.lua");
  // 123456.8 fills the eight columns exactly, whereas 12.3 above is padded with four spaces.
  queueLuaLine(f.ref, 123456.78, "long");
  // The locale belongs to the whole process, so it is put back before the checks and later tests
  // do not inherit it.
  std::setlocale(LC_NUMERIC, saved.c_str());
  f.drainAll();
  const std::string http = f.file("http-log.txt");
  EXPECT_TRUE(matches(http, std::string("\\[") + kPaddedTime + "\\] \\[  1234\\.6ms\\] GET /main\\.php\n")) << http;
  EXPECT_EQ(f.file("lua-log.txt"), "[    12.3ms] run automate.lua\n[123456.8ms] long\n");
}

TEST(LogLines, EndLineShowsElapsedMillisecondsInSevenColumns) {
  LogFixture f;
  logTimeInterval(f.ref, "slow", [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
  f.drainAll();
  const auto lines = linesOf(f.file("timing-log.txt"));
  ASSERT_EQ(lines.size(), 2u);
  // The match points into lines[1], so that string must outlive `m`.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines[1], m, std::regex(R"(slow \(( *[0-9.]+)ms\)$)")));
  EXPECT_EQ(m[1].length(), 7);
  // Sleeping takes at least the time asked for, which makes 2.0 a firm lower bound. There is no
  // upper bound because a busy machine may take longer.
  EXPECT_GE(std::stod(m[1]), 2.0);
}

// Matching the whole file, rather than searching in it, is what rules out a line for "failing
// call".
TEST(LogLines, LuaLineAfterTheActionAndNoneWhenItFails) {
  LogFixture f;
  EXPECT_EQ(logLua(f.ref, "call", [] { return 5; }), 5);
  EXPECT_THROW(logLua(f.ref, "failing call", []() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  f.drainAll();
  EXPECT_TRUE(matches(f.file("lua-log.txt"), R"(\[ *[0-9]+\.[0-9]ms\] call\n)")) << f.file("lua-log.txt");
}

TEST(LogLines, RetrievedFilesAndLabelLinesUsePrintedForms) {
  LogFixture f;
  // The address is written bare, but texts are quoted and escaped: the value "1", its quotes
  // included, becomes "\"1\"". A negative number is put in parentheses, as in Just (-2).
  logRetrieveFile(f.ref, mkUri("http://h/main.php?a=1"), OptFormFields{{{"a", "\"1\""}}});
  logRetrieveFile(f.ref, Text("x"), std::optional<std::int64_t>(-2));
  logTimeUrl(f.ref, "request", mkUri("/fight.php"));
  logTimeUrl(f.ref, "count", 3);
  logTimingLine(f.ref, "plain line");
  f.drainAll();
  EXPECT_EQ(f.file("files-downloaded.txt"),
            "http://h/main.php?a=1  Just [(\"a\",\"\\\"1\\\"\")]\n\"x\"  Just (-2)\n");
  EXPECT_EQ(f.file("timing-log.txt"), "request: /fight.php\ncount: 3\nplain line\n");
}

// One request must not write more than a bounded amount to the text logs.
TEST(LogLines, EachValueIsCutAtTheLimitAndMarkedWithItsLength) {
  LogFixture f;
  // Exactly at the limit, so it must come out uncut; `longer` exceeds the limit by four bytes.
  const Text whole(kMaxLogValueBytes, 'w');
  const Text longer = Text(kMaxLogValueBytes, 'v') + "tail";
  // The mark gives the size of the whole value, the limit plus 4, not the number of bytes removed.
  const Text cut = Text(kMaxLogValueBytes, 'v') + "...[cut from " + std::to_string(longer.size()) + " bytes]";
  logRetrieveFilePrinted(f.ref, longer, whole);
  logTimeUrlPrinted(f.ref, longer, longer);
  logTimeInterval(f.ref, longer, [] {});
  logHttpLine(f.ref, longer, nowUtc(), nowUtc());
  queueLuaLine(f.ref, 1.0, longer);
  f.drainAll();
  EXPECT_EQ(f.file("files-downloaded.txt"), cut + "  " + whole + "\n");
  const auto timing = linesOf(f.file("timing-log.txt"));
  ASSERT_EQ(timing.size(), 3u);
  // The limit applies to label and value separately, so one line can hold two cut values.
  EXPECT_EQ(timing[0], cut + ": " + cut);
  // (A regular expression over a line this long would overflow the stack.)
  EXPECT_EQ(timing[1].substr(timing[1].size() - cut.size() - 3), ">] " + cut);
  // The offset `at + 3 + cut.size()` steps over "<] " and the label, leaving only the short
  // elapsed time for the regular expression.
  const std::size_t at = timing[2].find("<] " + cut + " (");
  ASSERT_NE(at, std::string::npos);
  EXPECT_TRUE(matches(timing[2].substr(at + 3 + cut.size()), R"( \( *[0-9]+\.[0-9]ms\))")) << timing[2].substr(at + 3 + cut.size());
  const Text http = f.file("http-log.txt");
  EXPECT_EQ(http.substr(http.size() - cut.size() - 3), "] " + cut + "\n");
  EXPECT_EQ(f.file("lua-log.txt"), "[     1.0ms] " + cut + "\n");
}

TEST(LogQueues, ChatLinesGoToTheirQueueAndHttpLinesToTheMainOne) {
  LogFixture f;
  auto discard = std::make_shared<LogQueue>();
  RefType chat = f.ref;
  chat.logRefStuff.logChan = discard;  // the chat handler's discard queue
  logTimeInterval(chat, "chat", [] {});
  logTimingLine(chat, "t");
  logHttpLine(chat, "GET /newchatmessages.php", nowUtc(), nowUtc());
  // The interval's start and end plus the plain line make three. The HTTP line went to httpChan,
  // which the copied reference still shares with the fixture.
  EXPECT_EQ(discard->size(), 3u);
  EXPECT_EQ(f.logChan->size(), 0u);
  EXPECT_EQ(f.httpChan->size(), 1u);
  f.drainAll();  // the discard queue's actions are dropped unrun
  EXPECT_EQ(f.file("timing-log.txt"), "");
  EXPECT_THAT(f.file("http-log.txt"), ::testing::HasSubstr("GET /newchatmessages.php"));
}

// One capture spans both calls, so output from the successful "read" would show up in the
// comparison.
TEST(LogHttp, PrintsAndPassesOnFailuresOnly) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(log_http("read", [] { return 3; }), 3);
  EXPECT_THROW(log_http("write", []() -> int { throw std::runtime_error("broken pipe"); }), std::runtime_error);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "log_http:write exception: broken pipe\n");
}

TEST(LogFile, AppendsLinesToAnExistingFile) {
  TempDir dir;
  const std::string path = dir.str() + "/x.txt";
  {
    // The unnamed stream closes at the end of this statement, so "old" is in the file before
    // LogFile opens it.
    std::ofstream(path) << "old\n";
    LogFile log(path);
    log.writeLine("new");
    // Line buffering: the line is in the file before the handle closes.
    EXPECT_EQ(quorvane::testing::readFile(path), "old\nnew\n");
  }
  // Missing directories are not created; the constructor throws instead.
  EXPECT_THROW(LogFile(dir.str() + "/missing/dir/x.txt"), std::system_error);
}

TEST(LogConcurrency, ManyWritersOneWriterThreadKeepLinesWhole) {
  LogFixture f;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // `done` is set after the producers are joined, so nothing is queued later and the size check
    // lets the loop finish what remains. The 5 ms limit on the wait brings the loop back to look
    // at `done` when the queue is empty.
    while (!done.load() || f.logChan->size() > 0) {
      if (auto action = f.logChan->popFor(std::chrono::milliseconds(5))) (*action)();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        logTimeInterval(f.ref, "t" + std::to_string(t), [&] { logTimingLine(f.ref, Text(100, 'a' + t)); });
      }
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  writer.join();
  EXPECT_EQ(f.global->timingDepth.load(), 0);
  const auto lines = linesOf(f.file("timing-log.txt"));
  // 6 threads, 50 rounds and 3 lines a round (start, plain, end) make 900; a lost or split line
  // changes the count.
  EXPECT_EQ(lines.size(), 6u * 50u * 3u);
  for (const auto& line : lines) {
    // Interval lines begin with a space, and their colons depend on what other threads have open,
    // so they are only counted. A plain line must be 100 copies of its first letter.
    if (line[0] != ' ') {
      ASSERT_EQ(line, Text(100, line[0]));
    }
  }
}

}  // namespace
}  // namespace quorvane
