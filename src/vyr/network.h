#pragma once
// One-shot requests outside a session's connection channel: the HTTPS login,
// redirects to absolute URLs, downloads, the version check and the play-log
// upload. Each call opens a connection of its own, in the caller's thread.
//
// Settings (seconds, whole numbers):
//   QUORVANE_REQUEST_CONNECT_TIMEOUT  connecting, default 30
//   QUORVANE_REQUEST_READ_TIMEOUT     each wait for the server, default 120,
//                                     and the whole of the response head
//   QUORVANE_MAX_RESPONSE_BODY        bytes, default 64 MiB; a larger body fails
//   QUORVANE_USE_PROXY_SERVER         upstream proxy "host[:port]" (port 80)
#include <initializer_list>
#include <optional>
#include <utility>

#include "text.h"
#include "vyr/http_lowlevel.h"
#include "vyr/http_types.h"
#include "vyr/uri.h"
#include "vyr/util_types.h"

namespace quorvane {

// Redirect hops that one fetch follows before it fails.
inline constexpr int kMaxRedirectHops = 20;

// What a sender returns.
struct SendResult {
  Uri uri;
  Text body;
  Headers headers;  // header pairs in the order received
  int status = 0;   // three digits
};

// A page with the headers that came with it.
struct PageWithHeaders {
  Text body;
  Uri uri;
  Headers headers;
};

// The connection of fetchFollowingRedirects: cookie, user agent, base.
struct FetchConnection {
  std::optional<Text> cookie;
  Text userAgent;
  Uri serverUri;
};

// Sends the request on its own connection: plain HTTP through the upstream
// proxy when QUORVANE_USE_PROXY_SERVER is set, else TLS for "https:" and
// plain HTTP otherwise. A read failure prints "doHTTPreq: " + failure and
// throws std::runtime_error "doHTTPreq [" + failure + "]".
SendResult doHTTPreq(const OutgoingRequest& request);

// Sends the request over TLS to port 443 of its host, whatever its port,
// verifying the certificate chain and the host name. Failure texts as
// doHTTPreq with "doHTTPSreq".
SendResult doHTTPSreq(const OutgoingRequest& request);

// GET of an absolute URI without cookie or redirects; the body.
Text httpGet(const Text& userAgent, const Uri& uri);
// POST of the form fields to an absolute URI without cookie or redirects; the body.
Text httpPost(const Text& userAgent, const Uri& uri, const FormFields& fields);

// One request over TLS to `uri` resolved against the connection's server
// base, with its cookie; no redirect followed. (body, request URI, the
// "Set-Cookie" header pairs).
PageWithHeaders httpsPost(const Uri& uri, const OptFormFields& fields, const ConnectionType& connection);

// Sends `uri` (resolved against the base) and, unless `noFollow`, follows
// redirects with GET; each hop carries the cookie of the previous response's
// first "Set-Cookie" (else the cookie it was given), to the base's host only.
// The headers are the "Set-Cookie" pairs of every redirect, first hop first,
// then the last response's header pairs. More than `hopsLeft` redirects fail
// with InternalError; so does a redirect without "Location".
PageWithHeaders fetchFollowingRedirects(const Uri& uri, const OptFormFields& fields, const FetchConnection& connection,
                                        bool noFollow, int hopsLeft = kMaxRedirectHops);

// ---- shared with the page fetch ----

// The cookie of a "Set-Cookie" value: the text before its first ";".
Text cookieFromSetCookie(const Text& setCookieValue);
// A cookie's name: the text before its first "=".
Text cookieName(const Text& cookie);
// A redirect target: the location as an absolute URI, else as a reference,
// else (after `warning` + the quoted location on the console) with every
// blank replaced by "+". nullopt when none of these parses.
std::optional<Uri> parseLocation(const Text& location, const Text& warning);
// The target of a redirect response with `headers`, checked in this order:
// InternalError "Error parsing redirect: No location header" without
// "Location"; parseLocation with `parseWarning`, InternalError "Error parsing
// redirect: invalid location " + the quoted location when it fails;
// tooManyRedirects when `hopsLeft` is not above 0.
Uri redirectTarget(const Headers& headers, const Text& parseWarning, int hopsLeft);
// The header pairs whose name is spelled exactly as one of `names`, in order.
Headers onlyNamed(const Headers& headers, std::initializer_list<const char*> names);
// Whether the two URIs name the same host (ignoring case).
bool sameHost(const Uri& a, const Uri& b);
// The error of a redirect chain longer than kMaxRedirectHops.
InternalError tooManyRedirects(const Uri& last);

}  // namespace quorvane
