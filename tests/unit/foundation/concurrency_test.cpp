/*
 * Tests the threading building blocks: the one-slot box, the queue, the cell, waiters with their
 * once-only tasks, and spawned threads. Many tests run several threads against one object and then
 * compare a total or an order that a lost, doubled or torn step would change. Others check who
 * runs a task, how failures reach getters, and when captured or computed values are released.
 * Where a background thread has no handle to wait on, a deadline bounds the polling so that a
 * fault fails the test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "concurrency/cell.h"
#include "concurrency/one_slot_box.h"
#include "concurrency/queue.h"
#include "concurrency/spawn.h"
#include "concurrency/waiter.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// Each side must wait for the other a thousand times over one slot. A value lost or taken twice
// would move the sum away from 1000 or leave one of the threads waiting.
TEST(OneSlotBoxConcurrency, TakeWaitsForPutAndPutWaitsForTake) {
  OneSlotBox<int> box;
  std::atomic<int> taken{0};
  std::thread reader([&] {
    for (int i = 0; i < 1000; ++i) taken += box.take();
  });
  for (int i = 0; i < 1000; ++i) box.put(1);  // each put waits while full
  reader.join();
  EXPECT_EQ(taken, 1000);
  EXPECT_FALSE(box.tryTake().has_value());
}

TEST(OneSlotBoxConcurrency, GuardPutsBackOnEveryPath) {
  OneSlotBox<int> box(5);
  try {
    auto g = box.lock();
    *g = 6;
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  // The guard took the value out, and unwinding must put the changed one back; with the box left
  // empty, this take would wait without end.
  EXPECT_EQ(box.take(), 6);
}

TEST(OneSlotBoxConcurrency, GuardIsAMutualExclusion) {
  OneSlotBox<int> box(0);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // The value is out of the box while a guard lives, so other lockers wait. Eight threads
        // adding 500 each must therefore give exactly 4000.
        auto g = box.lock();
        *g += 1;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(box.read(), 4000);
}

TEST(OneSlotBox, NonWaitingForms) {
  OneSlotBox<int> box;
  EXPECT_FALSE(box.takeFor(5ms).has_value());
  EXPECT_TRUE(box.tryPut(1));
  EXPECT_FALSE(box.tryPut(2));
  // read() leaves the value in the box, which is why the takeFor after it still gets the 1 and not
  // the refused 2.
  EXPECT_EQ(box.read(), 1);
  EXPECT_EQ(*box.takeFor(5ms), 1);
}

TEST(QueueConcurrency, ManyWritersOneReaderKeepEachWritersOrder) {
  Queue<std::pair<int, int>> q;
  constexpr int kWriters = 6, kEach = 2000;
  std::vector<std::thread> ts;
  for (int w = 0; w < kWriters; ++w)
    ts.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) q.push({w, i});
    });
  std::vector<int> next(kWriters, 0);
  for (int n = 0; n < kWriters * kEach; ++n) {
    auto [w, i] = q.pop();
    // Order is promised per writer only: items of different writers may mix, but each writer's own
    // numbers must arrive as 0, 1, 2 and so on.
    ASSERT_EQ(i, next[w]) << "writer " << w;
    ++next[w];
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(q.tryPop().has_value());
  EXPECT_FALSE(q.popFor(1ms).has_value());
}

TEST(QueueConcurrency, PopAllTakesEverythingInOrderAndWaitsWhenEmpty) {
  Queue<int> q;
  for (int i = 0; i < 5; ++i) q.push(i);
  EXPECT_EQ(q.popAll(), (std::deque<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(q.size(), 0u);

  std::atomic<bool> got{false};
  std::thread reader([&] {
    EXPECT_EQ(q.popAll(), std::deque<int>{7});
    got = true;
  });
  // Gives the reader time to return wrongly. A slow machine can at worst hide a fault here; it
  // cannot make a correct queue fail.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(got) << "popAll returned from an empty queue";
  q.push(7);
  reader.join();
  EXPECT_TRUE(got);
}

TEST(CellConcurrency, ModifyIsOneStep) {
  Cell<int> cell(0);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      // With a separate get and set, two threads could read the same value and one addition would
      // be lost from the 8000.
      for (int i = 0; i < 1000; ++i) cell.modify([](int v) { return v + 1; });
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(cell.get(), 8000);
  EXPECT_EQ(cell.exchange(3), 8000);
  EXPECT_EQ(cell.get(), 3);
}

TEST(WaiterConcurrency, ManyGettersShareOneResult) {
  Resolver<int> r;
  auto w = r.waiter();
  std::atomic<int> sum{0};
  std::vector<std::thread> ts;
  // Getters may arrive before or after the resolve; either way each adds 7, and four make 28.
  for (int t = 0; t < 4; ++t) ts.emplace_back([&] { sum += w.get(); });
  r.resolve(7);
  for (auto& t : ts) t.join();
  EXPECT_EQ(sum, 28);
  EXPECT_EQ(w.get(), 7);
}

TEST(WaiterConcurrency, LazyRunsOnceForConcurrentGetters) {
  std::atomic<int> runs{0};
  auto w = Waiter<int>::lazy([&] {
    ++runs;
    // The pause keeps the first run going while the other getters arrive, which would expose a
    // second run.
    std::this_thread::sleep_for(10ms);
    return 3;
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) ts.emplace_back([&] { EXPECT_EQ(w.get(), 3); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs, 1);
}

TEST(OnceTask, AGetterThatComesFirstRunsItOnItsOwnThread) {
  std::atomic<int> runs{0};
  std::thread::id ranOn;
  auto task = OnceTask<int>::make([&] {
    ++runs;
    ranOn = std::this_thread::get_id();
    return 5;
  });
  Waiter<int> w = task->waiter();
  // Nothing has run the task yet, so this get() must run it on the calling thread instead of
  // waiting for another.
  EXPECT_EQ(w.get(), 5);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  task->runUnlessTaken();  // the thread that comes late finds it done
  EXPECT_EQ(w.get(), 5);
  EXPECT_EQ(runs, 1);
}

TEST(OnceTask, ARunBeforeAnyGetterServesEveryGetter) {
  std::atomic<int> runs{0};
  auto task = OnceTask<int>::make([&]() -> int {
    ++runs;
    throw std::runtime_error("down");
  });
  // The function throws here, but the failure is stored for the getters and does not leave this
  // call.
  task->runUnlessTaken();
  Waiter<int> a = task->waiter(), b = task->waiter();
  for (const Waiter<int>& w : {a, b, a}) EXPECT_THROW(w.get(), std::runtime_error);
  EXPECT_EQ(runs, 1);
}

TEST(OnceTaskConcurrency, RunsOnceWhateverComesFirst) {
  // Whether the spawned thread or a getter comes first varies from round to round; many rounds
  // give both orders a chance.
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> runs{0};
    auto w = spawnWaiter("test-once", [&] {
      ++runs;
      return round;
    });
    std::vector<std::thread> getters;
    for (int g = 0; g < 3; ++g) getters.emplace_back([&] { EXPECT_EQ(w.get(), round); });
    for (auto& t : getters) t.join();
    EXPECT_EQ(runs, 1) << "round " << round;
  }
}

TEST(OnceTaskConcurrency, RunsWithoutAnyGetter) {
  // Shared and captured by value, so that the flag outlives the test body if the thread runs late.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  { spawnWaiter("test-unasked", [ran] { return ran->exchange(true); }); }  // the waiter is dropped at once
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!*ran && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(*ran);
}

TEST(Waiter, RethrowsTheSameFailureEachTime) {
  auto w = spawnWaiter("test-fail", []() -> int { throw std::runtime_error("boom"); });
  for (int i = 0; i < 2; ++i) {
    try {
      w.get();
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "boom");
    }
  }
  EXPECT_EQ(Waiter<int>::ready(4).then([](int v) { return v * 2; }).get(), 8);
}

// Page bodies pass through chains of waiters: a link must neither copy the
// result before it nor keep it once its own result is made.
TEST(Waiter, ThenNeitherCopiesNorKeepsThePreviousResult) {
  struct Counted {
    std::shared_ptr<int> copies = std::make_shared<int>(0);
    Counted() = default;
    // Only copying raises the count, which all copies share through the pointer; moves are free.
    Counted(const Counted& o) : copies(o.copies) { ++*copies; }
    Counted(Counted&&) = default;
    Counted& operator=(const Counted&) = delete;
  };
  auto first = Waiter<Counted>::lazy([] { return Counted(); });
  auto copies = first.then([](const Counted& c) { return c.copies; }).get();
  EXPECT_EQ(*copies, 0);

  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  // The pointer is moved into the waiter, so the chain is its sole owner and the weak pointer
  // tells when it lets go.
  auto second = Waiter<std::shared_ptr<int>>::ready(std::move(held)).then([](const std::shared_ptr<int>& p) {
    return *p + 1;
  });
  EXPECT_EQ(second.get(), 2);
  EXPECT_TRUE(watch.expired()) << "the link still holds the result before it";
}

TEST(OnceTask, OnlyTheWaiterKeepsTheResultAfterItsRun) {
  auto task = OnceTask<std::shared_ptr<int>>::make([] { return std::make_shared<int>(1); });
  Waiter<std::shared_ptr<int>> w = task->waiter();
  // Drops the test's own handle, so that a remaining reference to the result can only come from
  // the waiter or a leftover inside it.
  task.reset();
  std::weak_ptr<int> watch = w.get();
  EXPECT_EQ(watch.use_count(), 1) << "the task's resolver still holds a copy";
}

TEST(SpawnConcurrency, AnEscapingExceptionEndsOnlyItsThread) {
  std::atomic<bool> after{false};
  // An exception leaving a plain std::thread ends the whole process, so the spawned thread has to
  // stop it itself.
  spawn("test-throw", [] { throw std::runtime_error("escaped"); });
  spawn("test-int", [] { throw 42; });
  auto w = spawnWaiter("test-ok", [&] {
    after = true;
    return 1;
  });
  EXPECT_EQ(w.get(), 1);
  EXPECT_TRUE(after);
}

TEST(SpawnConcurrency, ForksThatWaitOnEachOtherAllRun) {
  // Each fork waits until all have started: with fewer threads than forks
  // this would never end.
  constexpr int kForks = 64;
  std::atomic<int> started{0}, finished{0};
  for (int round = 0; round < 3; ++round) {  // later rounds reuse parked threads
    started = 0;
    finished = 0;
    for (int i = 0; i < kForks; ++i) {
      spawn("test-barrier", [&] {
        ++started;
        while (started.load() < kForks) std::this_thread::yield();
        ++finished;
      });
    }
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // The forks use the counters by reference, so all must have finished before the next round
    // resets them.
    while (finished.load() < kForks && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(finished.load(), kForks) << "round " << round;
  }
}

TEST(SpawnConcurrency, AForkReleasesWhatItCapturedWhenItEnds) {
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Captures are released after the body has ended, so once the weak pointer has expired, done
  // must already be set.
  spawn("test-release", [held = std::move(held), done] { *done = true; });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(*done);
  EXPECT_TRUE(watch.expired()) << "a parked thread still holds its last task";
}

}  // namespace
}  // namespace quorvane
