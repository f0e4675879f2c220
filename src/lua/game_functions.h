#pragma once
// The bodies of the script-facing functions whose work is done in the
// script host itself: the data-file views, the game status and inventory,
// JSON conversion, timing, the state flag and the script block.
#include "scripting/host_function.h"
#include "vyr/util_types.h"

namespace quorvane {

HostBody getSemirareEncountersBody(const RefType& ref);
HostBody getInventoryCountsBody(const RefType& ref);
HostBody getStatusInfoBody(const RefType& ref);
HostBody jsonToTableBody(const RefType& ref);
HostBody tableToJsonBody(const RefType& ref);
HostBody getItemDataByIdBody(const RefType& ref);
HostBody getItemDataByNameBody(const RefType& ref);
HostBody getFallbackChoicespoilersBody(const RefType& ref);
HostBody getPulverizeGroupsBody(const RefType& ref);
HostBody getFaxbotMonsterlistBody(const RefType& ref);
HostBody logTimeIntervalBody(const RefType& ref);
HostBody blockLuaScriptingBody(const RefType& ref);
HostBody getApiItemidInfoBody(const RefType& ref);

}  // namespace quorvane
