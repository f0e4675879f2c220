#pragma once
// The handler for the game's chat requests ("/favicon.ico",
// "/newchatmessages.php", "/submitnewchat.php"), run on a thread per
// request beside the page worker; answers as JSON.
#include "text.h"
#include "vyr/http_types.h"
#include "vyr/uri.h"
#include "vyr/util_types.h"

namespace quorvane {

// The JSON reply to one chat request; arguments as for proxy_handler (the
// ref carries the session's chat channel and the discard log queue).
// Throws when forwarding fails; the caller turns that into status 500.
HttpResponse chat_handler(const Uri& requestUri, const OptFormFields& params, const RefType& ref);

}  // namespace quorvane
