// The program's descriptors are closed on exec: the browser it launches
// must not keep its logs, databases or other files open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "foundation/foundation_support.h"
#include "logging/log_file.h"
#include "platform/platform.h"
#include "vyr/util.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using quorvane::testing::ScopedEnv;
using quorvane::testing::TempDir;

// The descriptors of this process that are open on `path`, but `except`.
std::vector<int> descriptorsOn(const fs::path& path, int except = -1) {
  const fs::path wanted = fs::weakly_canonical(path);
  std::vector<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    const int fd = std::stoi(entry.path().filename().string());
    if (!ec && target == wanted && fd != except) fds.push_back(fd);
  }
  return fds;
}

bool closedOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// Polls until `path` has a descriptor other than `except`; each one found
// is then checked for close-on-exec.
void expectOpenAndClosedOnExec(const fs::path& path, int except = -1) {
  std::vector<int> fds;
  for (int i = 0; i < 500 && (fds = descriptorsOn(path, except)).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(fds.empty()) << "nothing holds " << path;
  for (int fd : fds) EXPECT_TRUE(closedOnExec(fd)) << "descriptor " << fd << " on " << path;
}

TEST(Descriptors, HeldFilesAreClosedOnExec) {
  TempDir dir;
  ScopedEnv base("QUORVANE_DIRECTORY", dir.str().c_str());
  struct Case {
    const char* what;
    // Opens the resource; it stays open while the holder lives. Fills the
    // paths that must be held open meanwhile.
    std::function<std::shared_ptr<void>(std::vector<fs::path>&)> open;
  };
  auto database = [](const char* kind, const char* name) {
    return [kind, name](std::vector<fs::path>& paths) -> std::shared_ptr<void> {
      auto db = std::make_shared<DbHandle>(openDatabaseFile(kind, name));
      // An open write transaction also holds the journal open.
      dbExecute(db->get(), "BEGIN", {});
      dbExecute(db->get(), "CREATE TABLE t(x)", {});
      dbExecute(db->get(), "INSERT INTO t VALUES('x')", {});
      const Text path = getFilePath(kind, name);
      paths = {path, path + "-journal"};
      return db;
    };
  };
  const Case cases[] = {
      {"text log",
       [&dir](std::vector<fs::path>& paths) -> std::shared_ptr<void> {
         paths = {dir.path() / "timing-log.txt"};
         return std::make_shared<LogFile>(paths[0].string());
       }},
      {"state database", database("state", "character-Hero.state.sqlite3")},
      {"play log", database("sqlite3 log", "Hero-1.ascension-log.sqlite3")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<fs::path> paths;
    std::shared_ptr<void> held = c.open(paths);
    for (const fs::path& path : paths) expectOpenAndClosedOnExec(path);
  }
}

// A FIFO blocks the operation while it holds the file open, long enough to
// look at its descriptor.
TEST(Descriptors, FilesReadOrWrittenInPassingAreClosedOnExec) {
  TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path plain = dir.path() / "plain";
  const Text large(1 << 20, 'x');  // more than a pipe holds, so the writer waits
  writeFileBytes(plain, large);
  const struct {
    const char* what;
    bool reads;  // whether the operation reads the FIFO (else it writes it)
    std::function<void()> run;
  } cases[] = {
      {"readFileBytes", true, [&] { readFileBytes(fifo); }},
      {"copyFileBytes, its source", true, [&] { copyFileBytes(fifo, dir.path() / "copy"); }},
      {"copyFileBytes, its target", false, [&] { copyFileBytes(plain, fifo); }},
      {"writeFileBytes", false, [&] { writeFileBytes(fifo, large); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::thread operation(c.run);
    if (c.reads) {
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the operation's open
      ASSERT_GE(writer, 0);
      expectOpenAndClosedOnExec(fifo, writer);
      ::close(writer);  // end of file: the operation returns
    } else {
      const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      expectOpenAndClosedOnExec(fifo, reader);
      char buffer[65536];
      for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) != 0;)
        if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ::close(reader);
    }
    operation.join();
  }
}

}  // namespace
}  // namespace quorvane
