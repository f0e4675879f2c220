/*
 * Fetches game pages by path and returns their text, and for the player id sends a chat command as
 * such a request and picks the id out of the link in its HTML answer.
 */
#include "vyr/info.h"

#include "logging/printed_form.h"
#include "vyr/api.h"
#include "vyr/http.h"
#include "vyr/http_lowlevel.h"
#include "vyr/util.h"

namespace quorvane {

std::optional<std::int64_t> playerIdFromWhois(const Text& page) {
  auto matches = matchGroups("<a target=mainpane href=\"showplayer.php\\?who=([0-9]+)\">", page);
  if (matches.size() != 1) return std::nullopt;
  return read_e<std::int64_t>(matches[0][0]);
}

std::optional<std::int64_t> getPlayerId(const Text& name, const RefType& ref) {
  Text pwd = getApiInfo(ref).pwd();
  // The command and the name travel together as one form value.
  Text url = "/submitnewchat.php?" + formEncode({{"pwd", pwd}, {"graf", "/whois " + name}});
  return playerIdFromWhois(rawRequestPage(url, ref));
}

Text getCharpane(const RefType& ref) { return rawRequestPage("/charpane.php", ref); }

}  // namespace quorvane
