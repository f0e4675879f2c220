/*
 * Makes a uniquely named directory, points QUORVANE_DIRECTORY at it with a trailing slash, and
 * deletes the whole tree on destruction.
 */
#pragma once
// A fresh base directory (QUORVANE_DIRECTORY) per test, removed afterwards.
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace quorvane::testing {

class TempBaseDir {
 public:
  TempBaseDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the pattern afterwards holds the real path.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    setenv("QUORVANE_DIRECTORY", (path_.string() + "/").c_str(), 1);
  }
  TempBaseDir(const TempBaseDir&) = delete;
  TempBaseDir& operator=(const TempBaseDir&) = delete;
  ~TempBaseDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quorvane::testing
