#pragma once
// A connection over a string, for reading raw messages without a socket:
// reads take from `input`; writes are kept, and what was flushed is in
// `flushed` (what is written after the last flush is in `unflushed`).
#include <algorithm>
#include <string>

#include "vyr/connection.h"

namespace testsupport {

class StringConn : public quorvane::ConnFunctionsBundle {
 public:
  explicit StringConn(std::string input) : input_(std::move(input)) {}

  std::string readBytes(std::size_t n) override {
    std::string out = input_.substr(pos_, std::min(n, input_.size() - pos_));
    pos_ += out.size();
    return out;
  }
  std::string readLine() override {
    auto nl = input_.find('\n', pos_);
    if (nl == std::string::npos) {
      const bool partial = pos_ < input_.size();
      pos_ = input_.size();
      if (partial) throw quorvane::EndOfStreamInLine("end of test input inside a line");
      throw quorvane::EndOfStream("end of test input");
    }
    std::string out = input_.substr(pos_, nl + 1 - pos_);
    pos_ = nl + 1;
    return out;
  }
  void write(const std::string& bytes) override { unflushed += bytes; }
  void flush() override {
    flushed += unflushed;
    unflushed.clear();
  }
  std::string connGetContents(std::size_t atMost = quorvane::kNoLimit) override {
    std::string out = input_.substr(pos_, atMost);
    pos_ = input_.size();
    return out;
  }

  // Input not read yet.
  std::string rest() const { return input_.substr(pos_); }

  std::string flushed;
  std::string unflushed;

 private:
  std::string input_;
  std::size_t pos_ = 0;
};

}  // namespace testsupport
