#pragma once
// The login road: the browser's login form is forwarded to the game, the new
// login's status and state copy are read, and the browser is redirected to
// "game.php" with the game's headers.
#include "text.h"
#include "vyr/http_types.h"
#include "vyr/uri.h"
#include "vyr/util_types.h"

namespace quorvane {

// Whether the form goes over plain HTTP: only when its first field named
// exactly "password" is empty.
bool loginOverPlainHttp(const FormFields& form);

// Forwards the login form and answers the redirect. `ref` is the
// connection's reference, `ref1` the request's. Forwarding failures pass on.
HttpResponse handleLogin(const RefType& ref, const RefType& ref1, const Uri& requestUri, const FormFields& form);

}  // namespace quorvane
