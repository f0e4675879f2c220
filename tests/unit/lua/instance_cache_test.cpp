// The session's instance cache: what is cached and for how long, clearing,
// and calls from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include "lua/instance_cache.h"
#include "lua_test_support.h"
#include "scripting/host_function.h"
#include "scripting/lua_operations.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// Tests run either through run_lua_code with real script files, or directly on a bare
// LuaInstanceCache with hand-made states.
class LuaCacheConcurrency : public testing_support::ScriptDir {
 protected:
  // Folds the outcome into one string so tests can compare it directly: the script's single value,
  // or a text starting with "failure: ". No value, several values or an empty one give "unexpected
  // results".
  Text call(const RefType& r, const Text& level = "printer", const Text& file = "scripts/counter.lua") {
    ScriptResult<LuaResults> result = run_lua_code(level, file, r, {}, "");
    if (auto* f = std::get_if<ScriptFailure>(&result)) return "failure: " + f->message;
    const LuaResults& values = std::get<LuaResults>(result);
    return values.size() == 1 && values[0] ? *values[0] : "unexpected results";
  }
  // The counter n lives in the Lua instance, so the returned number tells how many calls that
  // instance has served; "1" means a fresh instance.
  void writeCounter() {
    writeFile("scripts/counter.lua", closeMarker("closed.txt") +
                                         "local n = 0 return function(p) n = n + 1 return tostring(n) end");
  }
  int closed() { return countLines("closed.txt"); }

  // An instance for the bare cache: the handler slot holds a function, and a
  // host function keeps `token` alive exactly as long as the state lives.
  static LuaInstanceCache::SetUp instanceHolding(std::shared_ptr<int> token, std::atomic<int>* setUps = nullptr,
                                                 std::function<void()> during = nullptr) {
    // The returned function holds its own copy of token. A test that watches for the state's end
    // through a weak_ptr must therefore also let go of this function.
    return [token, setUps, during]() -> ScriptResult<OwnedLuaState> {
      if (setUps) ++*setUps;
      // Runs while the instance is still being set up, which lets a test clear the cache or wait
      // for another thread at exactly that moment.
      if (during) during();
      OwnedLuaState owned = newState();
      lua_pushcfunction(owned.get(), [](lua_State*) { return 0; });
      pushHostFunction(owned.get(), [token](LuaState) { return 0; });
      setGlobal(owned.get(), "keeper");
      return owned;
    };
  }
  using Key = LuaInstanceCache::Key;
  const Key key{"scripts/x.lua", "whenever"};
};

TEST_F(LuaCacheConcurrency, CachedInstanceKeepsItsGlobalsUntilCleared) {
  writeCounter();
  RefType r = ref(true);
  EXPECT_EQ(call(r), "1");
  EXPECT_EQ(call(r), "2");
  EXPECT_EQ(call(r, "process"), "1");  // another level, another instance
  EXPECT_EQ(call(ref(true, newSession())), "1");  // another session, another cache
  EXPECT_EQ(closed(), 0);
  clearLuaInstances(*session_);
  // Two instances are the "printer" and the "process" one. The instance of the other session is
  // not counted, as clearing reaches only the given session.
  EXPECT_EQ(closed(), 2);  // both of this session's instances, at once
  EXPECT_EQ(call(r), "1");
  EXPECT_EQ(call(r), "2");
}

// With ref(false), each "printer" call gets a new instance that is closed right after it, so the
// counter stays at 1 and the closed count rises to 2. The "whenever" instance is kept and counts
// on.
TEST_F(LuaCacheConcurrency, WithoutStateOnlyWheneverIsCached) {
  writeCounter();
  RefType r = ref(false);
  EXPECT_EQ(call(r, "printer"), "1");
  EXPECT_EQ(closed(), 1);
  EXPECT_EQ(call(r, "printer"), "1");
  EXPECT_EQ(closed(), 2);
  EXPECT_EQ(call(r, "whenever"), "1");
  EXPECT_EQ(call(r, "whenever"), "2");
  EXPECT_EQ(closed(), 2);
  // A single-use instance is closed after a failing call too.
  writeFile("scripts/fails.lua", closeMarker("closed.txt") + "return function() error('no') end");
  testing::internal::CaptureStdout();
  EXPECT_EQ(call(r, "printer", "scripts/fails.lua").rfind("failure: error running code (scripts/fails.lua)", 0), 0u);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(closed(), 3);
}

// A failed load must leave nothing behind under the key, so that a corrected file works on the
// next call without clearing.
TEST_F(LuaCacheConcurrency, BrokenScriptIsSetUpAgainOnEachCall) {
  writeFile("scripts/counter.lua", "return function(");
  testing::internal::CaptureStdout();
  EXPECT_EQ(call(ref()).rfind("failure: error 3 loading code (scripts/counter.lua)", 0), 0u);
  testing::internal::GetCapturedStdout();
  writeCounter();
  EXPECT_EQ(call(ref()), "1");
  EXPECT_EQ(call(ref()), "2");
}

TEST_F(LuaCacheConcurrency, CallsOnOneInstanceRunOneAtATime) {
  // The script detects overlap itself: busy is set on entry and reset at the end, and the loop
  // between reading n and writing it back widens the window in which a second call could
  // interfere.
  writeFile("scripts/counter.lua",
            "local n, busy = 0, false return function(p) if busy then error('overlap') end busy = true "
            "local k = n for i = 1, 200 do end n = k + 1 busy = false return tostring(n) end");
  constexpr int threads = 8, calls = 50;
  std::vector<std::future<std::vector<Text>>> done;
  for (int t = 0; t < threads; ++t)
    done.push_back(std::async(std::launch::async, [this] {
      std::vector<Text> got;
      // All threads use the same session, level and file, and so compete for one instance.
      for (int i = 0; i < calls; ++i) got.push_back(call(ref()));
      return got;
    }));
  std::set<Text> seen;
  for (auto& d : done)
    for (const Text& v : d.get()) seen.insert(v);
  // 8 threads with 50 calls each give 400 results. A set of that size means no number came twice,
  // and the presence of "400" below means that a single counter served them all.
  EXPECT_EQ(seen.size(), size_t(threads * calls));  // every count once: no call lost or overlapped
  EXPECT_EQ(seen.count(std::to_string(threads * calls)), 1u);
}

TEST_F(LuaCacheConcurrency, ClearDuringACallNeverWaitsAndTheCallClosesTheInstance) {
  LuaInstanceCache cache;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  std::atomic<int> setUps = 0;
  std::latch inside(1);
  std::promise<void> release;
  LuaInstanceCache::SetUp setUp = instanceHolding(token, &setUps);
  // From here on only setUp and the state made from it keep the token alive.
  token.reset();
  auto running = std::async(std::launch::async, [&] {
    return cache.withInstance(key, setUp, [&](LuaState) {
      inside.count_down();
      release.get_future().wait();
    });
  });
  // The latch opens inside the user function, so set-up is finished and the instance is in use
  // when the cache is cleared.
  inside.wait();
  // Drops the test's last hold on the token; otherwise it could not expire when the state is
  // closed.
  setUp = nullptr;
  cache.clear();  // returns while the call still runs
  // The running call still uses the instance, so clearing must not close it under the call's feet.
  EXPECT_FALSE(alive.expired());
  release.set_value();
  EXPECT_EQ(running.get(), std::nullopt);
  EXPECT_TRUE(alive.expired());  // closed by the call when it ended
  EXPECT_EQ(cache.withInstance(key, instanceHolding(std::make_shared<int>(), &setUps), [](LuaState) {}),
            std::nullopt);
  // The second call found nothing in the cache and had to set up a new instance.
  EXPECT_EQ(setUps, 2);
}

TEST_F(LuaCacheConcurrency, WaiterOfADroppedInstanceRetriesOnTheCurrentCache) {
  LuaInstanceCache cache;
  std::atomic<int> setUps = 0;
  std::latch inside(1);
  std::promise<void> release;
  auto holder = std::async(std::launch::async, [&] {
    return cache.withInstance(key, instanceHolding(std::make_shared<int>(), &setUps), [&](LuaState) {
      inside.count_down();
      release.get_future().wait();
    });
  });
  inside.wait();
  LuaState used = nullptr;
  auto waiter = std::async(std::launch::async, [&] {
    return cache.withInstance(key, instanceHolding(std::make_shared<int>(), &setUps), [&](LuaState L) { used = L; });
  });
  // A timeout here is the expected result: the instance exists but is taken, so the second call
  // blocks.
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);  // waits for the holder
  cache.clear();
  // It does not wait for the holder any more: it sets up a fresh instance.
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), std::nullopt);
  // One set-up by the holder and one by the waiter after the clear.
  EXPECT_EQ(setUps, 2);
  EXPECT_NE(used, nullptr);
  release.set_value();
  EXPECT_EQ(holder.get(), std::nullopt);
}

TEST_F(LuaCacheConcurrency, SimultaneousMissesKeepOneInstanceAndCloseTheOther) {
  LuaInstanceCache cache;
  // Each set-up waits here for the other, which guarantees that both calls missed the cache before
  // either could store an instance.
  std::latch bothSettingUp(2);
  auto first = std::make_shared<int>(1), second = std::make_shared<int>(2);
  std::weak_ptr<int> w1 = first, w2 = second;
  std::vector<LuaState> used(2);
  auto run = [&](std::shared_ptr<int> token, int slot) {
    // token and slot are parameters of run and gone when it returns, so the task takes copies; the
    // other names outlive the task and are captured by reference.
    return std::async(std::launch::async, [&, token, slot] {
      return cache.withInstance(key, instanceHolding(token, nullptr, [&] { bothSettingUp.arrive_and_wait(); }),
                                [&, slot](LuaState L) { used[slot] = L; });
    });
  };
  // Moved in, so that afterwards only the weak pointers here refer to the tokens.
  auto a = run(std::move(first), 0);
  auto b = run(std::move(second), 1);
  EXPECT_EQ(a.get(), std::nullopt);
  EXPECT_EQ(b.get(), std::nullopt);
  EXPECT_EQ(used[0], used[1]);      // both calls ran on the instance that was kept
  // Unequal means exactly one of the two states is gone. Which one is left open, since it depends
  // on thread timing.
  EXPECT_NE(w1.expired(), w2.expired());  // the other one was closed
  LuaState later = nullptr;
  cache.withInstance(key, instanceHolding(std::make_shared<int>()), [&](LuaState L) { later = L; });
  // The kept instance is also the one that later calls find.
  EXPECT_EQ(later, used[0]);
}

TEST_F(LuaCacheConcurrency, InstanceSetUpAcrossAClearIsNotCached) {
  LuaInstanceCache cache;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  std::atomic<int> setUps = 0;
  bool ran = false;
  // The clear happens in the middle of this call's own set-up. The instance is then out of date
  // before it is finished: it may serve this call, but storing it would undo the clear.
  cache.withInstance(key, instanceHolding(token, &setUps, [&] { cache.clear(); }), [&](LuaState) { ran = true; });
  token.reset();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(alive.expired());  // used once and closed
  cache.withInstance(key, instanceHolding(std::make_shared<int>(), &setUps), [](LuaState) {});
  // A count of 1 would mean that the first instance had been cached after all.
  EXPECT_EQ(setUps, 2);
}

TEST_F(LuaCacheConcurrency, FailureOfTheUserPassesOnAfterTheInstanceIsBack) {
  LuaInstanceCache cache;
  std::atomic<int> setUps = 0;
  auto setUp = instanceHolding(std::make_shared<int>(), &setUps);
  // The exception comes from C++ code and leaves the Lua state intact, so the instance has to be
  // returned to the cache before the exception travels on.
  EXPECT_THROW(cache.withInstance(key, setUp, [](LuaState) { throw InternalError("host failure"); }), InternalError);
  EXPECT_EQ(cache.withInstance(key, setUp, [](LuaState) {}), std::nullopt);  // not left empty
  // Still one set-up: the call after the exception reused the same instance.
  EXPECT_EQ(setUps, 1);
  // An instance left without its handler (a Lua error outside any protected
  // call resets its stack) is dropped, not reused.
  EXPECT_THROW(cache.withInstance(key, setUp, [](LuaState L) {
    lua_pushliteral(L, "outside");
    lua_error(L);
  }), InternalError);
  // A stack height of 1 is the handler slot alone, so the replacement starts out complete and
  // without leftovers from the failed call.
  EXPECT_EQ(cache.withInstance(key, setUp, [](LuaState L) { EXPECT_EQ(getTop(L), 1); }), std::nullopt);
  EXPECT_EQ(setUps, 2);
}

TEST_F(LuaCacheConcurrency, SetUpFailureIsReturnedAndNothingIsCached) {
  LuaInstanceCache cache;
  int setUps = 0;
  auto failing = [&]() -> ScriptResult<OwnedLuaState> {
    ++setUps;
    return ScriptFailure{"broken", ""};
  };
  bool ran = false;
  // The failure comes back unchanged and the user function is skipped, as there is no state to
  // pass to it.
  EXPECT_EQ(cache.withInstance(key, failing, [&](LuaState) { ran = true; }), (ScriptFailure{"broken", ""}));
  EXPECT_EQ(cache.withInstance(key, failing, [&](LuaState) { ran = true; }), (ScriptFailure{"broken", ""}));
  EXPECT_FALSE(ran);
  // Both calls tried the set-up, so a failure is not remembered for the key.
  EXPECT_EQ(setUps, 2);
}

}  // namespace
}  // namespace quorvane
