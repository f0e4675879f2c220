#include "concurrency/spawn.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vyr/util.h"

namespace quorvane {

namespace {

void report(const std::string& name, const char* what) {
  consoleLine("Error: thread " + name + " ended by an exception: " + what);
}

struct Task {
  std::string name;
  std::function<void()> action;
};

void runTask(Task& task) {
  pthread_setname_np(pthread_self(), task.name.substr(0, 15).c_str());
  try {
    task.action();
  } catch (const std::exception& e) {
    report(task.name, e.what());
  } catch (...) {
    // Last boundary of the thread: nothing may reach std::terminate.
    report(task.name, "unknown exception");
  }
  task.action = nullptr;  // what it captured is released before the thread parks
}

// Every fork gets a thread of its own at once, as a new thread would be; a
// thread whose task has ended waits a while for the next fork instead of
// ending, because making a thread costs more than all the page worker's own
// steps. There is no bound: forked threads wait on each other, and a bounded
// pool could deadlock.
class ThreadCache {
 public:
  void run(Task task) {
    {
      std::lock_guard lock(mutex_);
      if (!parked_.empty()) {
        Parked* worker = parked_.back();
        parked_.pop_back();
        worker->task.emplace(std::move(task));
        worker->wake.notify_one();
        return;
      }
    }
    std::thread([this, task = std::move(task)]() mutable { work(std::move(task)); }).detach();
  }

 private:
  struct Parked {
    std::condition_variable wake;
    std::optional<Task> task;
  };

  static constexpr std::chrono::seconds kParkTime{10};

  void work(Task task) {
    Parked self;
    for (;;) {
      runTask(task);
      std::unique_lock lock(mutex_);
      parked_.push_back(&self);
      if (!self.wake.wait_for(lock, kParkTime, [&] { return self.task.has_value(); })) {
        // Still parked (a fork would have taken it off the list with the task).
        parked_.erase(std::find(parked_.begin(), parked_.end(), &self));
        return;
      }
      task = std::move(*self.task);
      self.task.reset();
    }
  }

  std::mutex mutex_;
  std::vector<Parked*> parked_;  // most recently parked last
};

// Never destroyed: parked threads may outlive every static object.
ThreadCache& threadCache() {
  static ThreadCache* cache = new ThreadCache;
  return *cache;
}

}  // namespace

void spawn(const char* name, std::function<void()> action) {
  threadCache().run(Task{name, std::move(action)});
}

}  // namespace quorvane
