#include "server/login.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <tuple>

#include "concurrency/spawn.h"
#include "logging/printed_form.h"
#include "playlog/compression.h"
#include "responses/responses.h"
#include "server/page_processing.h"
#include "server/printer_step.h"
#include "state/state_json.h"
#include "vyr/api.h"
#include "vyr/http.h"
#include "vyr/http_types.h"
#include "vyr/network.h"
#include "vyr/util.h"

namespace quorvane {

namespace {

// The headers as the console shows them: cookie values never go there.
Text shownHeaders(const Headers& headers) {
  Headers shown = headers;
  for (auto& [name, value] : shown) {
    if (name == "Set-Cookie") value = "<hidden>";
  }
  return showValue(shown);
}

// Whether this process holds the play log open: its database worker keeps
// the handle for the life of the process, and may still have rows to write.
bool playLogIsOpen(const Text& fileName) {
  std::error_code ec;
  const std::filesystem::path target =
      std::filesystem::weakly_canonical(std::filesystem::absolute(getFilePath("sqlite3 log", fileName)), ec);
  if (ec) return true;  // unsure: leave the file alone
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    if (std::filesystem::read_symlink(fd.path(), linkError) == target) return true;
  }
  return static_cast<bool>(ec);
}

}  // namespace

bool loginOverPlainHttp(const FormFields& form) {
  for (const auto& [name, value] : form)
    if (name == "password") return value.empty();
  return false;
}

HttpResponse handleLogin(const RefType& ref, const RefType& ref1, const Uri& requestUri, const FormFields& form) {
  const ConnectionType& conn1 = getConnection(ref1);
  LoginConnection target{ref1, conn1.userAgent, conn1.serverUri};
  PageWithHeaders answer = [&] {
    if (loginOverPlainHttp(form)) {
      consoleLine("Logging in...");
      return postLogin(requestUri, form, target);
    }
    consoleLine("Logging in over https...");
    return postHttpsLogin(requestUri, form, target);
  }();
  const Text& page = answer.body;
  const Uri& finalUri = answer.uri;
  const Headers& headers = answer.headers;
  consoleLine("Login fetch \"" + requestUri.path() + "\", gave \"" + finalUri.path() + "\"");

  // Both login fetches keep only headers named exactly "Location" and
  // "Set-Cookie", so ignoring case here finds the same one.
  std::optional<Text> setCookie = findHeader(headers, "Set-Cookie");
  consoleLine(Text("new_cookie: ") + (setCookie ? "Just <hidden>" : "Nothing"));
  if (!setCookie) {
    consoleLine("Error: No cookie from logging in!");
    consoleLine("  headers: " + shownHeaders(headers));
    consoleLine("  url: " + finalUri.text());
    return handlereq(ref1, requestUri, finalUri, headers, form, page);
  }

  try {
    const Text cookie = cookieFromSetCookie(*setCookie);
    ConnectionType conn = conn1;
    conn.cookie = cookie;
    RefType base = ref;
    base.otherRefStuff = OtherRefStuff{conn, getSessionData(ref1)};
    // A fresh status cell: the status of the previous login must not be read
    // as the new character's.
    getSessionData(ref1)->statusVarRef.set(std::make_shared<StatusCell>(std::nullopt));
    RefType newRef = make_ref(base);
    consoleLine("login.php getting state");
    ApiInfo info = getApiInfo(newRef);
    const Text& name = info.name();
    const std::int64_t ascension = info.ascension();
    consoleLine("New login: " +
                showValue(std::make_tuple(getSessionId(cookie), getConnection(newRef).serverUri, name, ascension)));
    consoleLine("Logging in as " + name + " (ascension " + std::to_string(ascension) + ")");
    std::optional<Text> loaded = fetchStateJSON(newRef);
    consoleLine("  loaded settings: " + loaded.value_or("nothing"));
    checkFileName(name);
    spawn("compressOldPlayLogs", [name, ascension] { compressOldPlayLogs(name, ascension, playLogIsOpen); });
    consoleLine("login.php redirect");
    consoleLine("  hdrs: " + shownHeaders(headers));
    consoleLine("  pt: " + page);
    Headers redirectHeaders = headers;
    redirectHeaders.emplace_back("Location", "game.php");
    return makeHtmlRedirect(page, std::move(redirectHeaders));
  } catch (const std::exception& e) {
    consoleLine(
        "Error: Failed to read state. This can happen if you try to log in for the first time in a day while in "
        "combat, in a choice adventure or in valhalla.");
    consoleLine("Login error: " + displayText(e));
    return makeHtmlRedirect(page, headers);
  }
}

}  // namespace quorvane
