#pragma once
// The server start: every program-wide queue, thread and cell, the four text
// logs, the listening socket on 127.0.0.1, the page worker, the chat
// dispatcher, the start-up loader, and the accept loop with one thread per
// connection. Nothing is torn down: all of it lives until the process ends.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "server/connection_handler.h"
#include "text.h"
#include "vyr/connection.h"
#include "vyr/http_types.h"
#include "vyr/uri.h"
#include "vyr/util_types.h"

namespace quorvane {

// (request URI, form fields, reference) -> the response; may fail with any error.
using RequestHandler = std::function<HttpResponse(const Uri&, const OptFormFields&, const RefType&)>;
// The listening port, converted when the start first needs it, so that a
// setting that does not read fails the server start like any other failure.
using PortSource = std::function<std::int64_t()>;

// Starts the server and runs the accept loop for ever. Throws when a text log
// or the listening socket cannot be opened (a port outside 1..65535 too) or
// when the listening socket fails.
[[noreturn]] void runproxyserver(RequestHandler requestHandler, RequestHandler chatHandler, PortSource port);

// ---- The pieces, each used once above ----

// The thread that runs the actions queued on `queue` in batches, resting a
// moment after each; a failing action prints "writelog error: " and its
// text. The benchmarks start the same writer.
void startLogWriter(const LogQueuePtr& queue);

// A socket listening on 127.0.0.1:`port` with address reuse, backlog
// SOMAXCONN. InternalError for a port outside 1..65535; std::system_error
// naming the step that failed ("bind", "listen", ...).
Socket openListeningSocket(std::int64_t port);

// One page request as the page worker runs it: its fetched-URL and timing
// lines through `serverRef`, then the handler inside the timed interval
// "creating response for: " + URI. Any failure becomes the outcome.
ReplyOutcome servePageItem(const RequestHandler& handler, const RefType& serverRef, const RequestItem& item);

// The handler's outcome for `item`, any failure included.
ReplyOutcome runHandler(const RequestHandler& handler, const RequestItem& item);

// The answer to every request while the data files are loading.
HttpResponse loadingResponse();

// Whether a failed accept (its errno) concerns one connection only, so the
// loop goes on; `pause` is set when waiting a little first helps (descriptors
// or memory ran out).
bool isTransientAcceptError(int error, bool& pause);

// Whether a failure is one of the operating system's input or output.
bool isIoError(const std::exception& e);

// A thread's answer to one connection: the loading reply before the data
// files are loaded (`loaded` is read once), else handleConnection; failures
// are printed as "proxyError IO: " or "proxyError Some: ". The stream is
// closed on every path.
void serveConnection(Socket socket, bool loaded, const ConnectionContext& context);

}  // namespace quorvane
