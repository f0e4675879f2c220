/*
 * Takes one browser request from the socket to its reply. Unreadable requests, foreign hosts and
 * the liveness test end early, before a session is looked up. Any other request gets a session
 * keyed by its cookie's session id and the upstream, is wrapped with a reference to that session's
 * data and channel, and goes to the chat or the page queue. The connection's thread then blocks on
 * the reply box until a handler has put in a response or an exception, which becomes a status 500
 * page.
 */
#include "server/connection_handler.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "lua/instance_cache.h"
#include "platform/platform.h"
#include "responses/responses.h"
#include "vyr/connection_channel.h"
#include "vyr/http_lowlevel.h"
#include "vyr/times.h"
#include "vyr/util.h"

namespace quorvane {

namespace {

constexpr const char* kDefaultGameServer = "http://www.vyr-game.net/";

Headers plainHeaders() {
  return {{"Content-Type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-cache"}};
}

bool contains(const Text& text, const char* part) { return text.find(part) != Text::npos; }

Text failureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return displayText(e);
  }
}

RefType requestRef(const HttpRequest& request, const ServerSessionType& session, const Text& serverText,
                   bool chat, const ConnectionContext& context) {
  RefType ref;
  // The first queue depends on the kind of request; the second is the main log for chat and pages
  // alike.
  ref.logRefStuff = LogRefStuff{chat ? context.discardLogQueue : context.mainLogQueue, context.mainLogQueue};
  // A relative or unreadable address is still queued: the handler's first
  // use of it fails and the browser gets the error page.
  ConnectionType connection{findHeader(request.headers, "Cookie"),
                            outgoingUserAgent(findHeader(request.headers, "User-Agent")),
                            Uri::tryParse(serverText).value_or(Uri()),
                            chat ? session.chatConnChan : session.pageConnChan};
  ref.otherRefStuff = OtherRefStuff{std::move(connection), session.sessionData};
  // No state is loaded at this point; make_ref sets the flag on its own copy once loadState
  // succeeds.
  ref.stateAvailable = false;
  ref.globalRefStuff = context.globalRefStuff;
  return ref;
}

// Matches a name as a prefix and then judges what is left: "LOCALHOST:8080" leaves ":8080" and
// passes, while "localhosts" leaves "s", matches no other name and ends as false.
bool isLoopbackName(std::string_view host) {
  for (std::string_view name : {"localhost", "127.0.0.1", "[::1]"}) {
    if (host.size() < name.size() || !equalsIgnoringCase(host.substr(0, name.size()), name)) continue;
    std::string_view port = host.substr(name.size());
    if (port.empty()) return true;
    if (port[0] != ':') continue;
    port.remove_prefix(1);
    // all_of is true for an empty range, so "localhost:" with no digits passes too.
    return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

}  // namespace

bool isLoopbackHost(const Headers& headers) {
  return std::all_of(headers.begin(), headers.end(), [](const Header& h) {
    return !equalsIgnoringCase(h.first, "Host") || isLoopbackName(h.second);
  });
}

Text gameServerText() { return lookupEnv("QUORVANE_SERVER").value_or(kDefaultGameServer); }

Text upstreamText(const Text& serverText, const std::optional<Text>& upstreamProxy) {
  return upstreamProxy ? "proxy://" + *upstreamProxy + "/" : serverText;
}

Text outgoingUserAgent(const std::optional<Text>& browserAgent) {
  Text agent = productToken() + " (" + platformName();
  if (browserAgent) agent += " " + *browserAgent;
  agent += ")";
  // Chrome's own agent also contains "Safari", so the second test is what singles out real Safari.
  // The suffix itself brings in the word "Chrome".
  if (contains(agent, "Safari") && !contains(agent, "Chrome")) {
    agent += " NginxSafariBugWorkaround/1.0 (Faking Chrome/version)";
  }
  return agent;
}

// As a URI reference, "//game.php" names a host and has an empty path; with one slash removed it
// is the path "/game.php". Just one slash goes, so "///x" becomes "//x".
Uri fixRequestUri(const Uri& received) {
  Text text = received.text();
  if (text.compare(0, 2, "//") == 0) text.erase(0, 1);
  return Uri::parse(text);
}

// Absent is kept apart from an empty field list: pageLoadRowValues leaves the parameters column
// absent for it.
OptFormFields bodyFormFields(const Text& body) {
  if (body.empty()) return std::nullopt;
  return decodeFormFields(body);
}

bool isChatPath(const Text& path) {
  return path == "/favicon.ico" || path == "/newchatmessages.php" || path == "/submitnewchat.php";
}

ServerSessionType newServerSession(const Text& upstream, const ConnectionContext& context) {
  std::shared_ptr<ConnChan> page = context.newChannel(upstream);
  std::shared_ptr<ConnChan> chat = context.newChannel(upstream);
  auto data = std::make_shared<SessionDataType>();
  // The cell starts with an empty slot, which makes the first reader in readStatusCell fetch the
  // status.
  data->statusVarRef.set(std::make_shared<StatusCell>(std::optional<StatusPair>{}));
  data->lastRequestDone.set(nowUtc());
  data->logDbAction = sessionLogDbSubmitter(context.submitLogDbAction);
  data->stateDbAction = sessionStateDbSubmitter(context.submitStateDbAction);
  data->luaInstances = std::make_shared<LuaInstanceCache>();
  // The chat channel goes first here although the page channel was made first; both have the same
  // pointer type, so swapping them would still compile.
  return ServerSessionType{std::move(chat), std::move(page), std::move(data)};
}

HttpResponse plainTextResponse(int status, Text body) {
  HttpResponse response = makeResponse(std::move(body), plainHeaders());
  response.status = status;
  response.reason = "";
  return response;
}

HttpResponse replyFor(ReplyOutcome outcome) {
  if (auto* response = std::get_if<HttpResponse>(&outcome)) return std::move(*response);
  return plainTextResponse(500, "Error:\n\n" + failureText(std::get<std::exception_ptr>(outcome)));
}

void handleConnection(SocketStream& stream, const ConnectionContext& context) {
  ReadResult<HttpRequest> received = receiveHTTP(stream, context.maxRequestBody);
  if (!received.ok()) {
    consoleLine("recverror " + received.failure().text());
    if (received.failure().kind == ReadFailure::Kind::TooLarge) {
      sendResponse(stream, plainTextResponse(413, "Error: the request body is larger than " +
                                                      std::to_string(context.maxRequestBody) +
                                                      " bytes (QUORVANE_MAX_REQUEST_BODY); it was not sent on."));
    }
    return;
  }
  const HttpRequest& request = received.value();
  // A web site whose name resolves to this machine is same-origin with the
  // proxy in the browser; refusing its Host keeps it from reading the
  // answers and the player's data.
  if (!isLoopbackHost(request.headers)) {
    sendResponse(stream, makeForeignHostResponse());
    return;
  }
  // Answered before the session lookup, so a liveness test opens no channel and waits on no queue.
  if (request.uri.path() == "/quorvane-test") {
    sendResponse(stream, plainTextResponse(200, "Quorvane is alive."));
    return;
  }

  const Text serverText = gameServerText();
  const Text upstream = upstreamText(serverText, lookupEnv("QUORVANE_USE_PROXY_SERVER"));
  // The upstream is part of the key because a session's channels are made for one upstream; the
  // same cookie with another upstream must not reuse them.
  const SessionKey key{getSessionId(findHeader(request.headers, "Cookie")), upstream};
  std::optional<ServerSessionType> found;
  try {
    found = findOrCreateSession(*context.sessionMap, key, [&] { return newServerSession(upstream, context); });
  } catch (const std::exception& e) {
    // No channel to this game address (a refused "https:" one, say): the
    // browser gets the reason, not a closed connection.
    consoleLine("proxyError Some: " + displayText(e));
    sendResponse(stream, replyFor(std::current_exception()));
    return;
  }
  const ServerSessionType& session = *found;

  // The path is repaired before the chat test, so "//newchatmessages.php" still counts as chat.
  // The queue must also be chosen before uri is moved into the item.
  Uri uri = fixRequestUri(request.uri);
  const bool chat = isChatPath(uri.path());
  RefType ref = requestRef(request, session, serverText, chat, context);
  // Shared between the queued item and this thread, so the box lives until both are done with it.
  auto reply = std::make_shared<ReplyOutcomeBox>();
  RequestQueue& queue = chat ? *context.chatRequestQueue : *context.pageRequestQueue;
  queue.push(RequestItem{std::move(uri), bodyFormFields(request.body), std::move(ref), reply});

  // take() waits for the handler's outcome, so an item dropped from the queue without one would
  // leave this thread waiting.
  sendResponse(stream, replyFor(reply->take()));
}

}  // namespace quorvane
