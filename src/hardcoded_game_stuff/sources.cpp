/*
 * Fetches data texts over HTTP and cuts them into lines and tab-separated fields. For a file name,
 * loadTabFileFields builds the repository and mirror addresses, has load_data_file try them in
 * that order, and passes the body to tabFileFields.
 */
#include "hardcoded_game_stuff/sources.h"

#include "hardcoded_game_stuff/data_settings.h"
#include "vyr/http_lowlevel.h"
#include "vyr/network.h"
#include "vyr/util.h"
#include "vyr/util_types.h"

namespace quorvane {

namespace {

// The other client's tab-separated data files, and their copies.
constexpr const char* repositoryDataPath = "/viewvc/stobbard/src/data/";
// Begins and ends with "/" because the host before it and the file name after it are joined
// without a separator.
constexpr const char* mirrorPath = "/quorvane/files/data-mirror/";

}  // namespace

std::vector<Text> splitLines(const Text& text) {
  std::vector<Text> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == Text::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // After a final "\n" this equals text.size() and ends the loop, so "a\n" gives one line, while
    // "a\n\nb" gives "a", "" and "b".
    start = end + 1;
  }
  return lines;
}

std::vector<TabFields> tabFileFields(const Text& text) {
  std::vector<Text> lines = splitLines(text);
  std::vector<TabFields> rows;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const Text& line = lines[i];
    if (line.empty() || line[0] == '#') continue;
    TabFields fields;
    std::size_t start = 0;
    for (;;) {
      std::size_t tab = line.find('\t', start);
      if (tab == Text::npos) break;
      fields.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    // What follows the last tab is a field too, even when empty: "a\t" gives "a" and "".
    fields.push_back(line.substr(start));
    rows.push_back(std::move(fields));
  }
  return rows;
}

Text fetchDataText(const Text& address) {
  const Uri uri = mkUri(address);
  SendResult reply = doHTTPreq(mkRequest(productToken(), std::nullopt, uri, std::nullopt, true));
  // An error page is no data: it must not replace a good cache file.
  if (reply.status < 200 || reply.status > 299) {
    throw InternalError("HTTP status " + std::to_string(reply.status) + " from " + uri.printed());
  }
  return std::move(reply.body);
}

Text load_data_file(const Text& primary, const Text& fallback) {
  // Only a failed fetch leads to the fallback. A 2xx body is returned unexamined, so one that
  // later fails to parse does not cause a second download.
  try {
    return fetchDataText(primary);
  } catch (const std::exception& e) {
    consoleLine("load_data_file exception: " + displayText(e));
  }
  return fetchDataText(fallback);
}

Text dataFileAddress(const Text& name) { return repositoryAddress() + repositoryDataPath + name; }

Text mirrorAddress(const Text& name) { return makerAddress() + mirrorPath + name; }

std::vector<TabFields> loadTabFileFields(const Text& name) {
  return tabFileFields(load_data_file(dataFileAddress(name), mirrorAddress(name)));
}

}  // namespace quorvane
