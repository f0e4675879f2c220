#pragma once
// Serves one browser connection once the data files are loaded: reads its
// one request, answers the liveness test itself, and otherwise finds the
// game session, builds the request's reference, queues it for the page
// worker or the chat dispatcher, waits for the outcome and sends it.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "concurrency/one_slot_box.h"
#include "concurrency/queue.h"
#include "database/db_workers.h"
#include "server/session_table.h"
#include "text.h"
#include "vyr/connection.h"
#include "vyr/http_lowlevel.h"
#include "vyr/http_types.h"
#include "vyr/uri.h"
#include "vyr/util_types.h"

namespace quorvane {

// What a handler produced for one request: its response or its failure.
using ReplyOutcome = std::variant<HttpResponse, std::exception_ptr>;
using ReplyOutcomeBox = OneSlotBox<ReplyOutcome>;

// One queued browser request; the reply box is empty when queued and gets
// exactly one outcome.
struct RequestItem {
  Uri uri;
  OptFormFields params;
  RefType ref;
  std::shared_ptr<ReplyOutcomeBox> reply;
};
using RequestQueue = Queue<RequestItem>;
using RequestQueuePtr = std::shared_ptr<RequestQueue>;

// Everything the server hands to each connection.
struct ConnectionContext {
  SessionMapPtr sessionMap;
  RequestQueuePtr pageRequestQueue;
  RequestQueuePtr chatRequestQueue;
  LogQueuePtr mainLogQueue;
  LogQueuePtr discardLogQueue;
  DbFileSubmitter submitLogDbAction;
  DbFileSubmitter submitStateDbAction;
  GlobalRefPtr globalRefStuff;
  // Makes a connection channel to an upstream text (newConnChan).
  std::function<std::shared_ptr<ConnChan>(const Text&)> newChannel;
  // How long a browser connection may wait to send its request, or to take
  // the reply, before it is let go (QUORVANE_BROWSER_TIMEOUT, seconds).
  std::chrono::milliseconds browserTimeout = std::chrono::seconds(120);
  // Largest request body taken from a browser (QUORVANE_MAX_REQUEST_BODY).
  std::size_t maxRequestBody = kDefaultMaxRequestBody;
};

// Reads one request from `stream` and answers it (see the file comment).
// An unreadable request prints "recverror " + the failure and gets no reply;
// one whose body is too large is told so with status 413. A request whose
// Host is not this machine's loopback gets makeForeignHostResponse.
// Failures of the connection itself (I/O, a URI that does not parse, a
// channel that cannot be made) are thrown; the caller closes the stream on
// every path.
void handleConnection(SocketStream& stream, const ConnectionContext& context);

// ---- The pieces, each used once above ----

// Whether every Host header is "localhost", "127.0.0.1" or "[::1]" (letters
// in any case), each with or without ":" and a port; true without one.
bool isLoopbackHost(const Headers& headers);
// The game server address: QUORVANE_SERVER, or the game's own address.
Text gameServerText();
// The session key's second part: "proxy://" + the upstream proxy + "/" when
// one is set, else the game server address.
Text upstreamText(const Text& serverText, const std::optional<Text>& upstreamProxy);
// The outgoing User-Agent for the browser's own (absent when it sent none).
Text outgoingUserAgent(const std::optional<Text>& browserAgent);
// The received request URI with a leading "//" cut to "/", parsed again;
// InternalError when the result is no URI reference.
Uri fixRequestUri(const Uri& received);
// The body as form fields, whatever the method; absent when it is empty.
OptFormFields bodyFormFields(const Text& body);
// "/favicon.ico", "/newchatmessages.php" and "/submitnewchat.php".
bool isChatPath(const Text& path);
// A new session for `upstream`: page channel first, then chat channel, then
// the session's cells with their starting values.
ServerSessionType newServerSession(const Text& upstream, const ConnectionContext& context);
// The reply the browser gets for `outcome`: the response, or for a failure
// status 500 with "Error:\n\n" and the failure's display text.
HttpResponse replyFor(ReplyOutcome outcome);
// Status `status`, empty reason, Content-Type text/plain and no-cache.
HttpResponse plainTextResponse(int status, Text body);

}  // namespace quorvane
