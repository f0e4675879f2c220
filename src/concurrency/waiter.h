#pragma once
// A result that another thread (or a deferred action) produces. Getting it
// waits until it is there; getting it again gives the same value or rethrows
// the same failure. Copies share one result.
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <utility>

#include "concurrency/spawn.h"

namespace quorvane {

template <class T>
class Waiter {
 public:
  Waiter() = default;  // invalid until assigned; get() on it is a logic error
  explicit Waiter(std::shared_future<T> future) : future_(std::move(future)) {}

  // A waiter whose result is already there.
  static Waiter ready(T value) {
    std::promise<T> p;
    p.set_value(std::move(value));
    return Waiter(p.get_future().share());
  }

  // A waiter that runs `action` on the thread of its first get(); concurrent
  // getters wait for that one run.
  static Waiter lazy(std::function<T()> action) {
    return Waiter(std::async(std::launch::deferred, std::move(action)).share());
  }

  // A waiter over the result of `f` applied to this waiter's result, run
  // lazily by the first getter. `f` sees the shared result itself, not a
  // copy, and this waiter is let go once `f` is done: the deferred run keeps
  // its function object, which would otherwise keep the old result too.
  template <class F>
  auto then(F f) const -> Waiter<std::invoke_result_t<F, const T&>> {
    using U = std::invoke_result_t<F, const T&>;
    return Waiter<U>::lazy([self = *this, f = std::move(f)]() mutable -> U {
      const Waiter previous = std::move(self);
      return f(previous.future_.get());
    });
  }

  // Waits for the result; rethrows the failure that produced none.
  T get() const { return future_.get(); }

  bool valid() const { return future_.valid(); }

 private:
  std::shared_future<T> future_;
};

// The writing end of a waiter: set exactly once, with a value or a failure.
template <class T>
class Resolver {
 public:
  Resolver() : promise_(std::make_shared<std::promise<T>>()), future_(promise_->get_future().share()) {}

  Waiter<T> waiter() const { return Waiter<T>(future_); }
  void resolve(T value) const { promise_->set_value(std::move(value)); }
  void fail(std::exception_ptr e) const { promise_->set_exception(std::move(e)); }

 private:
  std::shared_ptr<std::promise<T>> promise_;
  std::shared_future<T> future_;
};

// An action run at most once, by whichever comes first: a call of
// runUnlessTaken (a thread started for it) or the first getter of its waiter.
// A result wanted at once is then made on the thread that wants it, which
// spares two thread hand-offs.
template <class T>
class OnceTask : public std::enable_shared_from_this<OnceTask<T>> {
 public:
  static std::shared_ptr<OnceTask> make(std::function<T()> action) {
    return std::shared_ptr<OnceTask>(new OnceTask(std::move(action)));
  }

  // Runs the action here unless it was taken already.
  void runUnlessTaken() {
    if (taken_.exchange(true)) return;
    try {
      result_.resolve(action_());
    } catch (...) {
      result_.fail(std::current_exception());
    }
    action_ = nullptr;  // what it captured goes with its run
  }

  // The result: getting it runs the action on the getter's thread when
  // nobody has taken it yet, else waits for the run that took it.
  Waiter<T> waiter() {
    // The task is let go after the run, so that only the deferred run keeps
    // the result, not the resolver beside it.
    return Waiter<T>::lazy([self = this->shared_from_this()]() mutable {
      const auto task = std::move(self);
      task->runUnlessTaken();
      return task->result_.waiter().get();
    });
  }

 private:
  explicit OnceTask(std::function<T()> action) : action_(std::move(action)) {}

  std::atomic<bool> taken_{false};
  std::function<T()> action_;  // the taker's alone
  Resolver<T> result_;
};

// Runs `action` once and returns the waiter for its result: on a thread of
// its own, started now, or on the first getter's thread when that comes
// before the thread has begun. Either way it runs without being asked for.
template <class F>
auto spawnWaiter(const char* name, F action) -> Waiter<std::invoke_result_t<F>> {
  using T = std::invoke_result_t<F>;
  auto task = OnceTask<T>::make(std::move(action));
  spawn(name, [task] { task->runUnlessTaken(); });
  return task->waiter();
}

}  // namespace quorvane
