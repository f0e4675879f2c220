#pragma once
// Fixtures shared by the foundation tests: a temporary directory, scoped
// environment changes, and a reference whose log queues the test drains.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "logging/log_file.h"
#include "vyr/util_types.h"

namespace quorvane::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-foundation-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string str() const { return path_.string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullptr, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A reference over two queues that the test runs itself, writing into four
// log files in a temporary directory.
class LogFixture {
 public:
  LogFixture()
      : logChan(std::make_shared<LogQueue>()), httpChan(std::make_shared<LogQueue>()),
        global(std::make_shared<GlobalRefStuff>()) {
    global->downloadLogHandle = std::make_shared<LogFile>(dir.str() + "/files-downloaded.txt");
    global->timingLogHandle = std::make_shared<LogFile>(dir.str() + "/timing-log.txt");
    global->luaLogHandle = std::make_shared<LogFile>(dir.str() + "/lua-log.txt");
    global->httpLogHandle = std::make_shared<LogFile>(dir.str() + "/http-log.txt");
    ref.logRefStuff = LogRefStuff{logChan, httpChan};
    ref.globalRefStuff = global;
    ref.stateAvailable = false;
  }

  // Runs every queued action, as the log writer thread does.
  static void drain(LogQueue& q) {
    while (auto action = q.tryPop()) (*action)();
  }
  void drainAll() {
    drain(*logChan);
    drain(*httpChan);
  }
  std::string file(const char* name) const { return readFile(dir.path() / name); }

  TempDir dir;
  LogQueuePtr logChan;
  LogQueuePtr httpChan;
  GlobalRefPtr global;
  RefType ref;
};

}  // namespace quorvane::testing
