// The program's entry: checks for the player's scripts, takes the port from
// the environment and runs the proxy server until the process is ended.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "logging/printed_form.h"
#include "platform/platform.h"
#include "server/chat_handler.h"
#include "server/request_handler.h"
#include "server/server.h"
#include "vyr/util.h"
#include "vyr/util_types.h"

namespace quorvane {
namespace {

constexpr std::int64_t kDefaultPort = 18481;

void checkScripts() {
  if (std::filesystem::exists("scripts/process-page.lua")) {
    consoleLine("Starting...");
  } else {
    consoleLine("WARNING: Trying to start without required files in the \"scripts\" directory.");
    consoleLine("         Did you unzip the files correctly?");
  }
}

// The port setting, read now and converted only when the server needs it.
PortSource portSetting() {
  std::optional<Text> setting = lookupEnv("QUORVANE_PORT");
  if (!setting) return [] { return kDefaultPort; };
  return [text = *setting] { return read_e<std::int64_t>(text); };
}

int runMain() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  checkScripts();
  PortSource port = portSetting();
  try {
    runproxyserver(proxy_handler, chat_handler, port);
  } catch (const std::exception& e) {
    consoleLine("mainError: " + displayText(e));
  }
  consoleLine("Done! (main finished)");
  std::fflush(stdout);
  // The server comes back here only when it could not start or its accept
  // loop failed, so the status tells a failure. Detached threads are still
  // running: ending without static destruction keeps them from meeting
  // destroyed globals.
  _exit(1);
}

}  // namespace
}  // namespace quorvane

int main() { return quorvane::socketStartup(quorvane::runMain); }
