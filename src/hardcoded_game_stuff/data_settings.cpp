#include "hardcoded_game_stuff/data_settings.h"

#include "vyr/util.h"

namespace quorvane {

namespace {

Text setting(const char* name, const char* fallback) {
  return lookupEnv(name).value_or(fallback);
}

Text httpAddress(const char* name, const char* fallback) {
  return "http://" + setting(name, fallback);
}

}  // namespace

Text repositoryAddress() { return httpAddress(repositoryServerVar, repositoryServerDefault); }
Text userScriptAddress() { return httpAddress(userScriptServerVar, userScriptServerDefault); }
Text monsterListAddress() { return httpAddress(monsterListServerVar, monsterListServerDefault); }
Text makerAddress() { return httpAddress(makerServerVar, makerServerDefault); }
Text mainSourceAddress() {
  // The path is appended as it stands, so a value set for it must begin with "/" to stay apart
  // from the host.
  return repositoryAddress() + setting(mainSourcePathVar, mainSourcePathDefault);
}

}  // namespace quorvane
