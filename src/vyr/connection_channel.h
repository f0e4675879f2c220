#pragma once
// A connection channel carries one session's game requests over one
// kept-alive TCP connection at a time. Callers submit a request and wait on
// its reply box; a worker thread writes requests without waiting for earlier
// responses (pipelining) and one reader thread per connection answers the
// boxes in request order. A connection is replaced when it has been idle for
// more than 60 seconds (checked before writing), after its 80th response,
// after "Connection: close" (exactly that value) or a body that ends with
// the connection, and after a failed read or write; the requests still
// unanswered on it move to the new connection. A request that went out on a
// connection that ended or failed goes out once more at most, and not at all
// when the server may have answered it (behind a late or unreadable
// response). Every reply box is answered exactly once, also when no
// connection can be opened.
//
// Settings (whole seconds):
//   QUORVANE_CHANNEL_CONNECT_TIMEOUT  opening a connection, default 30
//   QUORVANE_CHANNEL_READ_TIMEOUT     each wait for a response, default 120,
//                                     and the whole of its head; a timeout
//                                     fails the requests written behind it
//                                     on that connection and replaces it
//   QUORVANE_MAX_RESPONSE_BODY        bytes, default 64 MiB; a larger body
//                                     fails its request and replaces the
//                                     connection
#include <chrono>
#include <functional>
#include <memory>
#include <variant>

#include "concurrency/one_slot_box.h"
#include "text.h"
#include "vyr/connection.h"
#include "vyr/http_types.h"
#include "vyr/times.h"
#include "vyr/uri.h"
#include "vyr/util_types.h"

namespace quorvane {

// A request that did not get a response; `message` is its display text.
struct ChannelFailure {
  Text message;
};

// A response: the request's URI and the response record (body, headers as
// header pairs in the order received, status code).
struct ChannelResponse {
  Uri uri;
  HttpResponse response;
  const Text& body() const { return response.body; }
  const Headers& headerPairs() const { return response.headers; }
  int status() const { return response.status; }
};

// What a reply box receives, exactly once per request.
using ChannelReply = std::variant<ChannelFailure, ChannelResponse>;
using ReplyBox = OneSlotBox<ChannelReply>;
using ReplyBoxPtr = std::shared_ptr<ReplyBox>;

// One queued request: its absolute URI, the request built by mkRequest and
// an empty reply box.
struct ChannelRequest {
  Uri uri;
  HttpRequest request;
  ReplyBoxPtr replyBox = std::make_shared<ReplyBox>();
};

// What a channel needs besides its upstream; tests inject the clock.
struct ChannelOptions {
  std::function<UtcTime()> clock = nowUtc;
  std::chrono::milliseconds connectTimeout = kDefaultConnectTimeout;
  std::chrono::milliseconds readTimeout = kDefaultReadTimeout;
  std::chrono::seconds idleLimit = std::chrono::seconds(60);  // more than this: new connection
  int requestsPerConnection = 80;
  std::uint64_t maxResponseBody = kDefaultMaxResponseBody;

  // The defaults with the timeouts of the QUORVANE_CHANNEL_* settings.
  static ChannelOptions fromSettings();
};

class ConnChan {
 public:
  // Starts the worker and the opening of the first connection to the host and
  // port of `upstreamText` (the game server's base URL, or "proxy://" + the
  // upstream proxy + "/"). InternalError when its scheme is "https:": the
  // channel speaks plain HTTP and would send the cookie in the clear.
  ConnChan(const Text& upstreamText, ChannelOptions options);
  // Answers every request still waiting with a failure and ends the threads.
  ~ConnChan();
  ConnChan(const ConnChan&) = delete;
  ConnChan& operator=(const ConnChan&) = delete;

  // Queues the request; never waits. Its reply box is answered later.
  void submit(ChannelRequest request);

  struct Core;  // shared with the channel's threads

 private:
  std::shared_ptr<Core> core_;
};

// A channel to `upstreamText` with ChannelOptions::fromSettings().
std::shared_ptr<ConnChan> newConnChan(const Text& upstreamText);

}  // namespace quorvane
