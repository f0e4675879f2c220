#pragma once
// One text log, opened once in append mode with line buffering. Only the log
// writer thread writes to it.
#include <cstdio>

#include "text.h"

namespace quorvane {

class LogFile {
 public:
  // Opens `path` for appending; throws std::system_error when it cannot.
  explicit LogFile(const Text& path);
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  // Writes `line` and a newline.
  void writeLine(const Text& line);

 private:
  std::FILE* file_;
};

}  // namespace quorvane
