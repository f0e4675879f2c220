/*
 * Sends each request over a new connection of its own, plain or TLS, and returns the page read
 * from it. The public calls build a request with mkRequest and hand it to doHTTPreq or doHTTPSreq;
 * plainSend or tlsSend then connects, exchange does the talking, and finished turns the outcome
 * into a result or an exception. fetchFollowingRedirects repeats this for each hop and carries the
 * cookie along.
 */
#include "vyr/network.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "logging/printed_form.h"
#include "vyr/connection.h"
#include "vyr/http_lowlevel.h"
#include "vyr/util.h"

namespace quorvane {

namespace {

std::chrono::milliseconds connectTimeout() {
  return secondsSetting("QUORVANE_REQUEST_CONNECT_TIMEOUT", std::chrono::seconds(30));
}
std::chrono::milliseconds readTimeout() {
  return secondsSetting("QUORVANE_REQUEST_READ_TIMEOUT", std::chrono::seconds(120));
}
std::uint64_t maxResponseBody() { return bytesSetting("QUORVANE_MAX_RESPONSE_BODY", kDefaultMaxResponseBody); }

// Writes the request and reads its whole response. A 417 is the answer: the
// request carries no "Expect", and on this closing connection a retry would
// read the 417's own body as the next status line.
ReadResult<HttpResponse> exchange(ConnFunctionsBundle& conn, const HttpRequest& request) {
  writeRequest(conn, request);
  HeadBudget budget(conn);
  std::vector<Text> head = readTillEmpty(conn, budget);
  auto response = switchResponse(conn, /*bodySent=*/true, parseResponseHead(head), request, budget);
  if (response.ok()) checkBodyComplete(request, response.value());
  return response;
}

// The request as a proxy and a closing connection want it: the absolute URI
// in the request line, a "Host" header, "Connection: close".
HttpRequest forClosing(const OutgoingRequest& request) {
  HttpRequest closing = request.second;
  closing.uri = request.first;
  // Old "Connection" headers all go before the new one is added, whereas a "Host" that is already
  // set is kept.
  std::erase_if(closing.headers, [](const Header& h) { return equalsIgnoringCase(h.first, "Connection"); });
  if (!findHeader(closing.headers, "Host"))
    closing.headers.emplace_back("Host", request.first.host() + request.first.port());
  closing.headers.emplace_back("Connection", "close");
  return closing;
}

ReadResult<HttpResponse> plainSend(const OutgoingRequest& request) {
  std::optional<Text> proxy = lookupEnv("QUORVANE_USE_PROXY_SERVER");
  TcpEndpoint endpoint = tcpEndpoint(proxy ? "proxy://" + *proxy + "/" : request.first.text());
  const auto waitLimit = readTimeout();
  SocketStream stream(connectTcp(endpoint.host, endpoint.port, connectTimeout()));
  stream.setReadTimeout(waitLimit);
  stream.setWriteTimeout(waitLimit);
  stream.setHeadTimeout(waitLimit);
  stream.setBodyLimit(maxResponseBody());
  return exchange(stream, forClosing(request));
}

ReadResult<HttpResponse> tlsSend(const OutgoingRequest& request) {
  const Uri& uri = request.first;
  if (!uri.hasAuthority() || uri.host().empty()) throw InternalError("HTTPS request without a host: " + uri.text());
  const auto waitLimit = readTimeout();
  const auto bodyLimit = maxResponseBody();
  std::unique_ptr<SslConn> conn = openSslConn(uri.host(), 443, connectTimeout(), waitLimit);
  conn->setBodyLimit(bodyLimit);
  ReadResult<HttpResponse> result = exchange(*conn, request.second);
  try {
    conn->closeNotify();
  } catch (const std::exception&) {
    // The response is complete; a peer that is already gone changes nothing.
  }
  return result;
}

// The response's header names are canonical already (parseResponseHead).
SendResult finished(const char* sender, const Uri& uri, ReadResult<HttpResponse> result) {
  // Only a failed exchange throws; a response of any status, 404 included, comes back as a normal
  // result.
  if (!result.ok()) {
    Text failure = result.failure().text();
    consoleLine(Text(sender) + ": " + failure);
    throw std::runtime_error(Text(sender) + " [" + failure + "]");
  }
  HttpResponse& response = result.value();
  return {uri, std::move(response.body), std::move(response.headers), response.status};
}

Uri resolved(const Uri& uri, const Uri& base) {
  if (!base.isAbsolute()) throw InternalError("The server base is not an absolute URI: " + base.text());
  return uri.relativeTo(base);
}

}  // namespace

SendResult doHTTPreq(const OutgoingRequest& request) {
  // With a proxy set, https requests go through plainSend too. The scheme text includes its colon,
  // hence "https:" below.
  bool viaProxy = lookupEnv("QUORVANE_USE_PROXY_SERVER").has_value();
  bool tls = !viaProxy && equalsIgnoringCase(request.first.scheme(), "https:");
  return finished("doHTTPreq", request.first, tls ? tlsSend(request) : plainSend(request));
}

SendResult doHTTPSreq(const OutgoingRequest& request) {
  return finished("doHTTPSreq", request.first, tlsSend(request));
}

Text httpGet(const Text& userAgent, const Uri& uri) {
  // No cookie is passed, and status and headers are dropped: for a redirect the caller gets the
  // redirect's own body.
  return doHTTPreq(mkRequest(userAgent, std::nullopt, uri, std::nullopt, true)).body;
}

Text httpPost(const Text& userAgent, const Uri& uri, const FormFields& fields) {
  return doHTTPreq(mkRequest(userAgent, std::nullopt, uri, fields, true)).body;
}

PageWithHeaders httpsPost(const Uri& uri, const OptFormFields& fields, const ConnectionType& connection) {
  OutgoingRequest request =
      mkRequest(connection.userAgent, connection.cookie, resolved(uri, connection.serverUri), fields, true);
  SendResult result = doHTTPSreq(request);
  return {std::move(result.body), request.first, onlyNamed(result.headers, {"Set-Cookie"})};
}

// Each call makes one request and recurses for the next hop. With hopsLeft 1 one redirect is
// followed, and a second one throws in redirectTarget after its response has been read. The form
// fields go out with the first request only.
PageWithHeaders fetchFollowingRedirects(const Uri& uri, const OptFormFields& fields, const FetchConnection& connection,
                                        bool noFollow, int hopsLeft) {
  OutgoingRequest request =
      mkRequest(connection.userAgent, connection.cookie, resolved(uri, connection.serverUri), fields, true);
  SendResult result = doHTTPreq(request);

  std::optional<Text> cookie = connection.cookie;
  if (auto setCookie = findHeader(result.headers, "Set-Cookie")) {
    // The first "Set-Cookie" replaces the whole cookie for later hops: "a=1; path=/" becomes
    // "a=1", and only the name "a" is logged.
    cookie = cookieFromSetCookie(*setCookie);
    consoleLine("set-cookie_single: " + cookieName(*cookie));
  }
  if (noFollow || result.status / 100 != 3)
    return {std::move(result.body), request.first, std::move(result.headers)};

  Uri target = redirectTarget(result.headers, "parse failure, invalid URL received from server: ", hopsLeft);
  FetchConnection next{cookie, connection.userAgent, connection.serverUri};
  // The cookie belongs to the host of serverUri, so it is not carried to a different one. A
  // relative target is resolved against serverUri and keeps it.
  if (target.isAbsolute() && !sameHost(target, connection.serverUri)) next.cookie.reset();
  PageWithHeaders rest = fetchFollowingRedirects(target, std::nullopt, next, false, hopsLeft - 1);
  // Cookies of earlier hops come first, then the headers of the rest, so the caller sees each
  // hop's "Set-Cookie" in order. Body and uri are the last page's.
  Headers headers = onlyNamed(result.headers, {"Set-Cookie"});
  headers.insert(headers.end(), rest.headers.begin(), rest.headers.end());
  return {std::move(rest.body), std::move(rest.uri), std::move(headers)};
}

// ---- shared helpers ----

Text cookieFromSetCookie(const Text& setCookieValue) { return setCookieValue.substr(0, setCookieValue.find(';')); }

Text cookieName(const Text& cookie) { return cookie.substr(0, cookie.find('=')); }

std::optional<Uri> parseLocation(const Text& location, const Text& warning) {
  if (auto uri = Uri::tryParse(location)) return uri;
  consoleLine(warning + showText(location));
  // Blanks can keep a location from parsing, so the second try turns "/a?b=c d" into "/a?b=c+d";
  // nullopt means that this failed as well.
  Text plussed = location;
  for (char& c : plussed)
    if (c == ' ') c = '+';
  return Uri::tryParse(plussed);
}

Uri redirectTarget(const Headers& headers, const Text& parseWarning, int hopsLeft) {
  std::optional<Text> location = findHeader(headers, "Location");
  if (!location) throw InternalError("Error parsing redirect: No location header");
  std::optional<Uri> target = parseLocation(*location, parseWarning);
  if (!target) throw InternalError("Error parsing redirect: invalid location " + showText(*location));
  // Checked last, so that the error can name the target that was not followed.
  if (hopsLeft <= 0) throw tooManyRedirects(*target);
  return *std::move(target);
}

// Names are compared exactly, case included, so the headers must have canonical names already, as
// those from finished do. Repeated headers are all kept, in order.
Headers onlyNamed(const Headers& headers, std::initializer_list<const char*> names) {
  Headers kept;
  for (const auto& h : headers)
    if (std::any_of(names.begin(), names.end(), [&](const char* n) { return h.first == n; })) kept.push_back(h);
  return kept;
}

bool sameHost(const Uri& a, const Uri& b) { return equalsIgnoringCase(a.host(), b.host()); }

// The count in the message is the constant, not the hopsLeft a caller began with, so the two have
// to agree for the text to be right.
InternalError tooManyRedirects(const Uri& last) {
  return InternalError("Too many redirects (more than " + std::to_string(kMaxRedirectHops) + "), the last to " +
                       last.text());
}

}  // namespace quorvane
