#include "hardcoded_game_stuff/version_check.h"

#include <algorithm>

#include "hardcoded_game_stuff/data_settings.h"
#include "vyr/network.h"
#include "vyr/util.h"

namespace quorvane {

namespace {

// White space as the announcement check counts it: ASCII white space and
// the no-break space (byte 160, text being one byte per character).
bool isWhiteSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xA0; }

bool isVersionCharacter(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-';
}

}  // namespace

Text current_version() { return programVersion; }

Text checkAnnouncedVersion(const Text& body) {
  Text version;
  for (unsigned char c : body)
    if (!isWhiteSpace(c)) version += static_cast<char>(c);
  bool valid = !version.empty() && version.size() <= 100 &&
               std::all_of(version.begin(), version.end(), [](unsigned char c) { return isVersionCharacter(c); });
  return valid ? version : Text("?");
}

Text latest_version() {
  return checkAnnouncedVersion(httpGet(productToken(), mkUri(makerAddress() + "/quorvane/latest-version")));
}

}  // namespace quorvane
