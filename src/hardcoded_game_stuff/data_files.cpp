#include "hardcoded_game_stuff/data_files.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "hardcoded_game_stuff/parsers.h"
#include "logging/printed_form.h"
#include "platform/platform.h"
#include "vyr/util.h"
#include "vyr/util_types.h"

namespace quorvane {

namespace {

// The stamp file's stamp: absent when the file is missing or holds no stamp;
// a file that exists but cannot be read throws. Whether it exists is asked
// only when the read failed: the file is there on almost every check.
std::optional<DataStamp> stampOfFile(const char* path) {
  try {
    return readStamp(readFileBytes(path));
  } catch (const std::system_error& e) {
    if (!std::filesystem::exists(path)) return std::nullopt;
    throw InternalError(Text("Cannot read ") + path + ": " + e.code().message());
  }
}

// Plain replacement of a stamp file's content, without a line break.
void writeStampFile(const char* path, const Text& text) {
  try {
    writeFileBytes(path, text);
  } catch (const std::system_error& e) {
    throw InternalError(Text("Cannot write ") + path + ": " + e.code().message());
  }
}

bool isCurrent(const std::optional<DataStamp>& stamp, UtcTime now, std::chrono::seconds limit) {
  return stamp && stamp->first == productToken() && now - stamp->second < limit;
}

}  // namespace

Text stampText(UtcTime time) { return showValue(DataStamp{productToken(), time}); }

std::optional<DataStamp> readStamp(const Text& text) { return maybeRead<DataStamp>(text); }

Text showSeconds(std::chrono::system_clock::duration age) {
  using namespace std::chrono;
  const auto nanos = duration_cast<nanoseconds>(age).count();
  const bool negative = nanos < 0;
  // Unsigned so that the most negative count still has a magnitude.
  const unsigned long long magnitude =
      negative ? 0ULL - static_cast<unsigned long long>(nanos) : static_cast<unsigned long long>(nanos);
  Text text = (negative ? "-" : "") + std::to_string(magnitude / 1000000000ULL);
  Text fraction = std::to_string(magnitude % 1000000000ULL);
  fraction.insert(0, 9 - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) text += "." + fraction;
  return text + "s";
}

void check_data_files() { check_data_files(nowUtc(), downloadDataFiles); }

void check_data_files(UtcTime now, const std::function<void()>& download) {
  // Two checks at once could both find the attempt stamp old before either
  // writes it, and download twice. A check that finds another one running
  // returns at once: nothing ever waits for a download.
  static std::atomic<bool> running{false};
  if (running.exchange(true)) return;
  struct Done {
    ~Done() { running = false; }
  } done;
  const std::optional<DataStamp> lastUpdate = stampOfFile(lastUpdateFile);
  if (isCurrent(lastUpdate, now, updateInterval)) return;
  // An update that failed, or that another thread is running, is not tried
  // again until its attempt stamp has aged.
  if (isCurrent(stampOfFile(lastAttemptFile), now, retryInterval)) return;

  if (lastUpdate) {
    consoleLine("Updating data files... [" + showSeconds(now - lastUpdate->second) + " old]");
  } else {
    consoleLine("Downloading data files...");
  }
  std::filesystem::create_directories(dataDirectory);
  const Text stamp = stampText(now);
  writeStampFile(lastAttemptFile, stamp);
  try {
    download();
    writeStampFile(lastUpdateFile, stamp);
    consoleLine("Data files updated.");
  } catch (const std::exception& e) {
    consoleLine("Failed to update data files: " + displayText(e));
    writeStampFile(lastUpdateFile, "failed");
  }
}

}  // namespace quorvane
