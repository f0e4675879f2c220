#include "concurrency/spawn.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <string>
#include <thread>

namespace quorvane {

namespace {

void report(const char* name, const char* what) {
  std::fprintf(stdout, "Error: thread %s ended by an exception: %s\n", name, what);
  std::fflush(stdout);
}

}  // namespace

void spawn(const char* name, std::function<void()> action) {
  std::string label(name);
  std::thread([label = std::move(label), action = std::move(action)] {
    pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
    try {
      action();
    } catch (const std::exception& e) {
      report(label.c_str(), e.what());
    } catch (...) {
      // Last boundary of the thread: nothing may reach std::terminate.
      report(label.c_str(), "unknown exception");
    }
  }).detach();
}

}  // namespace quorvane
