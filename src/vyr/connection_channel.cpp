#include "vyr/connection_channel.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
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
const char* kClosedUnanswered = "HTTP request failed: the game server closed the connection without answering";
const char* kChannelClosed = "HTTP request failed: the connection channel was closed";
const char* kBehindUnreadable = "HTTP request failed: an earlier response on its connection could not be read";
const char* kBehindTimeout = "HTTP request failed: an earlier response on its connection timed out";

// One request on a connection's pending queue, with what writing it gave.
struct PendingEntry {
  ChannelRequest request;
  bool written = false;                // sent on this connection
  bool last = false;                   // the connection's final request
  std::optional<Text> writeFailure;    // writing it failed
  bool stop = false;                   // no request: the reader is to close and end
  bool resent = false;                 // sent on an earlier connection already
  // Whether this connection has sent it: a failed write may have, in part.
  bool sentHere() const { return written || writeFailure.has_value(); }
};

// Why a connection is given up: it decides what becomes of the requests
// that were written on it behind the one just read.
enum class Ending {
  Planned,  // its last request, or the server said it closes it: it runs nothing written behind
  Ended,    // the peer closed or reset it, or a write failed
  Broken,   // a late or unreadable response: what is behind may have been run
};

// What reading one entry gave.
struct ReadOutcome {
  std::optional<ChannelReply> reply;  // none: the entry goes to the next connection
  std::optional<Ending> ending;       // set: the connection is given up
  Text error;                         // the connection's failure, for the entries behind
  bool nothingCame = false;           // it ended before a byte of this response
};

// One opened connection. Every field but `pending` and `stream` is read and
// changed only with the channel's state box taken.
struct Connection {
  std::shared_ptr<SocketStream> stream;
  UtcTime openedAt;
  Queue<PendingEntry> pending;
  int sequence = 0;     // requests given to this connection
  int outstanding = 0;  // entries on `pending` not yet answered or handed over
};

// A request to write once the connection being opened is there.
struct Outgoing {
  ChannelRequest request;
  bool resent = false;
};

struct ChannelState {
  std::shared_ptr<Connection> current;  // null while none is open
  UtcTime activity{};
  bool stopped = false;
  // A connection is being opened, without the state held: whoever needs one
  // meanwhile adds to `waiting` (older requests in front), so no thread
  // waits on the network with the state taken.
  bool opening = false;
  std::vector<Outgoing> waiting;
  std::shared_ptr<Connection> replacing;  // the idle connection the opening replaces
};

// Header names are canonical after parsing, so the first "Connection" is found.
bool connectionClose(const Headers& headers) { return findHeader(headers, "Connection") == "close"; }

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

void failAll(std::vector<Outgoing>& waiting, const Text& message) {
  for (auto& w : waiting) answer(w.request, ChannelFailure{message});
  waiting.clear();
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
    conn->stream->setHeadTimeout(options.readTimeout);
    conn->stream->setBodyLimit(options.maxResponseBody);
    {
      std::lock_guard lock(liveMutex);
      std::erase_if(live, [](const auto& w) { return w.expired(); });
      live.push_back(conn);
    }
    spawn("channel reader", [self = shared_from_this(), conn] { self->readerLoop(conn); });
    return conn;
  }

  // Marks the state as opening a connection for `waiting` (in order); the
  // caller then runs finishOpening with the state released.
  static void beginOpening(ChannelState& st, std::vector<Outgoing> waiting,
                           std::shared_ptr<Connection> replacing = nullptr) {
    st.opening = true;
    st.waiting = std::move(waiting);
    st.replacing = std::move(replacing);
  }

  // Opens the connection that beginOpening announced, then installs it and
  // writes what waits for it. A failed opening answers the waiting requests
  // (an idle connection it was to replace stays current, so the next request
  // tries again). Must run without the state taken.
  void finishOpening() {
    std::shared_ptr<Connection> fresh;
    Text error;
    try {
      fresh = open();
    } catch (const std::exception& e) {
      error = displayText(e);
    }
    auto st = state.lock();
    std::vector<Outgoing> waiting = std::exchange(st->waiting, {});
    std::shared_ptr<Connection> replaced = std::exchange(st->replacing, nullptr);
    st->opening = false;
    if (st->stopped) {
      if (fresh) retire(fresh);
      failAll(waiting, kChannelClosed);
      return;
    }
    if (!fresh) {
      failAll(waiting, error);
      return;
    }
    if (replaced && st->current == replaced) retire(replaced);
    st->current = fresh;
    st->activity = fresh->openedAt;
    for (auto& w : waiting) send(*fresh, std::move(w.request), w.resent);
  }

  // Gives the request to `conn`: written when the connection still has room.
  void send(Connection& conn, ChannelRequest request, bool resent = false) {
    PendingEntry entry;
    entry.request = std::move(request);
    entry.resent = resent;
    const int n = ++conn.sequence;
    // After a failed write nothing more goes onto the stream; the entry moves
    // on unsent when the reader reaches the failure.
    if (n <= options.requestsPerConnection && !conn.stream->writeFailed()) {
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
      {
        auto st = state.lock();
        if (st->stopped) {
          answer(*item, ChannelFailure{kChannelClosed});
          continue;
        }
        if (st->opening) {
          st->waiting.push_back({std::move(*item)});
          continue;
        }
        const bool idle = st->current && options.clock() - st->activity > options.idleLimit;
        if (st->current && !idle) {
          send(*st->current, std::move(*item));
          continue;
        }
        std::vector<Outgoing> waiting;
        waiting.push_back({std::move(*item)});
        beginOpening(*st, std::move(waiting), idle ? st->current : nullptr);
      }
      finishOpening();
    }
  }

  // Reads one response for `entry`.
  ReadOutcome readReply(Connection& conn, const PendingEntry& entry) {
    SocketStream& stream = *conn.stream;
    const std::uint64_t start = stream.readOffset();
    // Bytes already buffered belong to this response: they count as arrived.
    auto ended = [&](Text error) {
      return ReadOutcome{ChannelFailure{error}, Ending::Ended, error, stream.receivedBytes() == start};
    };
    auto broken = [](Text error, Text behind) {
      return ReadOutcome{ChannelFailure{std::move(error)}, Ending::Broken, std::move(behind), false};
    };
    try {
      HeadBudget budget(stream);
      auto head = log_http("HTTP head", [&] { return parseResponseHead(readTillEmpty(stream, budget)); });
      auto response = log_http("HTTP body", [&] {
        auto r = switchResponse(stream, true, std::move(head), entry.request.request, budget);
        if (r.ok()) checkBodyComplete(entry.request.request, r.value());
        return r;
      });
      if (!response.ok()) {
        if (response.failure().kind == ReadFailure::Kind::ConnectionClosed) return ended(kClosedUnanswered);
        return broken(kUnreadableResponse, kBehindUnreadable);
      }
      const bool renew = entry.last || connectionClose(response.value().headers) ||
                         bodyEndsWithClose(entry.request.request, response.value());
      ReadOutcome outcome;
      outcome.reply = ChannelResponse{entry.request.uri, std::move(response.value())};
      if (renew) outcome.ending = Ending::Planned;
      return outcome;
    } catch (const ReadTimeout&) {
      return broken("HTTP request failed: the game server did not answer within " +
                        std::to_string(options.readTimeout.count()) + " ms",
                    kBehindTimeout);
    } catch (const std::exception& e) {
      if (isConnectionEnd(e)) return ended(displayText(e));
      return broken(displayText(e), kBehindUnreadable);
    }
  }

  // What the reader does with the entry at the head of its queue.
  ReadOutcome outcomeOf(Connection& conn, PendingEntry& entry) {
    ReadOutcome outcome;
    if (entry.writeFailure) {
      outcome = {ChannelFailure{*entry.writeFailure}, Ending::Ended, *entry.writeFailure, true};
    } else if (!entry.written) {
      outcome.ending = Ending::Planned;  // never sent here: it belongs on the next connection
    } else {
      outcome = readReply(conn, entry);
    }
    if (outcome.reply && resendOnNewConnection(entry, outcome.nothingCame)) {
      outcome.reply.reset();
      entry.resent = true;
    }
    return outcome;
  }

  // A server may close a kept-alive connection while it is quiet, before our
  // own idle limit (Apache's is 5 s), also one that has answered nothing yet;
  // the request written onto it then gets no response at all. Like a
  // browser, send such a request once more on a new connection. Only when
  // not one byte of the response came (a cut head may have run the action on
  // the server already) and only once, so a broken server still fails.
  static bool resendOnNewConnection(const PendingEntry& entry, bool nothingCame) {
    return nothingCame && !entry.resent;
  }

  // The entries behind the one whose reading gave up the connection. One
  // written on a connection that ended or broke has been sent once; it is
  // sent once more at most, and not at all when the server may have
  // answered it already. Returns those that move to the next connection, in
  // order; the others are answered.
  static std::vector<Outgoing> sortBehind(std::vector<PendingEntry> behind, const ReadOutcome& outcome) {
    std::vector<Outgoing> moving;
    for (auto& e : behind) {
      if (e.stop) continue;
      if (!e.sentHere() || *outcome.ending == Ending::Planned) {
        moving.push_back({std::move(e.request), e.resent});
      } else if (*outcome.ending == Ending::Broken || e.resent) {
        answer(e.request, ChannelFailure{outcome.error});
      } else {
        moving.push_back({std::move(e.request), true});
      }
    }
    return moving;
  }

  void readerLoop(const std::shared_ptr<Connection>& conn) {
    bool renewHere = false;  // this reader opens the next connection, with the state released
    for (;;) {
      PendingEntry entry = conn->pending.pop();
      if (entry.stop) break;
      ReadOutcome outcome = outcomeOf(*conn, entry);
      const bool movesOn = !outcome.reply;  // to the next connection, unanswered here

      // The state is settled before the caller sees the reply, so a request
      // made after it finds the activity time of this response.
      auto st = state.lock();
      conn->outstanding -= 1;
      const bool isCurrent = st->current == conn;
      if (!outcome.ending && isCurrent) st->activity = options.clock();
      if (outcome.reply) answer(entry.request, std::move(*outcome.reply));
      if (!outcome.ending) {
        if (isCurrent || conn->outstanding > 0) continue;
        break;  // replaced earlier and now answered in full
      }
      std::vector<PendingEntry> behind;
      while (auto e = conn->pending.tryPop()) behind.push_back(std::move(*e));
      conn->outstanding = 0;
      if (isCurrent) st->current = nullptr;
      if (st->stopped) {
        if (movesOn) answer(entry.request, ChannelFailure{kChannelClosed});
        failAll(behind, kChannelClosed);
        break;
      }
      std::vector<Outgoing> moving;
      if (movesOn) moving.push_back({std::move(entry.request), entry.resent});
      for (auto& m : sortBehind(std::move(behind), outcome)) moving.push_back(std::move(m));
      if (st->opening) {
        // Older than anything waiting: they were written before it came.
        st->waiting.insert(st->waiting.begin(), std::make_move_iterator(moving.begin()),
                           std::make_move_iterator(moving.end()));
      } else if (st->current) {
        for (auto& m : moving) send(*st->current, std::move(m.request), m.resent);
      } else if (isCurrent || !moving.empty()) {
        beginOpening(*st, std::move(moving));
        renewHere = true;
      }
      break;
    }
    closeConnection(conn);
    if (renewHere) finishOpening();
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
  o.maxResponseBody = bytesSetting("QUORVANE_MAX_RESPONSE_BODY", kDefaultMaxResponseBody);
  return o;
}

ConnChan::ConnChan(const Text& upstreamText, ChannelOptions options) {
  auto uri = Uri::tryParse(upstreamText);
  if (uri && equalsIgnoringCase(uri->scheme(), "https:"))
    throw InternalError("The connection to the game server speaks plain HTTP, so it cannot use the \"https:\" address " +
                        upstreamText + " (the session cookie would be sent in the clear); set QUORVANE_SERVER to an "
                        "\"http:\" address");
  tcpEndpoint(upstreamText);  // a text without host and port fails here, not per request
  core_ = std::make_shared<Core>(upstreamText, std::move(options));
  spawn("channel worker", [core = core_] { core->workerLoop(); });
  try {
    spawn("channel opener", [core = core_] {
      {
        auto st = core->state.lock();
        if (st->stopped || st->current || st->opening) return;
        Core::beginOpening(*st, {});
      }
      core->finishOpening();  // a failed first opening is retried by the next request
    });
  } catch (...) {
    core_->requests.push(std::nullopt);  // no destructor runs: end the worker here
    throw;
  }
}

ConnChan::~ConnChan() { core_->requests.push(std::nullopt); }

void ConnChan::submit(ChannelRequest request) { core_->requests.push(std::move(request)); }

std::shared_ptr<ConnChan> newConnChan(const Text& upstreamText) {
  return std::make_shared<ConnChan>(upstreamText, ChannelOptions::fromSettings());
}

}  // namespace quorvane
