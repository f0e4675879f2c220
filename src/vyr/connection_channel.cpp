#include "vyr/connection_channel.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>
#include <system_error>
#include <vector>

#include "concurrency/queue.h"
#include "concurrency/spawn.h"
#include "logging/logging.h"
#include "vyr/http_lowlevel.h"
#include "vyr/util.h"

namespace quorvane {

namespace {

// The read failure's own text stays out of the reply; the reader's console
// line (log_http) is where errors of the transport show.
const char* kUnreadableResponse = "HTTP request failed: the game server's response could not be read";
const char* kChannelClosed = "HTTP request failed: the connection channel was closed";

// One request on a connection's pending queue, with what writing it gave.
struct PendingEntry {
  ChannelRequest request;
  bool written = false;                // sent on this connection
  bool last = false;                   // the connection's final request
  std::optional<Text> writeFailure;    // writing it failed
  bool stop = false;                   // no request: the reader is to close and end
  bool resent = false;                 // already sent again after a stale connection
};

// One opened connection. Every field but `pending` and `stream` is read and
// changed only with the channel's state box taken.
struct Connection {
  std::shared_ptr<SocketStream> stream;
  UtcTime openedAt;
  Queue<PendingEntry> pending;
  int sequence = 0;     // requests given to this connection
  int outstanding = 0;  // entries on `pending` not yet answered or handed over
  int answered = 0;     // responses read on it; its reader's alone
};

struct ChannelState {
  std::shared_ptr<Connection> current;  // null while none is open
  UtcTime activity{};
  bool stopped = false;
};

bool connectionClose(const Headers& headers) {
  for (const auto& [name, value] : headers)
    if (name == "Connection") return value == "close";
  return false;
}

void answer(const ChannelRequest& request, ChannelReply reply) { request.replyBox->tryPut(std::move(reply)); }

// The peer closed or reset the connection (not a timeout or a parse failure).
bool isConnectionEnd(const std::exception& e) {
  if (dynamic_cast<const EndOfStream*>(&e)) return true;
  const auto* system = dynamic_cast<const std::system_error*>(&e);
  if (!system) return false;
  const std::error_code code = system->code();
  return code == std::errc::connection_reset || code == std::errc::broken_pipe ||
         code == std::errc::connection_aborted;
}

void failAll(std::vector<PendingEntry>& entries, const Text& message) {
  for (auto& e : entries)
    if (!e.stop) answer(e.request, ChannelFailure{message});
  entries.clear();
}

}  // namespace

struct ConnChan::Core : std::enable_shared_from_this<ConnChan::Core> {
  Core(Text upstreamText, ChannelOptions opts) : upstream(std::move(upstreamText)), options(std::move(opts)) {}

  const Text upstream;
  const ChannelOptions options;
  OneSlotBox<ChannelState> state{ChannelState{}};
  Queue<std::optional<ChannelRequest>> requests;  // nullopt: the channel is going away

  std::mutex liveMutex;
  std::vector<std::weak_ptr<Connection>> live;  // open connections, for the stop

  // Opens a connection and starts its reader; throws when it cannot.
  std::shared_ptr<Connection> open() {
    auto conn = std::make_shared<Connection>();
    conn->openedAt = options.clock();
    conn->stream = std::shared_ptr<SocketStream>(openTCPConnection(upstream, options.connectTimeout));
    conn->stream->setReadTimeout(options.readTimeout);
    conn->stream->setWriteTimeout(options.readTimeout);
    {
      std::lock_guard lock(liveMutex);
      std::erase_if(live, [](const auto& w) { return w.expired(); });
      live.push_back(conn);
    }
    spawn("channel reader", [self = shared_from_this(), conn] { self->readerLoop(conn); });
    return conn;
  }

  // Makes sure the state has a current connection; false with `error` when
  // none can be opened (the state then has none).
  bool ensureCurrent(ChannelState& st, Text& error) {
    if (st.current) return true;
    try {
      st.current = open();
      st.activity = st.current->openedAt;
      return true;
    } catch (const std::exception& e) {
      error = displayText(e);
      return false;
    }
  }

  // Gives the request to `conn`: written when the connection still has room.
  void send(Connection& conn, ChannelRequest request, bool resent = false) {
    PendingEntry entry;
    entry.request = std::move(request);
    entry.resent = resent;
    const int n = ++conn.sequence;
    if (n <= options.requestsPerConnection) {
      try {
        writeRequest(*conn.stream, entry.request.request);
        entry.written = true;
        entry.last = n == options.requestsPerConnection;
      } catch (const std::exception& e) {
        entry.writeFailure = displayText(e);
      }
    }
    ++conn.outstanding;
    conn.pending.push(std::move(entry));
  }

  // A connection that is no longer current: its reader ends once nothing waits on it.
  static void retire(const std::shared_ptr<Connection>& conn) {
    if (conn && conn->outstanding == 0) {
      PendingEntry stop;
      stop.stop = true;
      conn->pending.push(std::move(stop));
    }
  }

  void workerLoop() {
    for (;;) {
      std::optional<ChannelRequest> item = requests.pop();
      if (!item) {
        stopAll();
        return;
      }
      auto st = state.lock();
      if (st->stopped) {
        answer(*item, ChannelFailure{kChannelClosed});
        continue;
      }
      if (st->current && options.clock() - st->activity > options.idleLimit) {
        try {
          auto fresh = open();
          retire(st->current);
          st->current = fresh;
          st->activity = fresh->openedAt;
        } catch (const std::exception& e) {
          // The stale state stays, so the next request tries again.
          answer(*item, ChannelFailure{displayText(e)});
          continue;
        }
      }
      Text error;
      if (!ensureCurrent(*st, error)) {
        answer(*item, ChannelFailure{error});
        continue;
      }
      send(*st->current, std::move(*item));
    }
  }

  // Reads one response for `entry`; sets `renew` when the connection cannot
  // carry more, `timedOut` when the server fell silent, `nothingCame` when
  // the connection ended before any of the response.
  ChannelReply readReply(Connection& conn, const PendingEntry& entry, bool& renew, bool& timedOut,
                         bool& nothingCame) {
    bool inHead = true;
    try {
      auto head = log_http("HTTP head", [&] { return parseResponseHead(readTillEmpty(*conn.stream)); });
      if (!head.ok() && head.failure().kind == ReadFailure::Kind::ConnectionClosed) nothingCame = true;
      inHead = false;
      auto response = log_http("HTTP body", [&] {
        return switchResponse(*conn.stream, true, std::move(head), entry.request.request, On417::Answer);
      });
      if (!response.ok()) {
        renew = true;
        return ChannelFailure{kUnreadableResponse};
      }
      renew = entry.last || connectionClose(response.value().headers) ||
              bodyEndsWithClose(entry.request.request, response.value());
      return ChannelResponse{entry.request.uri, std::move(response.value())};
    } catch (const ReadTimeout&) {
      renew = timedOut = true;
      return ChannelFailure{"HTTP request failed: the game server did not answer within " +
                            std::to_string(options.readTimeout.count()) + " ms"};
    } catch (const std::exception& e) {
      renew = true;
      if (inHead && isConnectionEnd(e)) nothingCame = true;
      return ChannelFailure{displayText(e)};
    }
  }

  // A server may close a kept-alive connection while it is quiet, before our
  // own idle limit; the request written onto it then gets no response at
  // all. Like a browser, send such a request once more on a new connection,
  // but only where the connection had already answered (a fresh one that
  // fails is a real failure) and only once.
  static bool resendOnNewConnection(const Connection& conn, const PendingEntry& entry, bool nothingCame) {
    return nothingCame && conn.answered > 0 && !entry.resent;
  }

  void readerLoop(const std::shared_ptr<Connection>& conn) {
    for (;;) {
      PendingEntry entry = conn->pending.pop();
      if (entry.stop) break;
      bool renew = false, timedOut = false;
      std::vector<PendingEntry> handOver;
      std::optional<ChannelReply> reply;
      bool nothingCame = false;
      if (entry.writeFailure) {
        reply = ChannelFailure{*entry.writeFailure};
        renew = nothingCame = true;
      } else if (!entry.written) {
        handOver.push_back(std::move(entry));  // never sent here: it belongs on the next connection
        renew = true;
      } else {
        reply = readReply(*conn, entry, renew, timedOut, nothingCame);
      }
      if (reply && resendOnNewConnection(*conn, entry, nothingCame)) {
        reply.reset();
        entry.resent = true;
        handOver.push_back(std::move(entry));
      } else if (reply) {
        ++conn->answered;
      }

      // The state is settled before the caller sees the reply, so a request
      // made after it finds the activity time of this response.
      auto st = state.lock();
      conn->outstanding -= 1;
      const bool isCurrent = st->current == conn;
      if (!renew && isCurrent) st->activity = options.clock();
      if (reply) answer(entry.request, std::move(*reply));
      if (!renew) {
        if (isCurrent || conn->outstanding > 0) continue;
        break;  // replaced earlier and now answered in full
      }
      while (auto e = conn->pending.tryPop()) handOver.push_back(std::move(*e));
      conn->outstanding = 0;
      if (isCurrent) st->current = nullptr;
      if (st->stopped) {
        failAll(handOver, kChannelClosed);
        break;
      }
      Text error;
      const bool haveCurrent = (isCurrent || !handOver.empty()) && ensureCurrent(*st, error);
      if (timedOut) {
        failAll(handOver, "HTTP request failed: an earlier response on its connection timed out");
      } else if (!handOver.empty()) {
        if (haveCurrent) {
          for (auto& e : handOver)
            if (!e.stop) send(*st->current, std::move(e.request), e.resent);
        } else {
          failAll(handOver, error);
        }
      }
      break;
    }
    closeConnection(conn);
  }

  void closeConnection(const std::shared_ptr<Connection>& conn) {
    conn->stream->close();
    std::lock_guard lock(liveMutex);
    std::erase_if(live, [&](const auto& w) {
      auto p = w.lock();
      return !p || p == conn;
    });
  }

  // The channel is going away: no more openings; readers end after failing
  // what waits on them.
  void stopAll() {
    {
      auto st = state.lock();
      st->stopped = true;
      retire(st->current);
      st->current = nullptr;
    }
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(liveMutex);
      for (auto& w : live)
        if (auto p = w.lock()) open.push_back(p);
    }
    for (auto& c : open) c->stream->shutdown();  // blocked reads fail now
    // Requests queued after the stop are answered at once.
    while (auto item = requests.tryPop())
      if (*item) answer(**item, ChannelFailure{kChannelClosed});
  }
};

ChannelOptions ChannelOptions::fromSettings() {
  ChannelOptions o;
  o.connectTimeout = secondsSetting("QUORVANE_CHANNEL_CONNECT_TIMEOUT", std::chrono::seconds(30));
  o.readTimeout = secondsSetting("QUORVANE_CHANNEL_READ_TIMEOUT", std::chrono::seconds(120));
  return o;
}

ConnChan::ConnChan(const Text& upstreamText, ChannelOptions options) {
  auto uri = Uri::tryParse(upstreamText);
  Text scheme = uri ? uri->scheme() : Text();
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme == "https:")
    throw InternalError("The connection to the game server speaks plain HTTP, so it cannot use the \"https:\" address " +
                        upstreamText + " (the session cookie would be sent in the clear); set QUORVANE_SERVER to an "
                        "\"http:\" address");
  tcpEndpoint(upstreamText);  // a text without host and port fails here, not per request
  core_ = std::make_shared<Core>(upstreamText, std::move(options));
  spawn("channel worker", [core = core_] { core->workerLoop(); });
  spawn("channel opener", [core = core_] {
    auto st = core->state.lock();
    Text ignored;  // a failed first opening is retried by the first request
    if (!st->stopped) core->ensureCurrent(*st, ignored);
  });
}

ConnChan::~ConnChan() { core_->requests.push(std::nullopt); }

void ConnChan::submit(ChannelRequest request) { core_->requests.push(std::move(request)); }

std::shared_ptr<ConnChan> newConnChan(const Text& upstreamText) {
  return std::make_shared<ConnChan>(upstreamText, ChannelOptions::fromSettings());
}

}  // namespace quorvane
