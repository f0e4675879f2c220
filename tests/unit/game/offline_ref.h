#pragma once
// A request reference for tests of the game-facing lookups: its log lines go
// to a queue nobody runs, its session is fresh, its state is unavailable and
// its status callback answers at once; the test adds the page callback.
#include <functional>
#include <memory>

#include "vyr/util_types.h"

namespace quorvane::testing_support {

inline RefType offlineGameRef(std::function<Text()> status) {
  RefType ref;
  auto queue = std::make_shared<LogQueue>();
  ref.logRefStuff = {queue, queue};
  ref.processingRefStuff.getCachedStatus = [status = std::move(status)](const RefType&,
                                                                        const Text& label) -> StatusWaiterAction {
    Text text = status();
    return [text, label] { return Waiter<StatusPair>::ready({text, label}); };
  };
  ref.otherRefStuff = OtherRefStuff{ConnectionType{std::nullopt, "ua", mkUri("http://game.test/"), nullptr},
                                    std::make_shared<SessionDataType>()};
  ref.stateAvailable = false;
  ref.globalRefStuff = std::make_shared<GlobalRefStuff>();
  return ref;
}

}  // namespace quorvane::testing_support
