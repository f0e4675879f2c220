#include "logging/log_file.h"

#include <cerrno>
#include <system_error>

namespace quorvane {

// "e": closed on exec, so the launched browser does not keep the log open.
LogFile::LogFile(const Text& path) : file_(std::fopen(path.c_str(), "ae")) {
  if (!file_) throw std::system_error(errno, std::generic_category(), "cannot open log file " + path);
  // Line buffering: each line reaches the file when it is written.
  std::setvbuf(file_, nullptr, _IOLBF, BUFSIZ);
}

LogFile::~LogFile() { std::fclose(file_); }

void LogFile::writeLine(const Text& line) {
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fputc('\n', file_);
}

}  // namespace quorvane
