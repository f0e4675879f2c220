/*
 * Does the operating system work for the rest of the program: it ignores SIGPIPE, starts the
 * browser, and replaces or copies files. Fd owns a descriptor and closes it when an exception
 * leaves the scope, while files written to the end are closed through close(path), so that a late
 * write error is thrown too. writeFileSafely flushes a temporary file and renames it over the
 * target, and rewrites the target in place when the rename fails.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "concurrency/spawn.h"
#include "vyr/util.h"

extern char** environ;

namespace quorvane {

namespace {

std::system_error osError(int err, const Text& what) { return std::system_error(err, std::generic_category(), what); }

// Closes a descriptor on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  // The moved-from object holds -1, which its destructor skips, so one descriptor is never closed
  // twice.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the failure a delayed write may show only here.
  void close(const Text& path) {
    const int fd = fd_;
    // Cleared before the result is checked: after a failed close the destructor must not close the
    // same number again, as another thread may already have it for a new file.
    fd_ = -1;
    if (::close(fd) != 0) throw osError(errno, "cannot close " + path);
  }

 private:
  int fd_;
};

void writeAll(int fd, std::string_view data, const Text& path) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // A signal came before any byte was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      throw osError(errno, "cannot write " + path);
    }
    // write may take fewer bytes than offered: if 4 of 10 are taken, done is 4 and the next call
    // offers the other 6.
    done += static_cast<size_t>(n);
  }
}

// The file's text and its closing newline, without copying the text to join them.
void writeWithNewline(int fd, const Text& text, const Text& path) {
  writeAll(fd, text, path);
  writeAll(fd, "\n", path);
}

// Creates "temp-file<N>.tmp" in `dir` exclusively, N counting up from the
// process id past every name already taken.
std::pair<Text, int> createTempFile(const Text& dir) {
  Text prefix = dir;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  // With process id 4242 the first try is "temp-file4242.tmp", then 4243 if that is taken. O_EXCL
  // makes the test and the creation one step, so two writers cannot get the same file.
  for (long n = static_cast<long>(::getpid());; ++n) {
    Text path = prefix + "temp-file" + std::to_string(n) + ".tmp";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return {std::move(path), fd};
    if (errno != EEXIST) throw osError(errno, "cannot create " + path);
  }
}

// Opens `path` for writing from its start, created when missing.
Fd openForReplacing(const Text& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw osError(errno, "cannot open " + path);
  return fd;
}

// Makes a rename into the directory of `path` durable; best effort.
void syncParentDirectory(const Text& path) {
  const size_t slash = path.rfind('/');
  // "a.txt" gives ".", "/a.txt" gives "/", and "logs/a.txt" gives "logs".
  const Text dir = slash == Text::npos ? Text(".") : slash == 0 ? Text("/") : path.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

const Text& platformName() {
  static const Text name = "linux";
  return name;
}

int socketStartup(const std::function<int()>& mainAction) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGPIPE, &ignore, nullptr) != 0) throw osError(errno, "cannot ignore SIGPIPE");
  return mainAction();
}

std::vector<Text> browserCommand(int port) {
  return {"xdg-open", "http://localhost:" + std::to_string(port) + "/"};
}

void launchBrowser(int port) {
  const std::vector<Text> command = browserCommand(port);
  std::vector<char*> argv;
  for (const Text& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  // posix_spawnp needs the null at the end. The pointers before it lead into `command`, which must
  // stay unchanged until the call returns.
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  // posix_spawnp returns its error number, so rc is used here and not errno.
  if (rc != 0) throw osError(rc, "cannot start " + command[0]);
  // Nobody waits for the browser; a thread of its own reaps the child.
  spawn("browser-reaper", [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
}

void writeFileSafely(const Text& targetPath, const Text& tempDir, const Text& text) {
  auto [tempPath, rawFd] = createTempFile(tempDir);
  try {
    // Owned inside the try block, so the file is closed before the handler removes it.
    Fd fd(rawFd);
    writeWithNewline(fd.get(), text, tempPath);
    // Must come before the rename: otherwise a crash could leave the target's name on a file whose
    // content never reached the disk.
    if (::fsync(fd.get()) != 0) throw osError(errno, "cannot flush " + tempPath);
    fd.close(tempPath);
  } catch (const std::exception&) {
    ::unlink(tempPath.c_str());  // a partial temporary file is of no use
    throw;
  }
  if (::rename(tempPath.c_str(), targetPath.c_str()) == 0) {
    syncParentDirectory(targetPath);
    return;
  }
  // Built before the console lines, which may change errno.
  const std::system_error renameError = osError(errno, "cannot rename " + tempPath + " to " + targetPath);
  consoleLine(Text("windows file write error: ") + renameError.what());
  consoleLine("  perfoming an unsafe non-atomic write instead");
  try {
    Fd fd = openForReplacing(targetPath);
    writeWithNewline(fd.get(), text, targetPath);
    fd.close(targetPath);
  } catch (const std::exception&) {
    ::unlink(tempPath.c_str());
    throw;
  }
  if (::unlink(tempPath.c_str()) != 0) throw osError(errno, "cannot delete " + tempPath);
}

void writeFileBytes(const Text& path, const Text& bytes) {
  Fd fd = openForReplacing(path);
  writeAll(fd.get(), bytes, path);
  fd.close(path);
}

void copyFileBytes(const Text& source, const Text& target) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw osError(errno, "cannot open " + source);
  Fd out = openForReplacing(target);
  Text buffer(65536, '\0');
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw osError(errno, "cannot read " + source);
    if (n == 0) break;
    writeAll(out.get(), std::string_view(buffer.data(), static_cast<size_t>(n)), target);
  }
  out.close(target);
}

}  // namespace quorvane
