#pragma once
// The replies every road of the request pipeline ends in, and the coloured
// message block spliced into a game page to show an error inside it.
#include "vyr/http_types.h"

namespace quorvane {

// ("Content-Type", "text/html; charset=UTF-8"), ("Cache-Control", "no-cache").
const Headers& htmlHeaders();

// 200, `headers` then the HTML headers, empty reason.
HttpResponse makeHtmlResponse(Text body, Headers headers);
// 200, exactly `headers`, empty reason.
HttpResponse makeResponse(Text body, Headers headers);
// 302, `headers` (the caller's "Location" among them) then the HTML headers.
HttpResponse makeHtmlRedirect(Text body, Headers headers);

// Status 403, HTML: the page for a request whose Host header names some
// other server than this machine's loopback (a web site that pointed its own
// name at this address); it says why and where the proxy is reached.
HttpResponse makeForeignHostResponse();

// The page with `message` in a block of `colour`, right before the last
// main-content marker followed later by "</body></html>", or in front of the
// whole page when it has no such shape. The message goes in as given.
Text insert_page_message(const Text& colour, const Text& message, const Text& page);
// `text` with &, < and > as entities: safe as text inside an element.
Text htmlEscape(const Text& text);
// htmlEscape with " and ' as entities too: safe inside a quoted attribute.
Text htmlAttributeEscape(const Text& text);

// insert_page_message("red", message HTML-escaped, page).
Text insert_error_message(const Text& message, const Text& page);

}  // namespace quorvane
