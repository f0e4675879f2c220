/*
 * Builds the web pages for the play logs. customLogsPage lists the folder's logs as links or,
 * given a key such as "name-12", parses that one log. Parsing puts a plain copy at logCopyPath,
 * opens it read-only for the parser script, saves the JSON, posts it gzipped and turns the log id
 * in the reply into a result page. Every copy goes to that one path and replaces the copy before
 * it. A log without turns, a failed script and a reply without an id come back as page texts;
 * other failures are thrown.
 */
#include "playlog/log_page.h"

#include "responses/responses.h"

#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <tuple>
#include <vector>

#include "database/db_workers.h"
#include "hardcoded_game_stuff/data_settings.h"
#include "logging/printed_form.h"
#include "lua/parselog.h"
#include "platform/platform.h"
#include "playlog/compression.h"
#include "vyr/http_lowlevel.h"
#include "vyr/network.h"
#include "vyr/uri.h"
#include "vyr/util.h"
#include "vyr/util_types.h"

namespace quorvane {

namespace {

constexpr const char* kPlainSuffix = kPlayLogSuffix;
const Text kCompressedSuffix = Text(kPlayLogSuffix) + ".bz2";
// The dots in the suffixes match any character, which is why logEntryOf compares the third group
// with the exact suffixes. The number is what follows the last hyphen before the suffix: "a-3-12"
// gives the name "a-3" and the digits "12".
constexpr const char* kLogNamePattern = "^(.+)-([0-9]+)(.ascension-log.sqlite3|.ascension-log.sqlite3.bz2)$";

constexpr const char* kListHead =
    "<html><body>Click on a log to parse it. Parsing a log takes several minutes, and the format and features are "
    "still being developed.<table>\n";
constexpr const char* kListTail = "</table></body></html>";
constexpr const char* kNoTurnsPage = "Log parsing error: No ascension turns found";
constexpr const char* kParseFailedPage =
    "Log parsing error: The parser script failed (its error is on the console). Nothing was uploaded.";
constexpr const char* kUploadFailedPage = "??? Failed to upload parsed log ???";


// One play log of the listing. The ascension number has no bound, so it is
// kept as its decimal digits without leading zeros.
struct LogEntry {
  Text name;
  Text ascension;
  bool compressed;
};

// "007" gives "7" and "000" gives "0". numberGreater relies on this form, since it takes the
// longer text for the larger number.
Text withoutLeadingZeros(const Text& digits) {
  size_t first = digits.find_first_not_of('0');
  return first == Text::npos ? "0" : digits.substr(first);
}

// "10" is greater than "9" because it is longer; "12" is greater than "11" because digits of equal
// length sort as text in number order.
bool numberGreater(const Text& a, const Text& b) {
  if (a.size() != b.size()) return a.size() > b.size();
  return a > b;
}

std::optional<LogEntry> logEntryOf(const Text& fileName) {
  auto matches = matchGroups(kLogNamePattern, fileName);
  if (matches.size() != 1 || matches[0].size() != 3) return std::nullopt;
  const auto& groups = matches[0];
  bool compressed;
  if (groups[2] == kPlainSuffix) {
    compressed = false;
  } else if (groups[2] == kCompressedSuffix) {
    compressed = true;
  } else {
    return std::nullopt;
  }
  return LogEntry{groups[0], withoutLeadingZeros(groups[1]), compressed};
}

std::vector<LogEntry> listLogEntries() {
  std::vector<LogEntry> entries;
  for (const auto& entry : std::filesystem::directory_iterator(getDirectory("sqlite3 log")))
    if (auto log = logEntryOf(entry.path().filename().string())) entries.push_back(std::move(*log));
  // Puts the logs of one name side by side, which listingPage needs to build one row per name,
  // with the highest ascension first.
  std::stable_sort(entries.begin(), entries.end(), [](const LogEntry& a, const LogEntry& b) {
    if (a.name != b.name) return a.name < b.name;
    return numberGreater(a.ascension, b.ascension);
  });
  return entries;
}

// The values are percent-encoded, which also leaves nothing in them that
// HTML would read: the browser sends back exactly the key and pwd given.
Text entryLink(const LogEntry& entry, const Text& pwd) {
  // The key is the file name without its suffix, so parseLogPage can append either suffix to find
  // the file.
  Text query = formEncode({{"which", entry.name + "-" + entry.ascension}}) + "&" + formEncode({{"pwd", pwd}});
  Text link = "<a href=\"custom-logs?" + query + "\">" + entry.ascension + "</a>";
  return entry.compressed ? "<small>" + link + "</small>" : link;
}

Text listingPage(const Text& pwd) {
  std::vector<LogEntry> entries = listLogEntries();
  Text page = kListHead;
  // Each round makes one row: i is the first entry of a name and end stops at the next name. For
  // names A, A, B the rows cover entries 0 to 1 and then entry 2.
  for (size_t i = 0; i < entries.size();) {
    size_t end = i;
    Text links;
    while (end < entries.size() && entries[end].name == entries[i].name) {
      if (end > i) links += ", ";
      links += entryLink(entries[end], pwd);
      ++end;
    }
    page += "<tr><td>" + htmlAttributeEscape(entries[i].name) + "</td><td>" + links + "</td></tr>\n";
    i = end;
  }
  return page + kListTail;
}

Text parseLogPage(const Text& which) {
  // Must come first, because the key becomes part of the paths read and written below.
  checkFileName(which);
  const Text compressedPath = getFilePath("sqlite3 log", which + kCompressedSuffix);
  Text copyPath;
  // The compressed file wins when both exist; compressPlayLog gives it this name only after
  // reading it back and comparing it.
  if (std::filesystem::exists(compressedPath)) {
    consoleLine("processing compressed " + compressedPath);
    copyPath = prepareLogCopy(compressedPath, true);
  } else {
    const Text plainPath = getFilePath("sqlite3 log", which + kPlainSuffix);
    consoleLine("processing " + plainPath);
    copyPath = prepareLogCopy(plainPath, false);
  }
  consoleLine("  parsing log");
  Text page = parseAndUploadLog(copyPath, which);
  writeFileBytes("parsed-log-" + which + ".html", page);
  consoleLine("log parsing done!");
  return page;
}

ParselogResult parseCopy(const Text& copyPath) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(copyPath.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // SQLite can give out a handle even when opening fails, so it is wrapped before rc is checked.
  DbHandle db(raw);
  // raw is null only when SQLite could not allocate a handle; the text then has to come from rc
  // alone.
  if (rc != SQLITE_OK) throw DbError(Text(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)) + " (" + copyPath + ")");
  return run_parselog_script(db.get());
}

// The upload facts as the console may show them: without the secret's hash.
Text printedInfo(const std::optional<LogUploadInfo>& info) {
  std::optional<std::tuple<int32_t, Text, int32_t>> shown;
  if (info) shown = std::make_tuple(info->playerId, info->characterName, info->ascensionNumber);
  return showValue(shown);
}

FormFields uploadForm(const LogUploadInfo& info, const Text& json) {
  return {{"action", "store"},
          {"playerid", std::to_string(info.playerId)},
          {"secretkey", info.secretKeyHash},
          {"charactername", info.characterName},
          {"ascensionnumber", std::to_string(info.ascensionNumber)},
          {"gzippedjsonlog", gzipCompress(json)}};
}

Text resultPage(const Text& logId) {
  const Text link = makerAddress() + logViewerPath + logId;
  return "<html><body><p>Log ID: " + htmlAttributeEscape(logId) + "</p><p>Log parse link: <a href=\"" + htmlAttributeEscape(link) +
         "\">" + htmlAttributeEscape(link) + "</a></p></body></html>";
}

// Ends the deflate stream on every path.
class GzipStream {
 public:
  GzipStream() {
    // 15 is the largest window size, and adding 16 makes zlib write a gzip header and trailer
    // instead of its own.
    if (deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw InternalError("gzip compressor start failed");
  }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;
  ~GzipStream() { deflateEnd(&stream_); }
  z_stream& get() { return stream_; }

 private:
  z_stream stream_{};
};

}  // namespace

Text gzipCompress(const Text& bytes) {
  GzipStream gzip;
  z_stream& z = gzip.get();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  Text out;
  size_t consumed = 0;
  char buffer[65536];
  int rc;
  do {
    // avail_in is 32 bits wide: feed the input in slices.
    if (z.avail_in == 0 && consumed < bytes.size()) {
      size_t slice = std::min<size_t>(bytes.size() - consumed, 1u << 30);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + consumed));
      z.avail_in = static_cast<uInt>(slice);
      consumed += slice;
    }
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    // Z_FINISH is passed once the last slice is handed over, and on every call after that, as zlib
    // requires; consumed never shrinks, so the flag cannot switch back. Empty input finishes from
    // the first call and gives a valid gzip stream with no content.
    rc = deflate(&z, consumed == bytes.size() ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) throw InternalError("gzip compression failed");
    out.append(buffer, sizeof buffer - z.avail_out);
  } while (rc != Z_STREAM_END);
  return out;
}

Text prepareLogCopy(const Text& source, bool compressed) {
  if (compressed) {
    writeFileBytes(logCopyPath, bzip2Decompress(readFileBytes(source)));
  } else {
    copyFileBytes(source, logCopyPath);
  }
  return logCopyPath;
}

Text parseAndUploadLog(const Text& copyPath, const Text& which) {
  // Repeated here because this function can be called without parseLogPage and puts the key in a
  // file name itself.
  checkFileName(which);
  ParselogResult parsed = parseCopy(copyPath);
  consoleLine(printedInfo(parsed.info));
  if (!parsed.info) return kNoTurnsPage;
  // An empty text after recorded facts means the script failed: uploading it
  // would replace a good log on the service with nothing.
  if (parsed.json.empty()) return kParseFailedPage;
  // Saved before the upload, so the parsed log is still on disk when the post fails.
  writeFileBytes("parsed-log-" + which + ".json", parsed.json);
  Text reply = httpPost(productToken(), mkUri(makerAddress() + logUploadPath), uploadForm(*parsed.info, parsed.json));
  consoleLine("ret: " + reply);
  auto ids = matchGroups("logid: ([0-9a-z]{40})", reply);
  // Exactly one id must be found: a reply with none or with two counts as a failed upload, though
  // the JSON file stays.
  if (ids.size() != 1 || ids[0].size() != 1) return kUploadFailedPage;
  return resultPage(ids[0][0]);
}

Text customLogsPage(const std::optional<Text>& which, const Text& pwd) {
  return which ? parseLogPage(*which) : listingPage(pwd);
}

}  // namespace quorvane
