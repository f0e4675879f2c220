#pragma once
// A result that another thread (or a deferred action) produces. Getting it
// waits until it is there; getting it again gives the same value or rethrows
// the same failure. Copies share one result.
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
  // lazily by the first getter.
  template <class F>
  auto then(F f) const -> Waiter<std::invoke_result_t<F, T>> {
    using U = std::invoke_result_t<F, T>;
    return Waiter<U>::lazy([self = *this, f = std::move(f)]() -> U { return f(self.get()); });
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

// Runs `action` on a thread of its own and returns the waiter for its result.
template <class F>
auto spawnWaiter(const char* name, F action) -> Waiter<std::invoke_result_t<F>> {
  using T = std::invoke_result_t<F>;
  Resolver<T> r;
  spawn(name, [r, action = std::move(action)]() mutable {
    try {
      r.resolve(action());
    } catch (...) {
      r.fail(std::current_exception());
    }
  });
  return r.waiter();
}

}  // namespace quorvane
