#pragma once
// The two steps that end a page request: the printer script over the page,
// and the guard that keeps the special pages from running while the state
// of the character cannot be read.
#include <functional>

#include "text.h"
#include "vyr/http_types.h"
#include "vyr/uri.h"
#include "vyr/util_types.h"

namespace quorvane {

using SpecialAnswer = std::function<HttpResponse()>;

// Runs scripts/printer.lua over the page and answers it as HTML: status 200,
// `extraHeaders`, then the two HTML headers. A printer failure shows only as
// the red block "printer.lua error: ..." in the page.
HttpResponse handlereq(const RefType& ref, const Uri& requestUri, const Uri& finalUri,
                       const Headers& extraHeaders, const OptFormFields& params, const Text& page);

// Runs `answer` when the state can be read or the path is "/login.php" or
// "/afterlife.php"; otherwise prints the can't-read-state line and answers
// the plain fetch of the request instead (fight and choice pages with the
// red block, other good pages through the printer).
HttpResponse final_state_check(const RefType& ref1, const Uri& requestUri, const OptFormFields& params,
                               const SpecialAnswer& answer);

}  // namespace quorvane
