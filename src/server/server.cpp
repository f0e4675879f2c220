#include "server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "database/db_workers.h"
#include "hardcoded_game_stuff/data_files.h"
#include "logging/log_file.h"
#include "logging/logging.h"
#include "logging/printed_form.h"
#include "platform/platform.h"
#include "logging/form_fields.h"
#include "vyr/connection_channel.h"
#include "vyr/http_lowlevel.h"
#include "vyr/util.h"

namespace quorvane {

namespace {

constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Inside a catch block: the failure being handled, as an outcome.
ReplyOutcome failureOutcome() { return std::current_exception(); }

// A failure that is no std::exception must still answer the browser and
// must not end the page worker, which serves every session.
ReplyOutcome unknownFailure() { return std::make_exception_ptr(InternalError("unknown failure in the handler")); }

// What `produce` answers, or any failure of it as the outcome.
template <class F>
ReplyOutcome outcomeOf(F&& produce) {
  try {
    return std::forward<F>(produce)();
  } catch (const std::exception&) {
    return failureOutcome();
  } catch (...) {  // the request's outermost boundary
    return unknownFailure();
  }
}

// Closes the browser connection when the thread leaves, whatever the path.
class ClosingStream {
 public:
  explicit ClosingStream(SocketStream& stream) : stream_(stream) {}
  ClosingStream(const ClosingStream&) = delete;
  ClosingStream& operator=(const ClosingStream&) = delete;
  ~ClosingStream() { closeStream(stream_); }

 private:
  SocketStream& stream_;
};

void setOption(const Socket& socket, int option, int value, const char* what) {
  if (::setsockopt(socket.fd(), SOL_SOCKET, option, &value, sizeof value) != 0) {
    throw std::system_error(errno, std::generic_category(), what);
  }
}

// After each batch the writer rests a moment, so that the many lines of one
// page are appended without waking it line by line: every wake-up cost the
// request thread more than the line itself.
constexpr auto kLogWriterRest = std::chrono::milliseconds(2);

void startDiscardDrain(const LogQueuePtr& queue) {
  spawn("discardDrain", [queue] {
    for (;;) {
      queue->popAll();
      std::this_thread::sleep_for(kLogWriterRest);
    }
  });
}

void startPageWorker(const RequestQueuePtr& queue, RequestHandler handler, RefType serverRef) {
  spawn("pageWorker", [queue, handler = std::move(handler), serverRef = std::move(serverRef)] {
    for (;;) {
      RequestItem item = queue->pop();
      item.reply->put(servePageItem(handler, serverRef, item));
    }
  });
}

void startChatDispatcher(const RequestQueuePtr& queue, RequestHandler handler) {
  spawn("chatDispatcher", [queue, handler = std::move(handler)] {
    for (;;) {
      RequestItem item = queue->pop();
      try {
        spawn("chatRequest", [handler, item] { item.reply->put(runHandler(handler, item)); });
      } catch (const std::exception&) {
        // No thread for it: the browser still gets its answer.
        item.reply->put(failureOutcome());
      }
    }
  });
}

void startStartupLoader(std::shared_ptr<std::atomic<bool>> loaded, std::int64_t port) {
  spawn("startupLoader", [loaded, port] {
    // Whatever the update does, the server must leave its loading phase.
    try {
      check_data_files();
    } catch (const std::exception& e) {
      consoleLine("Error: data file update failed: " + displayText(e));
    }
    loaded->store(true);
    std::optional<Text> launch = lookupEnv("QUORVANE_LAUNCH_BROWSER");
    if (!launch || *launch != "0") launchBrowser(static_cast<int>(port));
  });
}

[[noreturn]] void acceptLoop(const Socket& listening, std::shared_ptr<std::atomic<bool>> loaded,
                             std::shared_ptr<const ConnectionContext> context) {
  for (;;) {
    // The peer's address is not asked for: nothing shows it.
    int fd = ::accept4(listening.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      bool pause = false;
      if (!isTransientAcceptError(error, pause)) throw std::system_error(error, std::generic_category(), "accept");
      if (pause) std::this_thread::sleep_for(kAcceptPause);
      continue;
    }
    auto socket = std::make_shared<Socket>(fd);
    try {
      spawn("connection", [socket, loaded, context] {
        serveConnection(std::move(*socket), loaded->load(), *context);
      });
    } catch (const std::exception& e) {
      // Out of threads: this connection is dropped (its socket closes), the
      // server goes on.
      consoleLine("proxyError Some: " + displayText(e));
      std::this_thread::sleep_for(kAcceptPause);
    }
  }
}

}  // namespace

void startLogWriter(const LogQueuePtr& queue) {
  spawn("logWriter", [queue] {
    for (;;) {
      for (LogAction& action : queue->popAll()) {
        try {
          action();
        } catch (const std::exception& e) {
          consoleLine("writelog error: " + displayText(e));
        }
      }
      std::this_thread::sleep_for(kLogWriterRest);
    }
  });
}

Socket openListeningSocket(std::int64_t port) {
  if (port < 1 || port > 65535) {
    throw InternalError("Invalid port number " + std::to_string(port) + " (a port is 1 to 65535)");
  }
  Socket socket = newTcpSocket();
  setOption(socket, SO_REUSEADDR, 1, "setsockopt SO_REUSEADDR");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::system_error(errno, std::generic_category(), "bind to 127.0.0.1:" + std::to_string(port));
  }
  if (::listen(socket.fd(), SOMAXCONN) != 0) throw std::system_error(errno, std::generic_category(), "listen");
  return socket;
}

ReplyOutcome runHandler(const RequestHandler& handler, const RequestItem& item) {
  return outcomeOf([&] { return handler(item.uri, item.params, item.ref); });
}

ReplyOutcome servePageItem(const RequestHandler& handler, const RefType& serverRef, const RequestItem& item) {
  return outcomeOf([&] {
    const Text uriText = item.uri.text();
    logRetrieveFilePrinted(serverRef, showText("proxy:" + uriText), showFormFieldsMasked(item.params));
    logTimeUrl(serverRef, "request", item.uri);
    return logTimeInterval(serverRef, "creating response for: " + uriText,
                           [&] { return handler(item.uri, item.params, item.ref); });
  });
}

HttpResponse loadingResponse() {
  return plainTextResponse(503, "Error: Quorvane is still loading data files. Try again in a minute.");
}

bool isTransientAcceptError(int error, bool& pause) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      pause = true;
      return true;
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:  // a firewall rule refused this one connection
    // Linux reports pending network errors of the new connection on accept.
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      pause = false;
      return true;
    default:
      return false;
  }
}

bool isIoError(const std::exception& e) {
  return dynamic_cast<const std::system_error*>(&e) != nullptr || dynamic_cast<const EndOfStream*>(&e) != nullptr ||
         dynamic_cast<const ReadTimeout*>(&e) != nullptr;
}

void serveConnection(Socket socket, bool loaded, const ConnectionContext& context) {
  sendWithoutDelay(socket);  // the reply leaves at once, not after the browser's delayed acknowledgement
  SocketStream stream(std::move(socket));
  // A connection that never finishes its request, or never reads the reply,
  // must not hold its thread and descriptor for ever.
  stream.setReadTimeout(context.browserTimeout);
  stream.setWriteTimeout(context.browserTimeout);
  stream.setHeadTimeout(context.browserTimeout);  // also one that trickles its head a byte at a time
  ClosingStream closing(stream);
  try {
    if (!loaded) {
      // What the request was does not matter; it is read so the browser gets
      // its answer and not a reset.
      (void)receiveHTTP(stream, context.maxRequestBody);
      sendResponse(stream, loadingResponse());
    } else {
      handleConnection(stream, context);
    }
  } catch (const std::exception& e) {
    consoleLine((isIoError(e) ? "proxyError IO: " : "proxyError Some: ") + displayText(e));
  }
}

void runproxyserver(RequestHandler requestHandler, RequestHandler chatHandler, PortSource port) {
  auto mainLogQueue = std::make_shared<LogQueue>();
  startLogWriter(mainLogQueue);
  auto discardLogQueue = std::make_shared<LogQueue>();
  startDiscardDrain(discardLogQueue);

  auto global = std::make_shared<GlobalRefStuff>();
  global->downloadLogHandle = std::make_shared<LogFile>("files-downloaded.txt");
  global->timingLogHandle = std::make_shared<LogFile>("timing-log.txt");
  global->luaLogHandle = std::make_shared<LogFile>("lua-log.txt");
  global->httpLogHandle = std::make_shared<LogFile>("http-log.txt");

  RefType serverRef;
  serverRef.logRefStuff = LogRefStuff{mainLogQueue, mainLogQueue};
  serverRef.globalRefStuff = global;

  const std::int64_t portNumber = port();
  Socket listening = openListeningSocket(portNumber);

  auto pageRequestQueue = std::make_shared<RequestQueue>();
  startPageWorker(pageRequestQueue, std::move(requestHandler), serverRef);
  auto chatRequestQueue = std::make_shared<RequestQueue>();
  startChatDispatcher(chatRequestQueue, std::move(chatHandler));

  auto sessionMap = std::make_shared<SessionMapBox>(SessionMap{});
  auto logDbMap = std::make_shared<DbMapBox>(DbMap{});
  auto stateDbMap = std::make_shared<DbMapBox>(DbMap{});
  auto loaded = std::make_shared<std::atomic<bool>>(false);

  auto context = std::make_shared<const ConnectionContext>(ConnectionContext{
      sessionMap, pageRequestQueue, chatRequestQueue, mainLogQueue, discardLogQueue,
      boundLogDbSubmitter(logDbMap), boundStateDbSubmitter(stateDbMap), global, newConnChan,
      secondsSetting("QUORVANE_BROWSER_TIMEOUT", std::chrono::seconds(120)),
      bytesSetting("QUORVANE_MAX_REQUEST_BODY", kDefaultMaxRequestBody)});

  startStartupLoader(loaded, portNumber);
  acceptLoop(listening, loaded, context);
}

}  // namespace quorvane
