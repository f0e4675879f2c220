#pragma once
// Shared test fixtures: a scratch working directory, environment settings
// restored afterwards, and a small loopback HTTP server serving fixed texts.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::testing_support {

// Sets environment variables for the test's lifetime and restores them.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard();
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// A loopback port with nothing listening: connections are refused. The port
// stays bound (not listening) while the object lives, so nobody else takes it.
class RefusingPort {
 public:
  RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  ~RefusingPort();
  std::string hostPort() const;

 private:
  int socket_ = -1;
  int port_ = 0;
};

// Runs each test in a fresh empty working directory, restored afterwards;
// every data server setting points at a refusing loopback port, so nothing
// leaves the machine.
class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  static std::string readFile(const std::filesystem::path& path);
  static void writeFile(const std::filesystem::path& path, const std::string& text);

  EnvGuard env_;
  RefusingPort nowhere_;
  std::filesystem::path previous_;
  std::filesystem::path scratch_;
};

struct Route {
  int status = 200;
  std::string body;
};

// One request as the fake server saw it.
struct SeenRequest {
  std::string target;     // the request target as sent
  std::string path;       // its path
  std::string userAgent;  // the User-Agent header value
};

// A loopback HTTP server answering each connection once from a route table
// keyed by path (of an origin-form or absolute-form target); unknown paths
// get 404. Stops and joins when destroyed.
class FakeHttpServer {
 public:
  explicit FakeHttpServer(std::map<std::string, Route> routes);
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;
  ~FakeHttpServer();
  // "127.0.0.1:" + port, the form the server settings take.
  std::string hostPort() const;
  std::vector<SeenRequest> seen() const;

 private:
  void serve();
  void answer(int client);

  std::map<std::string, Route> routes_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
  std::thread thread_;
};

// Captured console output as its lines.
std::vector<std::string> splitOutput(const std::string& out);

// The console lines printed while `action` runs.
template <class F>
std::vector<std::string> consoleLinesOf(F&& action) {
  ::testing::internal::CaptureStdout();
  try {
    action();
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  return splitOutput(::testing::internal::GetCapturedStdout());
}

// How many lines begin with `prefix`.
std::size_t countPrefixed(const std::vector<std::string>& lines, const std::string& prefix);

}  // namespace quorvane::testing_support
