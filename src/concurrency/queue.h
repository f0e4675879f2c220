#pragma once
// An unbounded first-in-first-out queue: any number of writers, one reader.
// Writing never waits; reading waits while the queue is empty.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvane {

template <class T>
class Queue {
 public:
  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends a value at the end; never waits.
  void push(T value) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(value));
    }
    nonEmpty_.notify_one();
  }

  // Waits for the first value and removes it.
  T pop() {
    std::unique_lock lock(mutex_);
    nonEmpty_.wait(lock, [&] { return !items_.empty(); });
    return popLocked();
  }

  // Waits for the first value and removes every value there is, in order.
  std::deque<T> popAll() {
    std::unique_lock lock(mutex_);
    nonEmpty_.wait(lock, [&] { return !items_.empty(); });
    return std::exchange(items_, {});
  }

  // Like pop, but gives up after `timeout`.
  template <class Rep, class Period>
  std::optional<T> popFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    if (!nonEmpty_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    return popLocked();
  }

  // Removes the first value if there is one; never waits.
  std::optional<T> tryPop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return popLocked();
  }

  // Number of values waiting; a snapshot only.
  size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  T popLocked() {
    T out = std::move(items_.front());
    items_.pop_front();
    return out;
  }

  mutable std::mutex mutex_;
  std::condition_variable nonEmpty_;
  std::deque<T> items_;
};

}  // namespace quorvane
