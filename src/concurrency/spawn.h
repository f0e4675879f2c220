#pragma once
// One way to fork a thread. The thread is detached; anything that escapes its
// action is printed on the console and ends only that thread, never the
// program. A thread per fork, not a pool: forked threads wait on each other,
// and a bounded pool could deadlock.
#include <functional>

namespace quorvane {

// Starts `action` on a new detached thread named `name` (for debuggers and
// the console line of an escaped failure). Throws std::system_error when no
// thread can be made.
void spawn(const char* name, std::function<void()> action);

}  // namespace quorvane
