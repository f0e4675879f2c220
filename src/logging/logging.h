#pragma once
// The four text logs. No request thread writes a file: each operation turns
// its line into a log action and appends it to a queue of the request's
// LogRefStuff; the log writer thread runs the main queue's actions, and the
// discard queue's actions are dropped unrun. Clock readings and formatting
// happen in the calling thread.
#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

#include "logging/printed_form.h"
#include "vyr/util.h"
#include "vyr/util_types.h"

namespace quorvane {

enum class LogHandle { Download, Timing, Lua, Http };

// Longest value a text log line shows whole, so that one request cannot
// fill the disk: every label, message and printed value of the operations
// below is cut there (appendLogValue).
inline constexpr std::size_t kMaxLogValueBytes = 64 * 1024;
// Appends `value` to `line`, or its first kMaxLogValueBytes bytes and
// "...[cut from N bytes]", N being its whole length.
void appendLogValue(Text& line, std::string_view value);

// Appends `action` to the ref's LogRefStuff.logChan.
void queueLogAction(const RefType& ref, LogAction action);
// Queues a write of `line` + "\n" to the selected handle, on logChan.
void queueLogLine(const RefType& ref, LogHandle handle, Text line);
// queueLogLine for timing-log.txt.
void logTimingLine(const RefType& ref, Text line);
// files-downloaded.txt: printed a, two spaces, printed b.
void logRetrieveFilePrinted(const RefType& ref, const Text& printedA, const Text& printedB);
template <class A, class B>
void logRetrieveFile(const RefType& ref, const A& a, const B& b) {
  logRetrieveFilePrinted(ref, showValue(a), showValue(b));
}
// timing-log.txt: "%s: %s" with the label and the value's printed form
// (a URI as its text).
void logTimeUrlPrinted(const RefType& ref, const Text& label, const Text& printedValue);
template <class V>
void logTimeUrl(const RefType& ref, const Text& label, const V& value) {
  logTimeUrlPrinted(ref, label, showValue(value));
}
// http-log.txt, through httpLogChan: "[%-35s] [%8.1fms] %s" (now, end-start, message).
void logHttpLine(const RefType& ref, const Text& message, UtcTime start, UtcTime end);

// The start and end lines of a timed interval; callers use logTimeInterval.
class TimedInterval {
 public:
  TimedInterval(const RefType& ref, Text label);  // writes the start line, raises the depth
  TimedInterval(const TimedInterval&) = delete;
  TimedInterval& operator=(const TimedInterval&) = delete;
  ~TimedInterval();  // lowers the depth on every path
  void succeeded();  // writes the end line
  void failed(const std::exception& e);  // console "log:" + label + " exception: " + text

 private:
  void lower();  // lowers the depth once

  const RefType& ref_;
  Text label_;
  Text depthMark_;
  UtcTime start_;
  bool raised_ = false;
};

// Runs `action` inside the named, timed interval of timing-log.txt; a failure
// prints its console line and passes on unchanged, with no end line.
template <class F>
auto logTimeInterval(const RefType& ref, const Text& label, F&& action) -> decltype(action()) {
  TimedInterval interval(ref, label);
  try {
    if constexpr (std::is_void_v<decltype(action())>) {
      action();
      interval.succeeded();
    } else {
      auto result = action();
      interval.succeeded();
      return result;
    }
  } catch (const std::exception& e) {
    interval.failed(e);
    throw;
  }
}

// Runs `action`, then queues the lua-log.txt line "[%8.1fms] %s"; a failing
// action queues nothing and passes on.
template <class F>
auto logLua(const RefType& ref, const Text& message, F&& action) -> decltype(action());

// Guard around one step of a connection channel: a failure prints
// "log_http:" + label + " exception: " + text and passes on. No log line.
template <class F>
auto log_http(const Text& label, F&& action) -> decltype(action()) {
  try {
    return action();
  } catch (const std::exception& e) {
    consoleLine("log_http:" + label + " exception: " + displayText(e));
    throw;
  }
}

// ---- implementation details of the templates above ----
void queueLuaLine(const RefType& ref, double millis, const Text& message);

template <class F>
auto logLua(const RefType& ref, const Text& message, F&& action) -> decltype(action()) {
  UtcTime start = nowUtc();
  if constexpr (std::is_void_v<decltype(action())>) {
    action();
    queueLuaLine(ref, millisBetween(start, nowUtc()), message);
  } else {
    auto result = action();
    queueLuaLine(ref, millisBetween(start, nowUtc()), message);
    return result;
  }
}

}  // namespace quorvane
