#pragma once
// The client of the game's JSON API (/api.php): the status-and-inventory text
// of a request and the views of it that the rest of the system uses. Views
// decode the request's status text again on every call and keep nothing.
#include <cstdint>
#include <exception>
#include <utility>
#include <variant>
#include <vector>

#include "concurrency/waiter.h"
#include "json.h"
#include "text.h"
#include "vyr/util_types.h"

namespace quorvane {

// One field of ApiInfo: its value, or the failure met while reading it.
// Only a use of a failed field fails; the record's other fields stay usable.
template <class T>
class ApiField {
 public:
  static ApiField of(T value) { return ApiField(std::move(value)); }
  static ApiField failed(std::exception_ptr failure) { return ApiField(std::move(failure)); }

  // The value; rethrows the field's failure.
  const T& get() const {
    if (const auto* failure = std::get_if<std::exception_ptr>(&state_)) std::rethrow_exception(*failure);
    return std::get<T>(state_);
  }

 private:
  explicit ApiField(T value) : state_(std::move(value)) {}
  explicit ApiField(std::exception_ptr failure) : state_(std::move(failure)) {}
  std::variant<T, std::exception_ptr> state_;
};

// The game status as the system uses it. Building it never fails; each
// accessor rethrows the InternalError of its own field ("Error parsing API
// text " / "Error parsing API number " + key).
class ApiInfo {
 public:
  ApiInfo(ApiField<Text> name, ApiField<std::int64_t> turnsplayed, ApiField<std::int64_t> ascensions,
          ApiField<std::int64_t> daysthisrun, ApiField<Text> pwd);

  const Text& name() const { return name_.get(); }
  std::int64_t turnsplayed() const { return turnsplayed_.get(); }
  // The ascension in progress: the API's "ascensions" plus 1.
  std::int64_t ascension() const;
  std::int64_t daysthisrun() const { return daysthisrun_.get(); }
  // The session's form-check value.
  const Text& pwd() const { return pwd_.get(); }

 private:
  ApiField<Text> name_;
  ApiField<std::int64_t> turnsplayed_;
  ApiField<std::int64_t> ascensions_;
  ApiField<std::int64_t> daysthisrun_;
  ApiField<Text> pwd_;
};

// One member of the "inventory" object, read when used: a bad member fails
// only the use of its own pair (with the read_e error).
class InventoryCount {
 public:
  InventoryCount(Text memberName, Json value) : memberName_(std::move(memberName)), value_(std::move(value)) {}
  std::int64_t itemId() const;
  std::int64_t count() const;
  std::pair<std::int64_t, std::int64_t> get() const { return {itemId(), count()}; }

 private:
  Text memberName_;
  Json value_;
};

// Fetches the status and inventory text of the session (raw request, no new
// status cell). NotLoggedInException / UrlMismatchException from the fetch;
// a reply that is not a JSON object is printed framed and raises
// ApiPageException. Called by the status cache only.
Text getStatus(const RefType& ref);

// parseApiInfo over readstatus(ref).
ApiInfo getApiInfo(const RefType& ref);

// The record from a status text the caller holds; never fails. The last
// text parsed is kept with its record, so parsing it again costs a compare.
ApiInfo parseApiInfo(const Text& statusText);

// The "status" member of the request's status text. Fails (std::runtime_error)
// when the text is not a JSON object, InternalError when the member is absent.
Json getCharStatusObj(const RefType& ref);

// The "inventory" member, as getCharStatusObj; InternalError unless it is an object.
Json getInventoryObj(const RefType& ref);

// The inventory as (item id, count) pairs in member order, each read on use.
std::vector<InventoryCount> getInventoryCounts(const RefType& ref);

// Starts the fetch of one item's data now; the waiter yields the decoded
// JSON value, or prints the reply framed and fails with ApiPageException.
Waiter<Json> getItemInfoObjAsync(std::int64_t itemId, const RefType& ref);

}  // namespace quorvane
