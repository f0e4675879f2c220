#pragma once
// The session's script instances and the call protocol of the request
// scripts. An instance is cached per (script file, run level) in a one-slot
// box, so one call uses it at a time; calls on different instances run at
// once. A cached call costs a map lookup and a box take on top of the
// script's own work.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "concurrency/one_slot_box.h"
#include "lua/script_failure.h"
#include "scripting/lua_state.h"
#include "text.h"
#include "vyr/util_types.h"

namespace quorvane {

// What an entry function returned: a string's (or number's) bytes, or
// absent for any other value.
using LuaResults = std::vector<std::optional<Text>>;

class LuaInstanceCache {
 public:
  using Key = std::pair<Text, Text>;  // (script file, run level)
  // Sets up a new instance (or says why it could not).
  using SetUp = std::function<ScriptResult<OwnedLuaState>()>;
  using Use = std::function<void(LuaState)>;

  LuaInstanceCache() = default;
  LuaInstanceCache(const LuaInstanceCache&) = delete;
  LuaInstanceCache& operator=(const LuaInstanceCache&) = delete;
  ~LuaInstanceCache();  // closes the instances still cached

  // Runs `use` on the instance of `key`, setting one up with `setUp` (outside
  // the lock) when none is cached; waits while another call holds it. A
  // set-up failure is returned and nothing is cached. A failure of `use`
  // passes on after the instance is back (or closed, when it was left
  // unusable).
  std::optional<ScriptFailure> withInstance(const Key& key, const SetUp& setUp, const Use& use);

  // Empties the cache. Instances not in use are closed now; one in use is
  // closed by its call when it ends. Never waits for a call.
  void clear();

 private:
  struct Entry {
    // Empty while a call uses the instance; once dropped it holds the mark
    // "nothing", and whoever holds the instance then closes it.
    OneSlotBox<std::optional<OwnedLuaState>> box;
    bool dropped = false;  // guarded by mutex_
  };
  using EntryPtr = std::shared_ptr<Entry>;

  EntryPtr find(const Key& key);
  // Caches `instance` under `key` unless another one got there first or the
  // cache was cleared since `generation`; gives back what it did not keep.
  std::pair<EntryPtr, std::optional<OwnedLuaState>> insert(const Key& key, OwnedLuaState instance,
                                                           uint64_t generation);
  // Runs use on the entry's instance; false when the entry was dropped
  // before the instance could be taken.
  bool useEntry(const Key& key, const EntryPtr& entry, const Use& use);
  void giveBack(const Key& key, const EntryPtr& entry, OwnedLuaState instance, bool usable);

  std::mutex mutex_;
  std::map<Key, EntryPtr> map_;
  uint64_t generation_ = 0;
};

// Runs `use` with an instance of (scriptFile, level) and returns its result,
// or the set-up's ScriptFailure. Cached when level is "whenever" or the
// ref's state can be read; otherwise made for this call and closed after it.
template <class R>
ScriptResult<R> get_lua_instance(const Text& level, const Text& scriptFile, const RefType& ref,
                                 const std::function<R(LuaState)>& use);

// Calls the script's entry function with one table: params (later names
// replace earlier ones) and "text" = the page bytes. The values it returned,
// or the ScriptFailure of set-up or call (after its console lines).
ScriptResult<LuaResults> run_lua_code(const Text& level, const Text& scriptFile, const RefType& ref,
                                      const FormFields& params, const Text& text);

// Empties the session's cache and closes the dropped instances (those in use
// when their call ends).
void clearLuaInstances(const SessionDataType& session);

// ---- implementation of the template ----
std::optional<ScriptFailure> withLuaInstance(const Text& level, const Text& scriptFile, const RefType& ref,
                                             const std::function<void(LuaState)>& use);

template <class R>
ScriptResult<R> get_lua_instance(const Text& level, const Text& scriptFile, const RefType& ref,
                                 const std::function<R(LuaState)>& use) {
  std::optional<R> result;
  std::optional<ScriptFailure> failure =
      withLuaInstance(level, scriptFile, ref, [&](LuaState L) { result.emplace(use(L)); });
  if (failure) return std::move(*failure);
  return std::move(*result);
}

}  // namespace quorvane
