/*
 * Turns the game's JSON status, inventory and item answers into typed values. getStatus fetches
 * the text and refuses anything but a JSON object; the other status readers start from readstatus
 * and pick out one member. ApiInfo is built without throwing for a bad field: each field holds
 * either its value or the error, so a caller is troubled only by the fields it reads. Item
 * information takes a separate, asynchronous request.
 */
#include "vyr/api.h"

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "concurrency/cell.h"
#include "logging/printed_form.h"
#include "vyr/http.h"
#include "vyr/json_text.h"
#include "vyr/util.h"

namespace quorvane {

namespace {

const Text kStatusPath = "/api.php?what=status,inventory&for=";
const Text kItemPath = "/api.php?what=item&for=";

// The decoded text when it is JSON of any kind; nullopt otherwise.
std::optional<Json> decodeJson(const Text& text) {
  try {
    return readJsonValue(text);
  } catch (const InternalError&) {
    return std::nullopt;
  }
}

// The member `key` of the status text, absent when the text has none; the
// other members are checked but not built: the inventory beside the status
// can hold thousands. Nullopt inside nullopt: the text is no JSON object.
std::optional<std::optional<Json>> decodeMember(const Text& text, std::string_view key) {
  try {
    return readJsonMember(text, key);
  } catch (const InternalError&) {
    return std::nullopt;
  }
}

// An object without a status member passes too, because only the outer optional is tested; the
// missing member is reported later by whoever reads it.
bool isJsonObject(const Text& text) { return decodeMember(text, "status").has_value(); }

Text framed(const Text& title, const Text& body) { return title + "\n  ===\n\n" + body + "\n\n  ===\n\n"; }

// The error is stored and not thrown, so one bad field leaves the others usable.
template <class T>
ApiField<T> failedField(const Text& message) {
  return ApiField<T>::failed(std::make_exception_ptr(InternalError(message)));
}

ApiField<Text> textField(const Json* status, const char* key) {
  if (status) {
    auto it = status->find(key);
    if (it != status->end() && it->is_string()) return ApiField<Text>::of(it->get<Text>());
  }
  return failedField<Text>(Text("Error parsing API text ") + key);
}

// A JSON number rounded to the nearest whole number, halves to even; absent
// when it lies outside what the field can hold.
std::optional<std::int64_t> wholeNumber(const Json& number) {
  // The JSON library counts unsigned numbers as integers too, so they are kept out here and tested
  // against the signed maximum below.
  if (number.is_number_integer() && !number.is_number_unsigned()) return number.get<std::int64_t>();
  if (number.is_number_unsigned()) {
    auto u = number.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  // Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
  double rounded = std::nearbyint(number.get<double>());  // default rounding: to nearest, ties to even
  // The lower bound is itself a valid value, but the upper one is 2 to the power 63, one more than
  // the type holds, hence >=. The test must precede the cast, which is undefined for values out of
  // range.
  if (!std::isfinite(rounded) || rounded < -9223372036854775808.0 || rounded >= 9223372036854775808.0)
    return std::nullopt;
  return static_cast<std::int64_t>(rounded);
}

ApiField<std::int64_t> numberField(const Json* status, const char* key) {
  const Text badNumber = Text("Error parsing API number ") + key;
  if (!status) return failedField<std::int64_t>(badNumber);
  auto it = status->find(key);
  if (it == status->end()) return failedField<std::int64_t>(badNumber);
  // An explicit null counts as 0, whereas a missing member is an error.
  if (it->is_null()) return ApiField<std::int64_t>::of(0);
  if (it->is_number()) {
    auto n = wholeNumber(*it);
    return n ? ApiField<std::int64_t>::of(*n) : failedField<std::int64_t>(badNumber);
  }
  if (it->is_string()) {
    try {
      // Numbers may also arrive as text, such as "123". When that does not read, the field keeps
      // the reader's own exception and not the general message.
      return ApiField<std::int64_t>::of(read_e<std::int64_t>(it->get<Text>()));
    } catch (const std::exception&) {
      return ApiField<std::int64_t>::failed(std::current_exception());
    }
  }
  return failedField<std::int64_t>(badNumber);
}

// Two failures are told apart by type: a text that is no JSON object gives a runtime_error, an
// object lacking the member an InternalError.
Json memberOf(const Text& statusText, const char* key) {
  std::optional<std::optional<Json>> member = decodeMember(statusText, key);
  if (!member) throw std::runtime_error("The game's API status is not a JSON object");
  if (!*member) throw InternalError(Text("Error parsing API member ") + key);
  return std::move(**member);
}

}  // namespace

ApiInfo::ApiInfo(ApiField<Text> name, ApiField<std::int64_t> turnsplayed, ApiField<std::int64_t> ascensions,
                 ApiField<std::int64_t> daysthisrun, ApiField<Text> pwd)
    : name_(std::move(name)),
      turnsplayed_(std::move(turnsplayed)),
      ascensions_(std::move(ascensions)),
      daysthisrun_(std::move(daysthisrun)),
      pwd_(std::move(pwd)) {}

std::int64_t ApiInfo::ascension() const {
  std::int64_t ascensions = ascensions_.get();
  // The largest value is refused because adding one would overflow. Otherwise the count is shifted
  // by one: 0 ascensions means the first one is under way.
  if (ascensions == std::numeric_limits<std::int64_t>::max())
    throw InternalError("Error parsing API number ascensions");
  return ascensions + 1;
}

namespace {

ApiInfo decodeApiInfo(const Text& statusText) {
  std::optional<std::optional<Json>> member = decodeMember(statusText, "status");
  // Null when the text is no object, has no status member, or has one that is not an object. The
  // field readers accept null and turn it into a failed field each.
  const Json* status = member && *member && (*member)->is_object() ? &**member : nullptr;
  return ApiInfo(textField(status, "name"), numberField(status, "turnsplayed"), numberField(status, "ascensions"),
                 numberField(status, "daysthisrun"), textField(status, "pwd"));
}

}  // namespace

ApiInfo parseApiInfo(const Text& statusText) {
  // Parsed several times for every page, while the text changes only with
  // the next status fetch: the last text parsed is kept with what it gave.
  // Never destroyed: threads may still read it while the program ends.
  static auto* lastParsed = new Cell<std::shared_ptr<const std::pair<Text, ApiInfo>>>();
  // The whole text is the key, so a hit cannot give values from a different status. There is one
  // slot for the program: sessions taking turns merely cause repeated parsing. Results with failed
  // fields are kept as well.
  if (auto last = lastParsed->get(); last && last->first == statusText) return last->second;
  ApiInfo info = decodeApiInfo(statusText);
  lastParsed->set(std::make_shared<const std::pair<Text, ApiInfo>>(statusText, info));
  return info;
}

ApiInfo getApiInfo(const RefType& ref) { return parseApiInfo(readstatus(ref)); }

Text getStatus(const RefType& ref) {
  Text body = rawRequestPage(kStatusPath + apiTag() + "&format=json", ref);
  if (isJsonObject(body)) return body;
  consoleLine(framed("API status,inventory returned:", body));
  // The exception carries the body, so the caller still has what the game sent in place of a
  // status.
  throw ApiPageException(body);
}

Json getCharStatusObj(const RefType& ref) { return memberOf(readstatus(ref), "status"); }

Json getInventoryObj(const RefType& ref) {
  Json inventory = memberOf(readstatus(ref), "inventory");
  // Checked here because getInventoryCounts takes each member as an item; getCharStatusObj makes
  // no such check on the status.
  if (!inventory.is_object()) throw InternalError("Error parsing API member inventory");
  return inventory;
}

std::int64_t InventoryCount::itemId() const { return read_e<std::int64_t>(memberName_); }

std::int64_t InventoryCount::count() const {
  // A number too large for the type falls through to reading its printed form, which leaves the
  // error to read_e. A string is read by its content, without quotes.
  if (value_.is_number()) {
    if (auto n = wholeNumber(value_)) return *n;
    return read_e<std::int64_t>(value_.dump());
  }
  if (value_.is_string()) return read_e<std::int64_t>(value_.get<Text>());
  return read_e<std::int64_t>(value_.dump());
}

std::vector<InventoryCount> getInventoryCounts(const RefType& ref) {
  Json inventory = getInventoryObj(ref);
  std::vector<InventoryCount> counts;
  counts.reserve(inventory.size());
  // Ids and counts are kept raw and read when asked for, so an odd entry does not stop the list
  // from being made.
  for (auto& [name, value] : inventory.items()) counts.emplace_back(name, value);
  return counts;
}

Waiter<Json> getItemInfoObjAsync(std::int64_t itemId, const RefType& ref) {
  Waiter<Text> page = rawRequestPageAsync(kItemPath + apiTag() + "&format=json&id=" + std::to_string(itemId), ref);
  // The check runs once the page is there, so a bad answer fails the returned waiter and not this
  // call. Unlike the status, an item may be JSON of any kind. The function captures nothing, so it
  // does not depend on ref still existing.
  return page.then([](const Text& body) -> Json {
    if (auto value = decodeJson(body)) return std::move(*value);
    consoleLine(framed("API item returned:", body));
    throw ApiPageException(body);
  });
}

}  // namespace quorvane
