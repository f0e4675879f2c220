#pragma once
// One connection to the game server (or from the browser), used through the
// five operations of ConnFunctionsBundle, so the HTTP reader works the same
// over a plain TCP socket and over TLS. Also the RAII socket, TCP socket
// creation and the opening of plain and TLS connections. Timeouts are
// parameters; the callers read them from their settings (secondsSetting).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "concurrency/one_slot_box.h"
#include "text.h"

typedef struct ssl_st SSL;

namespace quorvane {

// The peer ended the stream before a read could be completed.
class EndOfStream : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The stream ended after some bytes of a line had arrived.
class EndOfStreamInLine : public EndOfStream {
 public:
  using EndOfStream::EndOfStream;
};

// A read waited longer than the stream's read timeout.
class ReadTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Longest line that readLine accepts (a peer must not make us buffer without end).
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// A read size without bound.
inline constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

// The default of QUORVANE_MAX_RESPONSE_BODY.
inline constexpr std::uint64_t kDefaultMaxResponseBody = 64 * 1024 * 1024;

inline constexpr std::chrono::milliseconds kDefaultConnectTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kDefaultReadTimeout = std::chrono::seconds(120);

// The operations of one connection, in slot order. Failures of the transport
// (reset, timeout, TLS alert) are thrown; nothing here closes the connection.
class ConnFunctionsBundle {
 public:
  virtual ~ConnFunctionsBundle() = default;
  // Exactly n bytes, fewer only when the stream ends first. Memory grows with
  // what arrives, never reserved up front for n.
  virtual Text readBytes(std::size_t n) = 0;
  // The bytes up to the next "\n" with one "\n" at the end ("\r" stays part
  // of the line). EndOfStream when the stream ends before a "\n"
  // (EndOfStreamInLine when bytes of the line had arrived); a line
  // longer than kMaxLineBytes throws std::runtime_error.
  virtual Text readLine() = 0;
  // Queues the bytes for sending; sends nothing by itself.
  virtual void write(const Text& bytes) = 0;
  // Sends everything queued.
  virtual void flush() = 0;
  // The rest of the stream up to its end, or its first `atMost` bytes when
  // it is longer (a peer must not make us buffer without end).
  virtual Text connGetContents(std::size_t atMost = kNoLimit) = 0;

  // Until called again with nullopt, a read that cannot finish by
  // `deadline` throws ReadTimeout (each read's own timeout still holds).
  virtual void setReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) { (void)deadline; }

  // How long the head of one message may take to arrive in all (a
  // response's interim heads included); zero: only each read's own timeout.
  void setHeadTimeout(std::chrono::milliseconds limit) { headTimeout_ = limit; }
  std::chrono::milliseconds headTimeout() const { return headTimeout_; }

  // The largest response body that is read from this connection.
  void setBodyLimit(std::uint64_t bytes) { bodyLimit_ = bytes; }
  std::uint64_t bodyLimit() const { return bodyLimit_; }

 private:
  std::chrono::milliseconds headTimeout_{0};
  std::uint64_t bodyLimit_ = kDefaultMaxResponseBody;
};

// Owns a socket descriptor; closes it when destroyed, on every path.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now (idempotent).
  void close();

 private:
  int fd_ = -1;
};

// An IPv4 TCP stream socket with keep-alive on; throws std::system_error.
Socket newTcpSocket();

// Sends small writes at once instead of holding them for the peer's delayed
// acknowledgement (TCP_NODELAY). Best effort: a socket that has no such
// option (not TCP) is left as it is.
void sendWithoutDelay(const Socket& socket);

// Host and port that a server text names.
struct TcpEndpoint {
  Text host;
  int port = 80;
};
// The authority of the absolute URI `serverText`, port 80 when it names none
// (whatever the scheme); InternalError when it is not an absolute URI with
// a host or its port is not a number in 1..65535.
TcpEndpoint tcpEndpoint(const Text& serverText);

// A TCP socket connected to host:port. A dotted IPv4 host is used without a
// lookup; otherwise the first IPv4 address of the name. Failures:
// "openTCPConnection: host lookup failure for \"host\"", "openTCPConnection:
// no addresses in host entry for \"host\"", or the connect error (also when
// `connectTimeout` passes). The socket is closed on every failure path.
// Small writes go out at once (sendWithoutDelay).
Socket connectTcp(const Text& host, int port, std::chrono::milliseconds connectTimeout = kDefaultConnectTimeout);

// A connected TCP socket as a buffered stream. Reading and writing have
// independent buffers: one thread may read while another writes.
class SocketStream final : public ConnFunctionsBundle {
 public:
  explicit SocketStream(Socket socket);
  Text readBytes(std::size_t n) override;
  Text readLine() override;
  // Once a flush has failed, write and flush throw at once: the peer may
  // hold part of a request, and what follows would be glued onto it.
  void write(const Text& bytes) override;
  void flush() override;
  Text connGetContents(std::size_t atMost = kNoLimit) override;
  void setReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override;
  // Whether a flush has failed (the writing side's own state).
  bool writeFailed() const { return writeFailed_; }

  // A read that waits longer than `timeout` throws ReadTimeout (zero: no limit).
  void setReadTimeout(std::chrono::milliseconds timeout);
  // A send that waits longer than `timeout` fails (zero: no limit).
  void setWriteTimeout(std::chrono::milliseconds timeout);
  // Ends both directions; a read blocked in another thread returns at once.
  // Safe to call from any thread, also more than once.
  void shutdown();
  // Ends the writing direction only (the peer sees the end of the stream).
  void shutdownWrite();
  // Reads and drops input for at most `limit`, until the peer closes.
  void drainFor(std::chrono::milliseconds limit);
  // Closes the socket now; later operations fail.
  void close();
  int fd() const { return socket_.fd(); }
  // Bytes received from the socket so far, buffered ones included.
  std::uint64_t receivedBytes() const { return received_; }
  // Bytes handed out by the reads so far: the position of the next read.
  std::uint64_t readOffset() const { return received_ - (readBuffer_.size() - readPos_); }

 private:
  std::size_t fillReadBuffer();  // receives one block; 0 at the end of the stream

  Socket socket_;
  std::chrono::milliseconds readTimeout_{0};
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::mutex fdMutex_;  // shutdown from another thread must not meet close
  Text readBuffer_;
  std::size_t readPos_ = 0;
  std::uint64_t received_ = 0;
  Text writeBuffer_;
  bool writeFailed_ = false;
};

// openTCPConnection: connects to the host and port of `serverText` (see
// tcpEndpoint, connectTcp) and returns the socket stream.
std::unique_ptr<SocketStream> openTCPConnection(const Text& serverText,
                                                std::chrono::milliseconds connectTimeout = kDefaultConnectTimeout);

// One TLS session over a TCP socket. Every operation takes the session's
// lock box, so operations from several threads are serialised.
class SslConn final : public ConnFunctionsBundle {
 public:
  ~SslConn() override;
  Text readBytes(std::size_t n) override;
  Text readLine() override;
  // Appends the bytes to State.pending; sends nothing.
  void write(const Text& bytes) override;
  // Sends everything pending as one piece of application data.
  void flush() override;
  // Always fails: "SslConn:connGetContents should not be called".
  Text connGetContents(std::size_t atMost = kNoLimit) override;
  void setReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override;
  // Sends the TLS close notification (ends the session cleanly).
  void closeNotify();

  struct State {
    SSL* tlsContext = nullptr;
    Text pending;  // written, not yet flushed
    Text leftover;
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };

 private:
  friend std::unique_ptr<SslConn> openSslConn(const Text&, int, std::chrono::milliseconds,
                                              std::chrono::milliseconds);
  SslConn(Socket socket, SSL* ssl, std::chrono::milliseconds readTimeout);
  void receiveBlock(State& state);  // appends the next block of application data to leftover

  Socket socket_;
  const std::chrono::milliseconds readTimeout_;
  OneSlotBox<State> box_;
};

// A verified TLS 1.2/1.3 session with `host` on `port`: the chain is checked
// against the default trust store (which honours SSL_CERT_FILE and
// SSL_CERT_DIR), the certificate must name `host` (DNS name, or IP address
// for a literal address), SNI is sent for names. Every read (and every
// send) waits at most `readTimeout` at a time. A failed handshake or
// verification throws std::runtime_error naming the reason; the socket is
// closed on every failure path.
std::unique_ptr<SslConn> openSslConn(const Text& host, int port,
                                     std::chrono::milliseconds connectTimeout = kDefaultConnectTimeout,
                                     std::chrono::milliseconds readTimeout = kDefaultReadTimeout);

// The environment variable `name` as whole seconds, `fallback` when unset;
// InternalError "Invalid number of seconds in <name>: <value>" otherwise.
std::chrono::milliseconds secondsSetting(const Text& name, std::chrono::seconds fallback);
// The environment variable `name` as a whole number of bytes,
// `fallback` when unset; InternalError "Invalid number of bytes in <name>:
// <value>" otherwise.
std::uint64_t bytesSetting(const Text& name, std::uint64_t fallback);

}  // namespace quorvane
