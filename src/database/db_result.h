#pragma once
// Database actions that hand a result back to a caller waiting for it. The
// result or the failure reaches the caller's box on every path, so a caller
// is never left waiting by an action that failed.
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "concurrency/one_slot_box.h"
#include "vyr/util_types.h"

namespace quorvane {

// What a database action hands back: its value or its failure.
template <class T>
using DbOutcome = std::variant<T, std::exception_ptr>;

namespace db_result_detail {

// Puts a failure into the box when the action leaves without having put
// anything (a failure that is not a std::exception).
template <class T>
class OutcomeFiller {
 public:
  explicit OutcomeFiller(std::shared_ptr<OneSlotBox<DbOutcome<T>>> box) : box_(std::move(box)) {}
  OutcomeFiller(const OutcomeFiller&) = delete;
  OutcomeFiller& operator=(const OutcomeFiller&) = delete;
  ~OutcomeFiller() {
    if (!filled_) box_->put(std::make_exception_ptr(InternalError("Database action ended without a result")));
  }
  void put(DbOutcome<T> outcome) {
    filled_ = true;
    box_->put(std::move(outcome));
  }

 private:
  std::shared_ptr<OneSlotBox<DbOutcome<T>>> box_;
  bool filled_ = false;
};

template <class F>
using BodyResult = std::invoke_result_t<F&, sqlite3*>;
template <class F>
using StoredResult = std::conditional_t<std::is_void_v<BodyResult<F>>, std::monostate, BodyResult<F>>;

}  // namespace db_result_detail

// Queues `body` (sqlite3* -> T) with `submit` (a callable taking a DbAction)
// and waits for it; returns the body's result or rethrows its failure. A
// failing `submit` throws before anything waits. Never call this from inside
// a database action: the worker would wait for itself.
template <class Submit, class F>
auto runDbActionAndWait(Submit&& submit, F body) -> db_result_detail::BodyResult<F> {
  using R = db_result_detail::BodyResult<F>;
  using S = db_result_detail::StoredResult<F>;
  auto box = std::make_shared<OneSlotBox<DbOutcome<S>>>();
  submit(DbAction([box, body = std::move(body)](sqlite3* db) mutable {
    db_result_detail::OutcomeFiller<S> filler(box);
    try {
      if constexpr (std::is_void_v<R>) {
        body(db);
        filler.put(S{});
      } else {
        filler.put(body(db));
      }
    } catch (const std::exception&) {
      filler.put(std::current_exception());
    }
  }));
  DbOutcome<S> outcome = box->take();
  if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*failure);
  if constexpr (!std::is_void_v<R>) return std::move(std::get<S>(outcome));
}

}  // namespace quorvane
