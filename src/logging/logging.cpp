/*
 * Builds each log line in the calling thread, wraps it in a closure with writeAction and pushes
 * that on a queue, so the file is looked up and written when the closure runs. Lines for three of
 * the logs take the path through queueLogLine and queueLogAction; an HTTP line goes straight to
 * httpLogChan. TimedInterval brackets an action with two timing lines and shares a depth counter
 * that must go down once for each time it goes up.
 */
#include "logging/logging.h"

#include <fmt/format.h>

#include "logging/log_file.h"

namespace quorvane {

namespace {

// Http leaves the switch instead of returning inside it, so every path ends in a return.
const std::shared_ptr<LogFile>& handleOf(const GlobalRefStuff& g, LogHandle handle) {
  switch (handle) {
    case LogHandle::Download: return g.downloadLogHandle;
    case LogHandle::Timing: return g.timingLogHandle;
    case LogHandle::Lua: return g.luaLogHandle;
    case LogHandle::Http: break;
  }
  return g.httpLogHandle;
}

// The action that writes `line` to the selected log of `global`; it runs on
// the log writer thread.
LogAction writeAction(const GlobalRefPtr& global, LogHandle handle, Text line) {
  // Checked before queueing, so the caller that passed the bad reference gets the exception, not
  // the thread that runs the action.
  if (!global) throw std::logic_error("log line queued on a reference without GlobalRefStuff");
  return [global, handle, line = std::move(line)] {
    const std::shared_ptr<LogFile>& file = handleOf(*global, handle);
    if (!file) throw std::logic_error("log file not open");
    file->writeLine(line);
  };
}

// "  [%-35s %s%c] %s": the line of an interval's start or end, built by
// hand since a page writes dozens of them.
Text intervalLine(UtcTime time, const Text& depthMark, char direction, const Text& label) {
  Text line;
  // The fixed parts take 42 bytes with the time padded to 35; the other 14 leave room for the
  // duration, usually 12 bytes, that succeeded() appends.
  line.reserve(56 + depthMark.size() + label.size());
  line += "  [";
  const size_t timeAt = line.size();
  appendShowUtcTime(line, time);
  const size_t width = line.size() - timeAt;
  if (width < 35) line.append(35 - width, ' ');
  line += ' ';
  line += depthMark;
  line += direction;
  line += "] ";
  line += label;
  return line;
}

}  // namespace

void appendLogValue(Text& line, std::string_view value) {
  if (value.size() <= kMaxLogValueBytes) {
    line += value;
    return;
  }
  // A value of 70000 bytes keeps its first 65536 and ends in "...[cut from 70000 bytes]".
  line += value.substr(0, kMaxLogValueBytes);
  fmt::format_to(std::back_inserter(line), "...[cut from {} bytes]", value.size());
}

void queueLogAction(const RefType& ref, LogAction action) {
  const LogQueuePtr& chan = getLogChan(ref);
  if (!chan) throw std::logic_error("RefType without a log queue");
  chan->push(std::move(action));
}

void queueLogLine(const RefType& ref, LogHandle handle, Text line) {
  queueLogAction(ref, writeAction(ref.globalRefStuff, handle, std::move(line)));
}

void logTimingLine(const RefType& ref, Text line) { queueLogLine(ref, LogHandle::Timing, std::move(line)); }

void logRetrieveFilePrinted(const RefType& ref, const Text& printedA, const Text& printedB) {
  Text line;
  appendLogValue(line, printedA);
  line += "  ";
  appendLogValue(line, printedB);
  queueLogLine(ref, LogHandle::Download, std::move(line));
}

void logTimeUrlPrinted(const RefType& ref, const Text& label, const Text& printedValue) {
  Text line;
  appendLogValue(line, label);
  line += ": ";
  appendLogValue(line, printedValue);
  logTimingLine(ref, std::move(line));
}

void logHttpLine(const RefType& ref, const Text& message, UtcTime start, UtcTime end) {
  const LogQueuePtr& chan = ref.logRefStuff.httpLogChan;
  if (!chan) throw std::logic_error("RefType without an HTTP log queue");
  Text line = "[";
  appendShowUtcTime(line, nowUtc());
  // The opening bracket counts too: 1 + 35 columns.
  if (line.size() < 36) line.append(36 - line.size(), ' ');
  fmt::format_to(std::back_inserter(line), "] [{:8.1f}ms] ", millisBetween(start, end));
  appendLogValue(line, message);
  chan->push(writeAction(ref.globalRefStuff, LogHandle::Http, std::move(line)));
}

void queueLuaLine(const RefType& ref, double millis, const Text& message) {
  Text line = fmt::format("[{:8.1f}ms] ", millis);
  appendLogValue(line, message);
  queueLogLine(ref, LogHandle::Lua, std::move(line));
}

TimedInterval::TimedInterval(const RefType& ref, Text label)
    : ref_(ref), start_(nowUtc()) {
  appendLogValue(label_, label);
  std::atomic<int>& depth = getTimingDepthRef(ref_);
  // Read before the depth is raised, so an outermost interval has no mark and one inside two
  // others has "::".
  depthMark_ = Text(static_cast<size_t>(std::max(0, depth.load())), ':');
  logTimingLine(ref_, intervalLine(start_, depthMark_, '>', label_));
  // Raised only after the start line is queued: if queueing throws, no destructor runs for the
  // unfinished object, and the counter must still be untouched.
  depth.fetch_add(1);
  raised_ = true;
}

TimedInterval::~TimedInterval() { lower(); }

void TimedInterval::lower() {
  if (raised_) {
    raised_ = false;
    getTimingDepthRef(ref_).fetch_sub(1);
  }
}

void TimedInterval::succeeded() {
  // Lowered before anything that may throw; raised_ then turns the later calls from failed() and
  // the destructor into no-ops.
  lower();
  const UtcTime end = nowUtc();
  // Uses the mark stored at the start, so both lines match even if the shared depth has changed
  // since.
  Text line = intervalLine(end, depthMark_, '<', label_);
  fmt::format_to(std::back_inserter(line), " ({:7.1f}ms)", millisBetween(start_, end));
  logTimingLine(ref_, std::move(line));
}

void TimedInterval::failed(const std::exception& e) {
  lower();
  consoleLine("log:" + label_ + " exception: " + displayText(e));
}

}  // namespace quorvane
