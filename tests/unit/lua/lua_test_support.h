#pragma once
// A temporary working directory with the four text logs, and a request
// reference whose log lines can be read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "logging/log_file.h"
#include "lua/instance_cache.h"
#include "vyr/util_types.h"

namespace quorvane::testing_support {

class ScriptDir : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qv-lua-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    std::filesystem::create_directory("scripts");
    global_ = std::make_shared<GlobalRefStuff>();
    global_->luaLogHandle = std::make_shared<LogFile>("lua-log.txt");
    global_->timingLogHandle = std::make_shared<LogFile>("timing-log.txt");
    global_->downloadLogHandle = std::make_shared<LogFile>("files-downloaded.txt");
    global_->httpLogHandle = std::make_shared<LogFile>("http-log.txt");
    session_ = newSession();
  }
  void TearDown() override {
    // A cached instance's functions hold a ref to their own session: the
    // cycle lasts until the cache is cleared.
    for (const SessionDataPtr& s : sessions_) clearLuaInstances(*s);
    sessions_.clear();
    session_.reset();
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }

  SessionDataPtr newSession() {
    auto session = std::make_shared<SessionDataType>();
    session->luaInstances = std::make_shared<LuaInstanceCache>();
    sessions_.push_back(session);
    return session;
  }

  // A reference of the test's session (or `session`) with the state flag.
  RefType ref(bool stateAvailable = true, SessionDataPtr session = nullptr) {
    RefType r;
    r.logRefStuff.logChan = logQueue_;
    r.logRefStuff.httpLogChan = logQueue_;
    r.otherRefStuff = OtherRefStuff{ConnectionType{}, session ? session : session_};
    r.stateAvailable = stateAvailable;
    r.globalRefStuff = global_;
    return r;
  }

  static void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static int countLines(const std::string& path) {
    std::string text = readFile(path);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  // Runs the queued log actions; the lines of lua-log.txt so far.
  std::vector<std::string> luaLogLines() {
    while (auto action = logQueue_->tryPop()) (*action)();
    std::vector<std::string> lines;
    std::istringstream in(readFile("lua-log.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Lua code that appends a line to `file` when the state holding it closes.
  static std::string closeMarker(const std::string& file) {
    return "quorvane_close_marker = newproxy(true) getmetatable(quorvane_close_marker).__gc = function() "
           "local f = io.open('" + file + "', 'a') f:write('closed\\n') f:close() end\n";
  }

  SessionDataPtr session_;

 private:
  std::vector<SessionDataPtr> sessions_;
  std::filesystem::path dir_;
  std::filesystem::path previous_;
  LogQueuePtr logQueue_ = std::make_shared<LogQueue>();
  GlobalRefPtr global_;
};

// Splits captured console output into lines.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Whether `lines` holds `expected` as consecutive lines.
inline bool containsRun(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  return std::search(lines.begin(), lines.end(), expected.begin(), expected.end()) != lines.end();
}

}  // namespace quorvane::testing_support
