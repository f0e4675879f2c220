#pragma once
// A request reference with fake page callbacks and a temporary working
// directory holding fixture scripts, for the request pipeline's tests.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>

#include "concurrency/waiter.h"
#include "lua/instance_cache.h"
#include "text.h"
#include "vyr/util_types.h"

namespace quorvane::testing {

// A status text as the game's API sends it.
inline Text statusJson(const Text& name, const Text& pwd, int ascensions = 4, int days = 2, int turns = 100) {
  return "{\"status\":{\"name\":\"" + name + "\",\"pwd\":\"" + pwd + "\",\"ascensions\":" +
         std::to_string(ascensions) + ",\"daysthisrun\":" + std::to_string(days) +
         ",\"turnsplayed\":" + std::to_string(turns) + "},\"inventory\":{}}";
}

// A session and a reference whose callbacks must be set by each test.
struct FakeRequest {
  GlobalRefPtr global = std::make_shared<GlobalRefStuff>();
  LogQueuePtr logs = std::make_shared<LogQueue>();
  SessionDataPtr session = std::make_shared<SessionDataType>();
  RefType ref;

  explicit FakeRequest(std::optional<Text> cookie = Text("PHPSESSID=abc123")) {
    session->statusVarRef.set(std::make_shared<StatusCell>(std::nullopt));
    session->luaInstances = std::make_shared<LuaInstanceCache>();
    ref.logRefStuff = LogRefStuff{logs, logs};
    ref.otherRefStuff = OtherRefStuff{ConnectionType{cookie, "test-agent", Uri::parse("http://game.test/"), nullptr},
                                      session};
    ref.stateAvailable = false;
    ref.globalRefStuff = global;
  }

  // Cached script instances hold the reference, and so the session: drop
  // them so the session can go.
  ~FakeRequest() { clearLuaInstances(*session); }
  FakeRequest(const FakeRequest&) = delete;
  FakeRequest& operator=(const FakeRequest&) = delete;

  // Status callback answering `status` for every label, without a cell.
  void fixedStatus(const Text& status) {
    ref.processingRefStuff.getCachedStatus = [status](const RefType&, const Text& label) -> StatusWaiterAction {
      return [status, label] { return Waiter<StatusPair>::ready(StatusPair{status, label}); };
    };
  }
};

// A page waiter pair whose page is already there.
inline PageWaiters readyPage(const Text& body, const Uri& uri, StatusCellPtr cell = nullptr) {
  return {Waiter<Page>::ready(Page{body, uri}), Waiter<StatusCellPtr>::ready(std::move(cell))};
}

// Runs the test inside a fresh working directory with a scripts/ folder;
// the earlier working directory comes back at the end.
class ScriptDir {
 public:
  ScriptDir() : old_(std::filesystem::current_path()) {
    char tmpl[] = "/tmp/qv-server-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "scripts");
    std::filesystem::current_path(dir_);
  }
  ~ScriptDir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  ScriptDir(const ScriptDir&) = delete;
  ScriptDir& operator=(const ScriptDir&) = delete;

  // Writes scripts/<name> with `code`.
  void script(const Text& name, const Text& code) const { std::ofstream(dir_ / "scripts" / name) << code; }
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path old_;
  std::filesystem::path dir_;
};

}  // namespace quorvane::testing
