#pragma once
// A mutable holder of exactly one value, read and replaced whole. A reader
// gets a copy, so what it holds never changes under it.
#include <mutex>
#include <utility>

namespace quorvane {

template <class T>
class Cell {
 public:
  Cell() = default;
  explicit Cell(T value) : value_(std::move(value)) {}
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  // A copy of the current value.
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // Replaces the value whole.
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

  // Replaces the value by f(old value) as one step; returns the new value.
  // f must not wait on anything: it runs under the cell's lock.
  template <class F>
  T modify(F&& f) {
    std::lock_guard lock(mutex_);
    value_ = f(std::as_const(value_));
    return value_;
  }

  // Replaces the value and returns the old one, as one step.
  T exchange(T value) {
    std::lock_guard lock(mutex_);
    std::swap(value, value_);
    return value;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace quorvane
