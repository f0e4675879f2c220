#pragma once
// Fetching the pages of a player's session: serverRequest puts a request into
// the session's connection channel and returns at once; a waiter thread takes
// the reply, keeps the session's request timing, writes the HTTP log line and
// follows redirects. The other fetches go through the request's callbacks, so
// scripts, the state copy, the API client and the player lookup fetch alike.
// Also the forwarding of the login form.
#include <utility>

#include "concurrency/waiter.h"
#include "text.h"
#include "vyr/network.h"
#include "vyr/util_types.h"

namespace quorvane {

// The page of serverRequest with its header pairs, and the status cell in
// force for it.
struct ServerReply {
  PageWithHeaders page;
  StatusCellPtr statusCell;
};

// Queues `uri` (relative; resolved against the connection's server base) with
// the form fields on the ref's channel. With `newStatus` the session gets a
// fresh status cell first and a status prefetch starts once the request is
// queued. Never throws: failures (HttpRequestException, redirect errors)
// come out of the returned waiter.
Waiter<ServerReply> serverRequestWithHeaders(const RefType& ref, const Uri& uri, const OptFormFields& fields,
                                             bool newStatus);

// serverRequestWithHeaders as the two waiters of ProcessingRefStuff.requestPage:
// (body, final URI) and the status cell.
PageWaiters serverRequest(const RefType& ref, const Uri& uri, const OptFormFields& fields, bool newStatus);

// The page of a processed fetch; a page that could not be fetched at all
// throws its failure instead of standing in for the game's page.
Page processedPageOf(PageResult result);

// Through the ref's page processor: (page text, final URI). A page whose
// process-page script failed comes back with its error block; a page that
// could not be fetched rethrows the fetch failure.
Page getProcessedPage(const Text& url, const RefType& ref);
Page postProcessedPage(const Text& url, const FormFields& fields, const RefType& ref);

// Through the ref's asynchronous fetch, then the URL check: the page text
// when the final path is the requested one; NotLoggedInException when it is
// "/login.php" or "/maint.php"; else the "got uri: " console line and
// UrlMismatchException.
Text rawGetPage(const Text& url, const RefType& ref);
Text rawPostPage(const Text& url, const FormFields& fields, const RefType& ref);

// Through the ref's request callback without a new status cell (no status
// prefetch, no page-load row), with the same URL check.
Text rawRequestPage(const Text& url, const RefType& ref);
// Starts rawRequestPage's request now; the waiter applies the URL check.
Waiter<Text> rawRequestPageAsync(const Text& url, const RefType& ref);

// The login connection: the request's reference (passed on, not read), the
// outgoing user agent and the game server base.
struct LoginConnection {
  RefType ref;
  Text userAgent;
  Uri serverUri;
};

// Forwards the login form over plain HTTP without a cookie, following
// redirects: (body, final URI, the "Location" and "Set-Cookie" pairs).
PageWithHeaders postLogin(const Uri& uri, const FormFields& fields, const LoginConnection& connection);
// Forwards the login form over HTTPS without a cookie, no redirect followed:
// (body, request URI, the "Set-Cookie" pairs).
PageWithHeaders postHttpsLogin(const Uri& uri, const FormFields& fields, const LoginConnection& connection);

}  // namespace quorvane
