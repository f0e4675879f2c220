/*
 * Lets requests with one key share a single creation by putting a waiter in the map before the
 * session exists.
 */
#include "server/session_table.h"

#include <exception>

namespace quorvane {

ServerSessionType findOrCreateSession(SessionMapBox& sessions, const SessionKey& key,
                                      const std::function<ServerSessionType()>& create) {
  Resolver<ServerSessionType> made;
  Waiter<ServerSessionType> found;
  {
    auto map = sessions.lock();
    auto it = map->find(key);
    if (it != map->end()) {
      found = it->second;
    } else {
      map->emplace(key, made.waiter());
    }
  }
  if (found.valid()) return found.get();
  try {
    ServerSessionType session = create();
    made.resolve(session);
    return session;
  } catch (const std::exception&) {
    // Erased before the waiters are failed, so a request that retries on waking does not find the
    // failed entry.
    sessions.lock()->erase(key);
    made.fail(std::current_exception());
    throw;
  }
}

}  // namespace quorvane
