#pragma once
// The handler the page worker runs for every browser request that is not a
// chat request: builds the per-request reference, routes by path (special
// pages, login, normal road) and runs the script steps around the fetch.
#include "text.h"
#include "vyr/http_types.h"
#include "vyr/uri.h"
#include "vyr/util_types.h"

namespace quorvane {

// The reply to one page request. `requestUri` is the normalised relative
// URI, `params` the form fields of the body (absent when it was empty), `ref`
// the connection's reference (placeholder callbacks, state not available).
// Throws on failures of the system's own code; the caller turns them into
// the status-500 page.
HttpResponse proxy_handler(const Uri& requestUri, const OptFormFields& params, const RefType& ref);

// The road a request takes; the first rule that matches decides.
enum class Road { SpecialPage, Login, Normal };
Road chooseRoad(const Uri& requestUri, const OptFormFields& params);

// The request's combined parameters: the query pairs, then the form fields;
// a lookup takes the first pair of a name, so the query wins.
FormFields allParams(const Uri& requestUri, const OptFormFields& params);

// Whether scripts may run the automation steps: the state is readable and
// the character set does not say "no" to "run automation scripts".
bool automationAllowed(const RefType& ref);

// "GET" without form fields, "POST" with them; the method is not looked at.
Text requestType(const OptFormFields& params);

}  // namespace quorvane
