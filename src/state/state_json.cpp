/*
 * Carries the character, ascension and day sets between the loaded state and one member of the
 * game's action-bar storage. Storing compares a printed snapshot with the last one sent, then
 * fetches the storage, replaces that one member and posts the whole text back. Loading goes the
 * other way: the member is checked for shape and age, its sets are read in full, and only then is
 * the loaded state swapped and written to the tables. Both directions need a state to be loaded
 * already.
 */
#include "state/state_json.h"

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "logging/printed_form.h"
#include "state/state_sets.h"
#include "vyr/api.h"
#include "vyr/http.h"
#include "vyr/json_text.h"
#include "vyr/util.h"

namespace quorvane {

namespace {

const char* const kCopyMember = "quorvane state";

Text fetchAddress() {
  return "/actionbar.php?action=fetch&for=" + apiTag() + "&format=json";
}

// Request values, session values and fight values are left out, so a change to those alone does
// not lead to a new post.
Text snapshotOf(const StateSets& sets) {
  return showValue(std::make_tuple(sets.character, sets.ascension, withoutFightValues(sets.day)));
}

// The storage's members as they came: other tools of the game write bytes
// that are not UTF-8, and the game's members go back byte for byte.
std::vector<JsonMemberText> fetchStorage(const RefType& ref) {
  Text page = rawGetPage(fetchAddress(), ref);
  try {
    return readJsonMemberTexts(page);
  } catch (const InternalError&) {
    throw InternalError("The action bar storage is not a JSON object");
  }
}

// Every member an object, every member of those a string.
void checkCopyShape(const Json& copy) {
  // Runs before leaf reads anything, because leaf searches each part as an object and takes its
  // members as text without checking again.
  bool ok = copy.is_object();
  if (ok) {
    for (const auto& [part, members] : copy.items()) {
      if (!members.is_object())
        ok = false;
      else
        for (const auto& [name, leaf] : members.items())
          if (!leaf.is_string()) ok = false;
    }
  }
  if (!ok) throw InternalError("Invalid format of the server state copy");
}

// Absent covers both a missing part and a missing name within it; callers decide whether that is
// an error or just no match.
std::optional<Text> leaf(const Json& copy, const char* part, const char* name) {
  auto p = copy.find(part);
  if (p == copy.end()) return std::nullopt;
  auto l = p->find(name);
  if (l == p->end()) return std::nullopt;
  return l->get<Text>();
}

StateMap readStateMember(const Json& copy, const char* part) {
  std::optional<Text> state = leaf(copy, part, "state");
  if (!state) throw InternalError(Text("No state in the server state copy for ") + part);
  return read_e<StateMap>(*state);
}

}  // namespace

Json makeStateJSON(const RefType& ref) {
  ApiInfo info = getApiInfo(ref);
  auto loaded = readLoadedState(ref);
  Text ascension = std::to_string(info.ascension());
  Json copy = Json::object();
  copy["character"] = Json{{"name", info.name()}, {"state", showValue(loaded->sets.character)}};
  copy["ascension"] = Json{{"ascension", ascension}, {"state", showValue(loaded->sets.ascension)}};
  // Ascension 12 on day 3 gives "12-3", the same form loadStateJSON builds to decide whether the
  // day set still applies.
  copy["day"] = Json{{"ascension-day", ascension + "-" + std::to_string(info.daysthisrun())},
                     {"state", showValue(withoutFightValues(loaded->sets.day))}};
  copy["timestamp"] = Json{{"turnsplayed", std::to_string(info.turnsplayed())}};
  return copy;
}

void storeStateJSON(const RefType& ref) {
  auto loaded = readLoadedState(ref);
  Text snapshot = snapshotOf(loaded->sets);
  const SessionDataPtr& session = getSessionData(ref);
  if (session->lastStoredState.get() == snapshot) return;
  // The post sends the complete bar, so the current storage must be fetched first; members not
  // sent back would be missing from the text that is set.
  std::vector<JsonMemberText> storage = fetchStorage(ref);
  Json copy = makeStateJSON(ref);
  // Other members are joined from their original tokens, each followed by a comma, which is valid
  // because the copy always comes last. A storage of {"a":1} becomes {"a":1,"quorvane
  // state":{...}}, and an empty one holds just the copy.
  Text text = "{";
  for (const JsonMemberText& member : storage)
    if (member.name != kCopyMember) text += member.nameToken + ":" + member.valueText + ",";
  text += "\"" + Text(kCopyMember) + "\":" + writeJsonStrict(copy) + "}";
  rawPostPage("/actionbar.php",
              FormFields{{"action", "set"},
                         {"for", "quorvane " + Text(programVersion) + " by Orvelt"},
                         {"format", "json"},
                         {"bar", text}},
              ref);
  // Recorded after the post has returned, so a failed attempt is tried again at the next store
  // even if the sets have not changed since.
  session->lastStoredState.set(snapshot);
  consoleLine("stored settings on server (" + std::to_string(text.size()) + " bytes.)");
}

std::optional<Text> fetchStateJSON(const RefType& ref) {
  // The result is not used: the call makes a request without loaded state fail before anything is
  // fetched.
  readLoadedState(ref);
  std::optional<Json> copy;
  for (const JsonMemberText& member : fetchStorage(ref))
    if (member.name == kCopyMember) copy = readJsonValue(member.valueText);  // the last one, as a reader keeps
  if (!copy) return std::nullopt;
  return loadStateJSON(ref, *copy);
}

Text loadStateJSON(const RefType& ref, const Json& copy) {
  // This is the stamp in the loaded set. noteStateChange queues newer stamps for the table alone,
  // so those do not show here.
  std::optional<Text> local = getState(ref, "character", kTurnsplayedStamp);
  ApiInfo info = getApiInfo(ref);
  auto loaded = readLoadedState(ref);
  checkCopyShape(copy);
  std::vector<Text> names{"Nothing"};
  if (!copy.contains("timestamp")) {
    consoleLine("no turnsplayed timestamp for server settings");
  } else {
    std::optional<Text> turns = leaf(copy, "timestamp", "turnsplayed");
    std::optional<std::int64_t> t = turns ? maybeRead<std::int64_t>(*turns) : std::nullopt;
    if (!t) throw InternalError("Invalid turnsplayed in the server state copy");
    std::optional<std::int64_t> l = local ? maybeRead<std::int64_t>(*local) : std::nullopt;
    Text pair = showValue(std::make_pair(*t, local));
    // Only a strictly smaller count is old. With a local stamp of 105, a copy from turn 100 is
    // refused and one from turn 105 is taken. A local stamp that is missing or not a number
    // refuses nothing.
    if (l && *t < *l) {
      consoleLine("server settings are old " + pair);
    } else {
      consoleLine("server settings are recent " + pair);
      // Everything is read before the loaded state changes, so a copy that
      // does not read changes nothing.
      std::optional<StateMap> character, ascension, day;
      consoleLine("loading character state");
      // A copy without a name compares unequal, like one of another character. The later sets are
      // nested inside this test, so nothing at all is taken then.
      if (leaf(copy, "character", "name") == info.name()) {
        character = readStateMember(copy, "character");
        names = {"account", "skills"};
        consoleLine("loading ascension state");
        std::optional<Text> a = leaf(copy, "ascension", "ascension");
        std::optional<std::int64_t> copyAscension = a ? maybeRead<std::int64_t>(*a) : std::nullopt;
        // An absent or unreadable number is empty and matches no ascension. A copy from ascension
        // 11 read during ascension 12 still gives its character set, but neither of the other two.
        if (copyAscension == info.ascension()) {
          ascension = readStateMember(copy, "ascension");
          names.push_back("ascension flags");
          consoleLine("loading day state");
          Text currentDay = std::to_string(info.ascension()) + "-" + std::to_string(info.daysthisrun());
          if (leaf(copy, "day", "ascension-day") == currentDay) {
            day = readStateMember(copy, "day");
            names.push_back("day flags");
          }
        }
      }
      if (character) {
        // Starts from the state current at this moment and not from the one read above, so request
        // and session values changed in between are kept. Readers share the old object as const,
        // hence the changed copy.
        getStateRef(ref).modify([&](const std::shared_ptr<const LoadedState>& old) {
          auto next = std::make_shared<LoadedState>(old ? *old : *loaded);
          next->sets.character = *character;
          if (ascension) next->sets.ascension = *ascension;
          if (day) next->sets.day = *day;
          return std::shared_ptr<const LoadedState>(std::move(next));
        });
      }
    }
  }
  // Runs for an old copy or one without a timestamp too; the tables are then rewritten from the
  // sets already in memory.
  storeLoadedSettings(ref);
  return showValue(names);
}

}  // namespace quorvane
