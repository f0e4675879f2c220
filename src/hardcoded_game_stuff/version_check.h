#pragma once
// The two version texts scripts compare to tell the player about a newer
// program: the running one and the one the maker's server announces.
#include "text.h"

namespace quorvane {

// The version id of the running program, without the "quorvane/" prefix.
Text current_version();

// The version announced at the maker's "/quorvane/latest-version", with all
// white space removed; "?" unless that is 1 to 100 characters of digits,
// letters, "." and "-". A failed fetch throws.
Text latest_version();

// The check applied to an announcement body; what latest_version returns.
Text checkAnnouncedVersion(const Text& body);

}  // namespace quorvane
