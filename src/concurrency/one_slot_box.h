#pragma once
// A synchronised slot that is empty or full. Taking empties it and waits
// while it is empty; putting fills it and waits while it is full. Locks,
// replies and the cached script instances are built on it.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvane {

template <class T>
class OneSlotBox {
 public:
  OneSlotBox() = default;
  explicit OneSlotBox(T value) : value_(std::move(value)) {}
  OneSlotBox(const OneSlotBox&) = delete;
  OneSlotBox& operator=(const OneSlotBox&) = delete;

  // Waits until the box is full, empties it and returns what it held.
  T take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return value_.has_value(); });
    return takeLocked(lock);
  }

  // Like take, but gives up after `timeout`; nothing is taken then.
  template <class Rep, class Period>
  std::optional<T> takeFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return value_.has_value(); })) return std::nullopt;
    return takeLocked(lock);
  }

  // Empties the box if it is full; never waits.
  std::optional<T> tryTake() {
    std::unique_lock lock(mutex_);
    if (!value_) return std::nullopt;
    return takeLocked(lock);
  }

  // Waits until the box is empty, then fills it.
  void put(T value) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !value_.has_value(); });
    value_.emplace(std::move(value));
    lock.unlock();
    changed_.notify_all();
  }

  // Fills the box if it is empty; returns whether it did. Never waits.
  bool tryPut(T value) {
    std::unique_lock lock(mutex_);
    if (value_) return false;
    value_.emplace(std::move(value));
    lock.unlock();
    changed_.notify_all();
    return true;
  }

  // Waits until the box is full and returns a copy, leaving it full.
  T read() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }

  // Holds the taken value and puts it back when it goes out of scope, on
  // every path: the box is the lock, the value what it guards.
  class Guard {
   public:
    explicit Guard(OneSlotBox& box) : box_(&box), value_(box.take()) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { box_->put(std::move(value_)); }
    T& operator*() { return value_; }
    T* operator->() { return &value_; }

   private:
    OneSlotBox* box_;
    T value_;
  };

  // Takes the value for the lifetime of the returned guard.
  Guard lock() { return Guard(*this); }

 private:
  T takeLocked(std::unique_lock<std::mutex>& lock) {
    T out = std::move(*value_);
    value_.reset();
    lock.unlock();
    changed_.notify_all();
    return out;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> value_;
};

}  // namespace quorvane
