#pragma once
// The session table: one ServerSessionType per (session id, upstream),
// created by the first request with that key and kept for the life of the
// process. A session is made outside the table's lock, so a slow creation
// never holds up requests of other sessions; requests with the same key
// wait for that one creation.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "concurrency/one_slot_box.h"
#include "concurrency/waiter.h"
#include "text.h"
#include "vyr/util_types.h"

namespace quorvane {

// (session id or none, upstream text); all requests without an id and with
// one upstream share a key.
using SessionKey = std::pair<std::optional<Text>, Text>;
using SessionMap = std::map<SessionKey, Waiter<ServerSessionType>>;
using SessionMapBox = OneSlotBox<SessionMap>;
using SessionMapPtr = std::shared_ptr<SessionMapBox>;

// The session of `key`, made with `create` when the table has none. The
// table's lock is held only for the lookup and the insertion, never while
// `create` runs. When `create` fails, the key is taken out again (the table
// is as it was), every request waiting for it gets the same failure, and the
// next request with the key tries again.
ServerSessionType findOrCreateSession(SessionMapBox& sessions, const SessionKey& key,
                                      const std::function<ServerSessionType()>& create);

}  // namespace quorvane
