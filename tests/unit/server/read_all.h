#pragma once
// Reading what a peer sent, for the tests that serve a socket pair.
#include <unistd.h>

#include "text.h"

namespace quorvane::testing_support {

// Everything readable from `fd` until the other side closes.
inline Text readAll(int fd) {
  Text out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace quorvane::testing_support
