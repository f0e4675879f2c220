/*
 * Runs script code in Lua instances that are kept between calls under a script file and level.
 * Each map entry has a box for one instance: a call takes it out, runs, and puts it back, so calls
 * on the same entry go one at a time. The mutex guards the map, the generation and the dropped
 * marks, and is released before any script runs. run_lua_code pushes a call above the message
 * handler, collects its results and cuts the stack back to the handler, as the next call expects.
 */
#include "lua/instance_cache.h"

#include "logging/logging.h"
#include "logging/printed_form.h"
#include "lua/setup.h"
#include "scripting/lua_operations.h"
#include "vyr/util.h"

namespace quorvane {

namespace {

// Between calls an instance holds exactly its message handler at index 1; a
// Lua error outside a protected call resets the stack and breaks that.
bool instanceIntact(LuaState L) { return getTop(L) >= 1 && lua_type(L, 1) == LUA_TFUNCTION; }

const Text* lookupParam(const FormFields& params, const Text& name) {
  for (const auto& [key, value] : params)
    if (key == name) return &value;
  return nullptr;
}

}  // namespace

LuaInstanceCache::~LuaInstanceCache() = default;

LuaInstanceCache::EntryPtr LuaInstanceCache::find(const Key& key) {
  std::lock_guard lock(mutex_);
  auto found = map_.find(key);
  return found == map_.end() ? nullptr : found->second;
}

// Tells three outcomes apart: no entry means a clear came during set-up and the instance is the
// caller's to use once; an entry with an instance means another was cached first; an entry alone
// means this instance is now in the box.
std::pair<LuaInstanceCache::EntryPtr, std::optional<OwnedLuaState>> LuaInstanceCache::insert(
    const Key& key, OwnedLuaState instance, uint64_t generation) {
  std::lock_guard lock(mutex_);
  // Set up before a clear: it must not survive into the fresh cache.
  if (generation != generation_) return {nullptr, std::move(instance)};
  auto found = map_.find(key);
  if (found != map_.end()) return {found->second, std::move(instance)};
  auto entry = std::make_shared<Entry>();
  entry->box.put(std::move(instance));
  map_.emplace(key, entry);
  return {entry, std::nullopt};
}

void LuaInstanceCache::giveBack(const Key& key, const EntryPtr& entry, OwnedLuaState instance, bool usable) {
  {
    // Check and put share the lock, so clear cannot mark the entry between them and miss an
    // instance put back afterwards.
    std::lock_guard lock(mutex_);
    if (usable && !entry->dropped) {
      // The box is empty while we hold its instance, so this never waits.
      entry->box.put(std::move(instance));
      return;
    }
    if (!usable) {
      auto found = map_.find(key);
      // After a clear the key may already lead to a newer entry, which must stay.
      if (found != map_.end() && found->second == entry) map_.erase(found);
      entry->dropped = true;
    }
  }
  instance.close();
  entry->box.tryPut(std::nullopt);  // wakes waiters, unless clear did already
}

bool LuaInstanceCache::useEntry(const Key& key, const EntryPtr& entry, const Use& use) {
  std::optional<OwnedLuaState> taken = entry->box.take();
  if (!taken) {
    entry->box.tryPut(std::nullopt);  // leave the mark for the other waiters
    return false;
  }
  bool dropped;
  {
    // clear marks entries before it empties their boxes, so a waiting call can still take an
    // instance that is already dropped.
    std::lock_guard lock(mutex_);
    dropped = entry->dropped;
  }
  if (dropped) {
    taken->close();
    entry->box.tryPut(std::nullopt);
    return false;
  }
  // Puts the instance back on every path, a failure of `use` included.
  struct Return {
    LuaInstanceCache& cache;
    const Key& key;
    const EntryPtr& entry;
    OwnedLuaState instance;
    ~Return() {
      bool usable = instanceIntact(instance.get());
      cache.giveBack(key, entry, std::move(instance), usable);
    }
  } held{*this, key, entry, std::move(*taken)};
  use(held.instance.get());
  return true;
}

std::optional<ScriptFailure> LuaInstanceCache::withInstance(const Key& key, const SetUp& setUp, const Use& use) {
  for (;;) {
    EntryPtr entry = find(key);
    if (!entry) {
      uint64_t generation;
      {
        // Taken before set-up, which runs without the lock: if this reads 4 and a clear raises it
        // to 5 meanwhile, insert refuses the instance, and it serves this call only.
        std::lock_guard lock(mutex_);
        generation = generation_;
      }
      ScriptResult<OwnedLuaState> made = setUp();
      if (auto* failure = std::get_if<ScriptFailure>(&made)) return std::move(*failure);
      auto [kept, spare] = insert(key, std::move(std::get<OwnedLuaState>(made)), generation);
      if (!kept) {
        use(spare->get());
        return std::nullopt;
      }
      spare.reset();  // another call cached one first: keep that one
      entry = kept;
    }
    // False means the entry was dropped before use was called, so another round cannot run use
    // twice.
    if (useEntry(key, entry, use)) return std::nullopt;
  }
}

void LuaInstanceCache::clear() {
  std::map<Key, EntryPtr> old;
  {
    std::lock_guard lock(mutex_);
    old.swap(map_);
    ++generation_;
    for (auto& [key, entry] : old) entry->dropped = true;
  }
  for (auto& [key, entry] : old) {
    // An empty box has a call running, which closes the instance when it ends.
    if (std::optional<std::optional<OwnedLuaState>> held = entry->box.tryTake())
      if (*held) (*held)->close();
    // The mark wakes the calls waiting for the box: they retry on the new map.
    entry->box.tryPut(std::nullopt);
  }
}

std::optional<ScriptFailure> withLuaInstance(const Text& level, const Text& scriptFile, const RefType& ref,
                                             const std::function<void(LuaState)>& use) {
  auto setUp = [&]() -> ScriptResult<OwnedLuaState> {
    return logTimeInterval(ref, "setup lua instance: " + scriptFile + "|" + level,
                           [&] { return setup_lua(level, scriptFile, ref); });
  };
  // Any other call sets up an instance of its own and closes it after one use, so nothing a script
  // leaves in its globals carries over.
  if (level == "whenever" || canReadState(ref)) {
    const std::shared_ptr<LuaInstanceCache>& cache = getSessionData(ref)->luaInstances;
    if (!cache) throw InternalError("The session has no Lua instance cache");
    return cache->withInstance({scriptFile, level}, setUp, use);
  }
  ScriptResult<OwnedLuaState> made = setUp();
  if (auto* failure = std::get_if<ScriptFailure>(&made)) return std::move(*failure);
  OwnedLuaState& instance = std::get<OwnedLuaState>(made);
  use(instance.get());  // on failure the instance closes as it goes out of scope
  logTimeInterval(ref, "close lua", [&] { instance.close(); });
  return std::nullopt;
}

namespace {

// Logging must not stop the call, so failures here end as a console line. With path main.php and
// no raw parameters the line holds [Just "main.php", param length 0, no text]; an absent path
// prints as Nothing.
void logCall(const RefType& ref, const Text& scriptFile, const FormFields& params) {
  try {
    std::optional<Text> path;
    if (const Text* p = lookupParam(params, "path")) path = *p;
    const Text* raw = lookupParam(params, "raw_input_params");
    Text line = "run_lua_code:" + scriptFile + " [" + showValue(path) + ", param length " +
                std::to_string(raw ? raw->size() : 0) + ", no text]";
    logLua(ref, line, [] {});
  } catch (const std::exception& e) {
    consoleLine("run_lua_code error: " + displayText(e));
  }
}

void pushCall(LuaState L, const FormFields& params, const Text& text) {
  int top = getTop(L);
  // Values above the handler are leftovers of an earlier use and would otherwise be counted among
  // this call's results.
  if (top > 1) {
    consoleLine("Warning: Lua top is " + std::to_string(top));
    pop(L, top - 1);
  }
  // An earlier error's traceback must not be reported for this call.
  pushNil(L);
  rawSetGlobal(L, "quorvane_debug_traceback");
  rawGetGlobal(L, "quorvane_stored_wrapped_function");
  newTable(L);
  for (const auto& [name, value] : params) {
    pushText(L, name);
    pushText(L, value);
    setTable(L, -3);
  }
  // Set last, so it replaces any form parameter that is also named text.
  pushText(L, "text");
  pushBytes(L, text);
  setTable(L, -3);
}

ScriptResult<LuaResults> collectResults(LuaState L, int status, const Text& scriptFile) {
  if (status == 0) {
    int n = getTop(L);
    LuaResults results;
    results.reserve(n > 1 ? n - 1 : 0);
    // Results start at 2, above the handler: a top of 3 means two of them. A value that is not a
    // string stays as an empty optional, so later results keep their positions.
    for (int i = 2; i <= n; ++i)
      results.push_back(isString(L, i) ? std::optional<Text>(toBytes(L, i)) : std::nullopt);
    lua_settop(L, 1);
    return results;
  }
  auto [message, traceback] = reportLuaError(L, "lua-call error", "call-traceback: ");
  lua_settop(L, 1);
  return ScriptFailure{"error running code (" + scriptFile + "):\n" + message, traceback};
}

}  // namespace

ScriptResult<LuaResults> run_lua_code(const Text& level, const Text& scriptFile, const RefType& ref,
                                      const FormFields& params, const Text& text) {
  std::function<ScriptResult<LuaResults>(LuaState)> use = [&](LuaState L) {
    logCall(ref, scriptFile, params);
    logTimeInterval(ref, "prepare for lua code", [&] { pushCall(L, params, text); });
    int status = logTimeInterval(ref, "run lua code: " + scriptFile, [&] { return protectedCall(L, 1, LUA_MULTRET, 1); });
    return logTimeInterval(ref, "retrieving results", [&] { return collectResults(L, status, scriptFile); });
  };
  // The outcome has two layers: the outer failure means no instance could be set up, the inner one
  // that the script itself failed. The inner is returned as a value, not thrown.
  ScriptResult<ScriptResult<LuaResults>> outcome = get_lua_instance(level, scriptFile, ref, use);
  if (auto* failure = std::get_if<ScriptFailure>(&outcome)) return std::move(*failure);
  return std::move(std::get<ScriptResult<LuaResults>>(outcome));
}

void clearLuaInstances(const SessionDataType& session) {
  if (session.luaInstances) session.luaInstances->clear();
}

}  // namespace quorvane
