#pragma once
// Where the game data files come from. Each server is a setting so a player
// can point the program at another copy, and tests at a local one: a host
// with an optional ":" and port, reached over plain HTTP.
#include "text.h"

namespace quorvane {

// Environment variable names and their defaults.
inline constexpr const char* repositoryServerVar = "QUORVANE_REPOSITORY_SERVER";
inline constexpr const char* repositoryServerDefault = "svn.stobbard.net";
inline constexpr const char* userScriptServerVar = "QUORVANE_USERSCRIPT_SERVER";
inline constexpr const char* userScriptServerDefault = "userscripts.vyr-fans.net";
inline constexpr const char* monsterListServerVar = "QUORVANE_MONSTERLIST_SERVER";
inline constexpr const char* monsterListServerDefault = "www.faxbot-vyr.net";
inline constexpr const char* makerServerVar = "QUORVANE_MAKER_SERVER";
inline constexpr const char* makerServerDefault = "www.quorvane.net";
inline constexpr const char* mainSourcePathVar = "QUORVANE_STOBBARD_MAIN_SOURCE";
inline constexpr const char* mainSourcePathDefault =
    "/viewvc/stobbard/src/net/stobbard/Stobbard.java";

// "http://" + the host (and port) of each server, from its setting, read at
// every call.
Text repositoryAddress();
Text userScriptAddress();
Text monsterListAddress();
// The maker's server: the data mirror, the version check and the log upload.
Text makerAddress();
// The full address of the other client's main source file in its repository.
Text mainSourceAddress();

}  // namespace quorvane
