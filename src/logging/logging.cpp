#include "logging/logging.h"

#include <fmt/format.h>

#include "logging/log_file.h"

namespace quorvane {

namespace {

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
  if (!global) throw std::logic_error("log line queued on a reference without GlobalRefStuff");
  return [global, handle, line = std::move(line)] {
    const std::shared_ptr<LogFile>& file = handleOf(*global, handle);
    if (!file) throw std::logic_error("log file not open");
    file->writeLine(line);
  };
}

}  // namespace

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
  queueLogLine(ref, LogHandle::Download, printedA + "  " + printedB);
}

void logTimeUrlPrinted(const RefType& ref, const Text& label, const Text& printedValue) {
  logTimingLine(ref, label + ": " + printedValue);
}

void logHttpLine(const RefType& ref, const Text& message, UtcTime start, UtcTime end) {
  const LogQueuePtr& chan = ref.logRefStuff.httpLogChan;
  if (!chan) throw std::logic_error("RefType without an HTTP log queue");
  chan->push(writeAction(ref.globalRefStuff, LogHandle::Http,
                         fmt::format("[{:<35}] [{:8.1f}ms] {}", showValue(nowUtc()), millisBetween(start, end), message)));
}

void queueLuaLine(const RefType& ref, double millis, const Text& message) {
  queueLogLine(ref, LogHandle::Lua, fmt::format("[{:8.1f}ms] {}", millis, message));
}

TimedInterval::TimedInterval(const RefType& ref, Text label)
    : ref_(ref), label_(std::move(label)), start_(nowUtc()) {
  std::atomic<int>& depth = getTimingDepthRef(ref_);
  depthMark_ = Text(static_cast<size_t>(std::max(0, depth.load())), ':');
  logTimingLine(ref_, fmt::format("  [{:<35} {}>] {}", showValue(start_), depthMark_, label_));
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
  lower();
  const UtcTime end = nowUtc();
  logTimingLine(ref_, fmt::format("  [{:<35} {}<] {} ({:7.1f}ms)", showValue(end), depthMark_, label_,
                                  millisBetween(start_, end)));
}

void TimedInterval::failed(const std::exception& e) {
  lower();
  consoleLine("log:" + label_ + " exception: " + displayText(e));
}

}  // namespace quorvane
