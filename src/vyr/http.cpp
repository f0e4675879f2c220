/*
 * Sends a session's game requests over its connection channel and turns the replies into pages,
 * following redirects on the way. serverRequestHops submits a request with a fresh reply box and
 * hands the box to a waiter running awaitReply; a redirect to a relative target calls
 * serverRequestHops again, so the two recurse with a falling hop count. The status cell chosen at
 * submission travels with the request and comes back beside the page. Login posts go around the
 * channel. The raw and processed getters call functions looked up through the ref and block for
 * the page, except rawRequestPageAsync, which returns a waiter.
 */
#include "vyr/http.h"

#include <algorithm>

#include "concurrency/spawn.h"
#include "logging/form_fields.h"
#include "logging/logging.h"
#include "logging/printed_form.h"
#include "vyr/connection_channel.h"
#include "vyr/http_lowlevel.h"
#include "vyr/util.h"

namespace quorvane {

namespace {

// The URL check of the raw fetches: only paths are compared.
Text checkedPage(const Text& url, const Uri& requested, const Page& page) {
  const Uri& final = page.second;
  if (requested.path() == final.path()) return page.first;
  // Landing on either of these paths means the session is gone, so it gets its own exception type;
  // another unexpected path is logged and reported as a mismatch.
  if (final.path() == "/login.php" || final.path() == "/maint.php") throw NotLoggedInException();
  consoleLine("got uri: " + final.text() + " when raw-getting " + url);
  throw UrlMismatchException(url, final);
}

Page processed(const Text& url, const OptFormFields& fields, const RefType& ref) {
  return processedPageOf(getProcessPage(ref)(ref, mkUri(url), fields).get());
}

Text rawFetch(const Text& url, const OptFormFields& fields, const RefType& ref) {
  Uri requested = mkUri(url);
  Page page = getFetchPageAsync(ref)(ref, requested, fields).first.get();
  return checkedPage(url, requested, page);
}

// The log label of a request: its URI and, masked, its form fields.
Text logLabel(const Uri& uri, const OptFormFields& fields) {
  return fields ? uri.text() + " " + showValue(*maskFormFields(fields)) : uri.text();
}

// Runs statecheck on its own thread so the page request need not wait for it. serverRequestHops
// calls this after submitting, so a thread that cannot start is only logged: an exception escaping
// here would fail the waiter of a request already queued.
void startStatusPrefetch(const RefType& ref, const Uri& uri) {
  Text label = "dl:" + uri.text();
  try {
    spawn("status-prefetch", [ref, label] {
      try {
        statecheck(ref, label);
      } catch (const std::exception&) {
        // Left to the cell's readers: the next one fetches again, and the
        // page-load row reports the failure (every logged-out page has one).
      }
    });
  } catch (const std::exception& e) {
    consoleLine("status retrieval connection error: " + displayText(e));
  }
}

// Declared ahead because awaitReply and serverRequestHops call each other.
Waiter<ServerReply> serverRequestHops(const RefType& ref, const Uri& uri, const OptFormFields& fields, bool newStatus,
                                      int hopsLeft);

// One request in flight: what the reply waiter needs besides the reply.
struct InFlight {
  RefType ref;
  Uri uri;  // relative, as asked for
  OptFormFields fields;
  bool newStatus;
  int hopsLeft;
  Uri absoluteUri;
  // Taken before the request is submitted, so it includes time spent queued in the channel.
  UtcTime t0;
  StatusCellPtr statusCell;
  ReplyBoxPtr replyBox;
};

// Blocks until the channel answers the box, then returns the page or follows the redirect. A
// ChannelFailure becomes an HttpRequestException carrying the absolute URI.
ServerReply awaitReply(const InFlight& f) {
  ChannelReply reply;
  try {
    reply = f.replyBox->take();  // this waiter is its one reader
  } catch (const std::exception& e) {
    consoleLine("httpreq read exception for " + f.uri.path() + ": " + displayText(e));
    throw;
  }
  if (const auto* failure = std::get_if<ChannelFailure>(&reply))
    throw HttpRequestException(f.absoluteUri, failure->message);
  ChannelResponse& response = std::get<ChannelResponse>(reply);

  UtcTime now = nowUtc();
  // Pipelined requests overlap, so the logged span starts at the later of this request's start and
  // the previous completion. Started at 10 s, previous reply at 12 s, this one at 13 s: the line
  // covers 12 to 13, not 10 to 13. The exchange reads and replaces the time in one step, as
  // several waiters may finish together.
  UtcTime prev = getSessionData(f.ref)->lastRequestDone.exchange(now);
  logHttpLine(f.ref, logLabel(f.uri, f.fields), std::max(f.t0, prev), now);

  const ConnectionType& connection = getConnection(f.ref);
  std::optional<Text> cookie = connection.cookie;
  if (auto setCookie = findHeader(response.headerPairs(), "Set-Cookie")) {
    cookie = cookieFromSetCookie(*setCookie);
    consoleLine("set-cookie_pipe: " + cookieName(*cookie));
  }
  // Integer division picks the whole 3xx class: 302 / 100 is 3 and redirects, 200 / 100 is 2 and
  // returns here.
  if (response.status() / 100 != 3)
    return {PageWithHeaders{std::move(response.response.body), response.uri, std::move(response.response.headers)},
            f.statusCell};

  // A location that parses only with its blanks as "+" keeps its kind: an
  // absolute one never goes to the game's channel.
  Uri target = redirectTarget(response.headerPairs(), "parse failure, invalid URL from server: ", f.hopsLeft);
  Headers kept = onlyNamed(response.headerPairs(), {"Location", "Set-Cookie"});
  if (target.isAbsolute()) {
    // The cookie goes along only when the target is on the server's own host; other hosts get
    // none.
    FetchConnection oneShot{sameHost(target, connection.serverUri) ? cookie : std::nullopt, connection.userAgent,
                            connection.serverUri};
    return {fetchFollowingRedirects(target, std::nullopt, oneShot, false, f.hopsLeft - 1), f.statusCell};
  }
  // The form fields are not sent again. This thread waits for the rest of the chain, and the
  // status cell returned is the one the last hop chose.
  ServerReply next = serverRequestHops(f.ref, target, std::nullopt, f.newStatus, f.hopsLeft - 1).get();
  // Headers of earlier hops come before those of later ones.
  kept.insert(kept.end(), next.page.headers.begin(), next.page.headers.end());
  next.page.headers = std::move(kept);
  return next;
}

// Exceptions thrown while preparing or submitting do not reach the caller directly; they come out
// of the returned waiter.
Waiter<ServerReply> serverRequestHops(const RefType& ref, const Uri& uri, const OptFormFields& fields, bool newStatus,
                                      int hopsLeft) {
  try {
    const SessionDataPtr& session = getSessionData(ref);
    StatusCellPtr cell;
    if (newStatus) {
      // The empty cell is installed before the request is submitted, so later requests without
      // newStatus share it.
      cell = std::make_shared<StatusCell>(std::optional<StatusPair>{});
      session->statusVarRef.set(cell);
    } else {
      cell = session->statusVarRef.get();
    }
    UtcTime t0 = nowUtc();
    const ConnectionType& connection = getConnection(ref);
    if (!connection.serverUri.isAbsolute())
      throw InternalError("The server base is not an absolute URI: " + connection.serverUri.text());
    if (!connection.connChan) throw InternalError("No connection channel for " + uri.text());
    OutgoingRequest request =
        mkRequest(connection.userAgent, connection.cookie, uri.relativeTo(connection.serverUri), fields, true);
    // Built before submit because f and the ChannelRequest must share one reply box.
    InFlight f{ref, uri, fields, newStatus, hopsLeft, request.first, t0, cell, std::make_shared<ReplyBox>()};
    connection.connChan->submit(ChannelRequest{request.first, std::move(request.second), f.replyBox});
    if (newStatus) startStatusPrefetch(ref, uri);
    return spawnWaiter("server-reply", [f = std::move(f)] { return awaitReply(f); });
  } catch (const std::exception&) {
    Resolver<ServerReply> failed;
    failed.fail(std::current_exception());
    return failed.waiter();
  }
}

}  // namespace

Waiter<ServerReply> serverRequestWithHeaders(const RefType& ref, const Uri& uri, const OptFormFields& fields,
                                             bool newStatus) {
  return serverRequestHops(ref, uri, fields, newStatus, kMaxRedirectHops);
}

// Both waiters derive from one reply, so only one request is sent.
PageWaiters serverRequest(const RefType& ref, const Uri& uri, const OptFormFields& fields, bool newStatus) {
  Waiter<ServerReply> reply = serverRequestWithHeaders(ref, uri, fields, newStatus);
  return {reply.then([](const ServerReply& r) {
            return Page{r.page.body, r.page.uri};
          }),
          reply.then([](const ServerReply& r) { return r.statusCell; })};
}

PageWithHeaders postLogin(const Uri& uri, const FormFields& fields, const LoginConnection& connection) {
  consoleLine("posting login!");
  PageWithHeaders page = fetchFollowingRedirects(
      uri, fields, FetchConnection{std::nullopt, connection.userAgent, connection.serverUri}, false);
  page.headers = onlyNamed(page.headers, {"Location", "Set-Cookie"});
  return page;
}

PageWithHeaders postHttpsLogin(const Uri& uri, const FormFields& fields, const LoginConnection& connection) {
  consoleLine("posting https login!");
  // The null channel and absent cookie keep this post apart from the session's connection.
  ConnectionType noCookie{std::nullopt, connection.userAgent, connection.serverUri, nullptr};
  PageWithHeaders page = httpsPost(uri, fields, noCookie);
  std::vector<Text> names;
  for (const auto& [name, value] : page.headers) names.push_back(cookieName(cookieFromSetCookie(value)));
  consoleLine("response: " + page.uri.text() + " | " + showValue(names));
  consoleLine("response: " + page.body);
  return page;
}

// Rethrows a stored fetch failure with its original type.
Page processedPageOf(PageResult result) {
  if (result.fetchFailure) std::rethrow_exception(result.fetchFailure);
  return {std::move(result.body), std::move(result.uri)};
}

Page getProcessedPage(const Text& url, const RefType& ref) { return processed(url, std::nullopt, ref); }

Page postProcessedPage(const Text& url, const FormFields& fields, const RefType& ref) {
  return processed(url, fields, ref);
}

Text rawGetPage(const Text& url, const RefType& ref) { return rawFetch(url, std::nullopt, ref); }

Text rawPostPage(const Text& url, const FormFields& fields, const RefType& ref) { return rawFetch(url, fields, ref); }

Waiter<Text> rawRequestPageAsync(const Text& url, const RefType& ref) {
  Uri requested = mkUri(url);
  Waiter<Page> page = getRequestPage(ref)(ref, requested, std::nullopt, false).first;
  // The lambda copies url and requested because it can run after this call has returned.
  return page.then([url, requested](const Page& p) { return checkedPage(url, requested, p); });
}

Text rawRequestPage(const Text& url, const RefType& ref) { return rawRequestPageAsync(url, ref).get(); }

}  // namespace quorvane
