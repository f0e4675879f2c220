/*
 * Runs the platform functions against the real system: files, a second file system, a child
 * process and a signal. The file tests judge writeFileSafely by what it leaves behind: the
 * target's content, the names in the directory and, where a rename may be refused, the console
 * output. The launch tests reduce PATH to one temporary directory, so the outcome depends on
 * whether an xdg-open lies there.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>

#include "foundation/foundation_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using quorvane::testing::readFile;
using quorvane::testing::TempDir;

// Sorted because directory iteration has no fixed order. Subdirectories are listed too, but not
// entered.
std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileSafely, ReplacesTheContentWithTheTextAndANewline) {
  TempDir dir;
  const std::string target = dir.str() + "/map.state";
  // A newline is added even to an empty text or one that already ends in a newline. The last case
  // contains a NUL byte, so its lengths are spelled out: construction from the bare literal would
  // stop after "a".
  const std::pair<Text, Text> cases[] = {
      {"", "\n"},
      {"fromList []", "fromList []\n"},
      {Text("a\0b\n", 4), Text("a\0b\n\n", 5)},
  };
  for (const auto& [text, content] : cases) {
    writeFileSafely(target, dir.str(), text);
    EXPECT_EQ(readFile(target), content);
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"map.state"});  // no temporary file left
  }
}

// The file placed here must survive untouched while the new text reaches its target by way of
// another name. The directory is passed with a trailing slash, which must work as well as the form
// without one.
TEST(WriteFileSafely, SkipsTemporaryNamesThatAreTaken) {
  TempDir dir;
  const std::string taken = dir.str() + "/temp-file" + std::to_string(getpid()) + ".tmp";
  std::ofstream(taken) << "someone else's";
  writeFileSafely(dir.str() + "/out", dir.str() + "/", "new");
  EXPECT_EQ(readFile(taken), "someone else's");
  EXPECT_EQ(readFile(dir.str() + "/out"), "new\n");
}

// The direct write is no remedy for a temporary file that cannot be created: the call throws
// before the target is touched.
TEST(WriteFileSafely, MissingTemporaryDirectoryFailsAndLeavesTheTarget) {
  TempDir dir;
  const std::string target = dir.str() + "/keep";
  std::ofstream(target) << "old\n";
  EXPECT_THROW(writeFileSafely(target, dir.str() + "/missing", "new"), std::system_error);
  EXPECT_EQ(readFile(target), "old\n");
}

TEST(WriteFileSafely, RefusedRenameFallsBackToADirectWrite) {
  // A rename across file systems is refused; the two console lines follow.
  TempDir dir;
  const std::string other = "/dev/shm";
  struct stat a {}, b {};
  // Differing device numbers show that the two directories are on separate file systems, which
  // rename cannot cross.
  if (stat(other.c_str(), &a) != 0 || stat(dir.str().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system for a refused rename";
  }
  TempDir tempHome;  // only to pick a unique name inside /dev/shm
  const std::string tempDir = other + "/" + tempHome.path().filename().string();
  fs::create_directory(tempDir);
  const std::string target = dir.str() + "/target";
  // Longer than the new text, so a direct write that failed to truncate would leave a visible
  // tail.
  std::ofstream(target) << "old content that is longer\n";
  ::testing::internal::CaptureStdout();
  writeFileSafely(target, tempDir, "new");
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(readFile(target), "new\n");
  EXPECT_TRUE(fs::is_empty(tempDir));
  fs::remove_all(tempDir);
  // rfind with position 0 tests for a prefix: the error has to come first, and the notice about
  // the fallback after it.
  EXPECT_EQ(console.rfind("windows file write error: ", 0), 0u) << console;
  EXPECT_NE(console.find("\n  perfoming an unsafe non-atomic write instead\n"), std::string::npos) << console;
}

TEST(WriteFileSafely, FailedDirectWriteStillRemovesTheTemporaryFile) {
  TempDir dir;
  const std::string target = dir.str() + "/is-a-directory";
  fs::create_directories(target + "/inside");  // a non-empty directory: rename and open both fail
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(writeFileSafely(target, dir.str(), "x"), std::system_error);
  ::testing::internal::GetCapturedStdout();
  // The listing covers the directory that also served for temporary files, so a leftover would
  // appear beside the target.
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"is-a-directory"});
}

TEST(WriteFileSafelyConcurrency, ConcurrentCallsUseDistinctTemporaryNames) {
  TempDir dir;
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // A name used twice would make one rename miss its file and fall back.
  ::testing::internal::CaptureStdout();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        try {
          // Each thread has its own target, and one target is shared by all.
          const Text text = Text(2000, static_cast<char>('a' + t));
          writeFileSafely(dir.str() + "/own-" + std::to_string(t), dir.str(), text);
          writeFileSafely(dir.str() + "/shared", dir.str(), text);
        } catch (const std::exception&) {
          // Counted rather than passed on, since an exception leaving a thread's function would
          // terminate the whole test program.
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(readFile(dir.path() / ("own-" + std::to_string(t))), Text(2000, static_cast<char>('a' + t)) + "\n");
  }
  // The shared target holds one writer's text whole, never a mixture.
  const std::string shared = readFile(dir.path() / "shared");
  ASSERT_EQ(shared.size(), 2001u);
  EXPECT_EQ(shared, Text(2000, shared[0]) + "\n");
  // Eight own targets and the shared one make nine; a tenth name would be a leftover temporary
  // file.
  EXPECT_EQ(filesIn(dir.path()).size(), static_cast<size_t>(kThreads + 1));
}

TEST(Platform, NameAndBrowserCommand) {
  EXPECT_EQ(platformName(), "linux");
  // The address is one argument: no shell ever sees it.
  EXPECT_EQ(browserCommand(18481), (std::vector<Text>{"xdg-open", "http://localhost:18481/"}));
}

TEST(LaunchBrowser, RunsTheOpenerWithTheAddressAsOneArgument) {
  TempDir bin;
  const std::string out = bin.str() + "/args";
  {
    std::ofstream script(bin.str() + "/xdg-open");
    script << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" > " << out << ".part && /bin/mv " << out << ".part " << out
           << "\n";
  }
  fs::permissions(bin.str() + "/xdg-open", fs::perms::owner_all);
  quorvane::testing::ScopedEnv path("PATH", bin.str().c_str());
  launchBrowser(18481);
  // The script runs in its own process and may finish after launchBrowser returns, so the result
  // is awaited for about five seconds at most.
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(readFile(out), "1|http://localhost:18481/\n");
}

// The failed start must reach the caller as an exception, not end unnoticed in a child process.
TEST(LaunchBrowser, MissingOpenerFails) {
  TempDir empty;
  quorvane::testing::ScopedEnv path("PATH", empty.str().c_str());
  EXPECT_THROW(launchBrowser(18481), std::system_error);
}

TEST(Platform, SocketStartupIgnoresSigpipeAndReturnsTheResult) {
  EXPECT_EQ(socketStartup([] {
              int fds[2];
              if (pipe(fds) != 0) return -1;
              close(fds[0]);
              // Writing to a pipe without a reader would end the program on SIGPIPE.
              const ssize_t n = write(fds[1], "x", 1);
              // Saved before close, which may change errno. With SIGPIPE ignored the write fails
              // with EPIPE and gives 42; -1 means there was no pipe, -2 any other outcome.
              const int err = errno;
              close(fds[1]);
              return n < 0 && err == EPIPE ? 42 : -2;
            }),
            42);
}

}  // namespace
}  // namespace quorvane
