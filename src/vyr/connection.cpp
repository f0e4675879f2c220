/*
 * Opens TCP and TLS client connections and reads and writes bytes over them, in lines or in
 * counted blocks, through buffers. A URL's host and port are resolved to an IPv4 address and
 * connected within a time limit; the socket then goes either into a SocketStream, which keeps it
 * blocking and uses socket timeouts, or through a verified handshake into an SslConn, which keeps
 * it non-blocking and waits in poll. In both, written bytes stay in memory until flush, and
 * received bytes beyond what a read asked for wait for the next read. An optional read deadline
 * bounds a series of receives as a whole, where the read timeout bounds a single wait. The last
 * part reads whole-number settings from environment variables.
 */
#include "vyr/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

#include "vyr/uri.h"
#include "vyr/util.h"
#include "vyr/util_types.h"

namespace quorvane {

namespace {

// The most one recv takes. The read buffer grows by this much before a receive and shrinks back to
// what arrived.
constexpr std::size_t kReceiveBlock = 64 * 1024;

// Takes the error from errno, so it has to run before another call can change that value; callers
// that clean up first save errno and put it back.
std::system_error socketError(const Text& what) { return std::system_error(errno, std::generic_category(), what); }

// Splits the time into seconds and microseconds: 1500 ms becomes tv_sec 1 and tv_usec 500000. Zero
// means no timeout to the socket options used here.
void setTimeoutOption(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) throw socketError("setsockopt timeout");
}

Text quoted(const Text& s) { return "\"" + s + "\""; }

bool isDottedIpv4(const Text& host, in_addr* out) { return ::inet_pton(AF_INET, host.c_str(), out) == 1; }

// Gives the first IPv4 address of a host. A dotted literal is taken as it is, without a lookup;
// other names go to the system resolver, and IPv6 addresses are not asked for.
in_addr resolveIpv4(const Text& host) {
  in_addr address{};
  if (isDottedIpv4(host, &address)) return address;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  // The name exists but has no IPv4 address, which is reported apart from a lookup that failed.
  if (rc == EAI_NODATA || rc == EAI_ADDRFAMILY || (rc == 0 && found == nullptr))
    throw std::runtime_error("openTCPConnection: no addresses in host entry for " + quoted(host));
  if (rc != 0) throw std::runtime_error("openTCPConnection: host lookup failure for " + quoted(host));
  // Frees the list on each way out below; the address is returned by value, so it outlives the
  // list.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
  for (addrinfo* a = found; a != nullptr; a = a->ai_next)
    if (a->ai_family == AF_INET) return reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
  throw std::runtime_error("openTCPConnection: no addresses in host entry for " + quoted(host));
}

// Changes O_NONBLOCK alone: the current flags are read first so that the others survive.
void setBlocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) throw socketError("fcntl");
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, flags) < 0) throw socketError("fcntl");
}

// connect() bounded by `timeout` (zero: the system's own limit).
void connectWithin(int fd, const sockaddr_in& address, std::chrono::milliseconds timeout, const Text& target) {
  const Text what = "openTCPConnection: connect to " + target;
  if (timeout.count() <= 0) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) throw socketError(what);
    return;
  }
  // A blocking connect cannot be given a limit here, so it is started without blocking and its end
  // is awaited in poll.
  setBlocking(fd, false);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // EINPROGRESS means the attempt is under way; another error is final.
    if (errno != EINPROGRESS) throw socketError(what);
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    while (rc < 0 && errno == EINTR);
    if (rc < 0) throw socketError(what);
    if (rc == 0) throw std::runtime_error(what + " timed out");
    // The socket becomes writable when the attempt ends, whether it succeeded or not, so the
    // outcome has to be fetched from SO_ERROR. It arrives as a value and not in errno, hence the
    // system_error built by hand.
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) throw socketError(what);
    if (error != 0) throw std::system_error(error, std::generic_category(), what);
  }
  // SocketStream relies on a blocking socket, where recv and send wait up to their socket
  // timeouts. After a throw above the mode is not restored; connectTcp's Socket is closed then.
  setBlocking(fd, true);
}

// Empties the thread's OpenSSL error queue into one text, joined by "; ". Since this consumes the
// queue, a second call for the same failure would give "no details".
Text openSslErrors() {
  Text out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? Text("no details") : out;
}

// Lets unique_ptr release the context. A session holds its own reference to its context, so
// openSslConn can drop this one when it returns.
struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
// Frees a session that openSslConn has not yet handed to an SslConn; after the hand-over ~SslConn
// does it.
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Forward-secret AEAD suites first; the two RSA-CBC suites last so a server
// that only speaks those still works.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "AES256-SHA256:AES256-SHA";

}  // namespace

// ---- Socket -----------------------------------------------------------------

Socket& Socket::operator=(Socket&& o) noexcept {
  // Moving a socket onto itself must not close it. Otherwise the old descriptor is closed first,
  // and the source is set to -1 so that two objects never close the same number.
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() { close(); }

// May be called repeatedly: -1 marks a socket without a descriptor, and closing that does nothing.
void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Socket newTcpSocket() {
  // IPPROTO_TCP is the protocol number of "tcp"; asking the protocols
  // database would fail on systems without /etc/protocols.
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  // Failures here and below throw, and the local Socket closes what was opened.
  if (!s.valid()) throw socketError("newTcpSocket: socket");
  // Keep-alive probes let the system notice a peer that vanished while the connection was idle.
  int on = 1;
  if (::setsockopt(s.fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
    throw socketError("newTcpSocket: setsockopt SO_KEEPALIVE");
  return s;
}

// Turns off the gathering of small writes. The result is ignored because a failure costs time, not
// data.
void sendWithoutDelay(const Socket& socket) {
  int on = 1;
  (void)::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

namespace {

// Linux leaves quick-acknowledgement mode by itself, so this is renewed
// after every receive. Best effort, like sendWithoutDelay.
void acknowledgeAtOnce(int fd) {
  int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

}  // namespace

// Takes host and port out of an absolute URL. The port is 80 when none is given, whatever the
// scheme.
TcpEndpoint tcpEndpoint(const Text& serverText) {
  auto uri = Uri::tryParse(serverText);
  if (!uri || !uri->isAbsolute() || !uri->hasAuthority() || uri->host().empty())
    throw InternalError("openTCPConnection: not an absolute URL with a host: " + serverText);
  TcpEndpoint endpoint{uri->host(), 80};
  // The URI's port text carries its leading colon: ":8080" becomes "8080", and a lone ":" becomes
  // empty and leaves the default.
  Text port = uri->port().empty() ? Text() : uri->port().substr(1);
  if (!port.empty()) {
    int value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The number must use up the whole text and lie in 1..65535, so "80x", "0" and "65536" are
    // refused.
    if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535)
      throw InternalError("openTCPConnection: invalid port in " + serverText);
    endpoint.port = value;
  }
  return endpoint;
}

Socket connectTcp(const Text& host, int port, std::chrono::milliseconds connectTimeout) {
  Socket s = newTcpSocket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr = resolveIpv4(host);
  connectWithin(s.fd(), address, connectTimeout, host + ":" + std::to_string(port));
  // A request written right behind another (pipelining) must not wait for
  // the server's delayed acknowledgement of the first.
  sendWithoutDelay(s);
  return s;
}

// ---- SocketStream -----------------------------------------------------------------

SocketStream::SocketStream(Socket socket) : socket_(std::move(socket)) {}

namespace {

// What is left until `deadline`, at least 1 ms; ReadTimeout once it has passed.
std::chrono::milliseconds leftUntil(std::chrono::steady_clock::time_point deadline) {
  // Rounded up, so that a remainder of 0.3 ms counts as 1 ms and not as time already over.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) throw ReadTimeout("read timed out");
  return left;
}

// The shorter of a read timeout (zero: none) and what a deadline leaves.
std::chrono::milliseconds boundedBy(std::chrono::milliseconds timeout, std::chrono::milliseconds left) {
  return timeout.count() > 0 ? std::min(timeout, left) : left;
}

// Waits until `fd` is ready for `events`: each wait at most `timeout` (zero:
// no limit), and all of them over by `deadline`. False when the time runs out.
bool awaitReady(int fd, short events, std::chrono::milliseconds timeout,
                std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    // Worked out anew in each round, because an interrupted or shortened wait has used up part of
    // the deadline. With a timeout of 5000 ms and 1200 ms left, the wait is 1200 ms.
    auto wait = timeout;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      wait = boundedBy(timeout, left);
    }
    pollfd p{fd, events, 0};
    // Poll takes -1 as "no limit", which is what zero means here; the cap keeps a long wait within
    // an int.
    const int rc = ::poll(&p, 1, wait.count() > 0 ? static_cast<int>(std::min<long long>(wait.count(), 1 << 30)) : -1);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) throw socketError("poll");
    // A wait that ran its full timeout is over. One cut short by the deadline goes round again,
    // where the deadline check ends it.
    if (rc == 0 && wait == timeout) return false;  // else the deadline is checked again
  }
}

}  // namespace

void SocketStream::setReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  deadline_ = deadline;
}

// Receives one block behind the unread bytes and returns its size, 0 at the end of the stream.
// Without a deadline the socket's own receive timeout bounds recv; with one, poll waits first. On
// a failure the unread bytes stay as they were, so a later read can go on from them.
std::size_t SocketStream::fillReadBuffer() {
  if (deadline_ && !awaitReady(socket_.fd(), POLLIN, readTimeout_, deadline_)) throw ReadTimeout("read timed out");
  // Bytes already read are dropped first, so the buffer does not grow with the whole stream. This
  // moves the unread part to position 0, so callers must not keep absolute positions across this
  // call.
  if (readPos_ > 0) {
    readBuffer_.erase(0, readPos_);
    readPos_ = 0;
  }
  std::size_t old = readBuffer_.size();
  readBuffer_.resize(old + kReceiveBlock);
  for (;;) {
    ssize_t n = ::recv(socket_.fd(), readBuffer_.data() + old, kReceiveBlock, 0);
    if (n >= 0) {
      readBuffer_.resize(old + static_cast<std::size_t>(n));
      received_ += static_cast<std::uint64_t>(n);
      // Our requests go out at once (TCP_NODELAY), so a pipelined one is
      // often at the server before the reply to the one ahead of it. A
      // server that holds a small write until its last one is acknowledged
      // (Nagle) would then wait for our delayed acknowledgement, 40 ms on
      // every page.
      if (n > 0) acknowledgeAtOnce(socket_.fd());
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    // Saved because the resize may change errno. The resize removes the space that recv did not
    // fill, which would otherwise be read as data.
    int saved = errno;
    readBuffer_.resize(old);
    if (saved == EAGAIN || saved == EWOULDBLOCK) throw ReadTimeout("read timed out");
    errno = saved;
    throw socketError("recv");
  }
}

// Returns exactly n bytes, or fewer when the stream ends first; callers tell the two apart by the
// length.
Text SocketStream::readBytes(std::size_t n) {
  Text out;
  while (out.size() < n) {
    if (readPos_ == readBuffer_.size() && fillReadBuffer() == 0) break;
    std::size_t take = std::min(n - out.size(), readBuffer_.size() - readPos_);
    out.append(readBuffer_, readPos_, take);
    readPos_ += take;
  }
  return out;
}

namespace {

// The same bound whether a line arrives in one piece or in many.
void checkLineLength(std::size_t lengthWithoutNewline) {
  if (lengthWithoutNewline > kMaxLineBytes)
    throw std::runtime_error("line longer than " + std::to_string(kMaxLineBytes) + " bytes");
}

}  // namespace

Text SocketStream::readLine() {
  // Counted from readPos_ and not from the buffer's start, so it stays right when fillReadBuffer
  // moves the data. With readPos_ 10 and 15 bytes held, it is 5; after the refill the search goes
  // on at 0 + 5.
  std::size_t checked = 0;  // unread bytes already known to hold no "\n"
  for (;;) {
    std::size_t nl = readBuffer_.find('\n', readPos_ + checked);
    if (nl != Text::npos) {
      checkLineLength(nl - readPos_);
      // The line keeps its "\n"; bytes behind it stay for the next read.
      Text line = readBuffer_.substr(readPos_, nl + 1 - readPos_);
      readPos_ = nl + 1;
      return line;
    }
    checked = readBuffer_.size() - readPos_;
    // Checked before more is received, so a peer that sends no line end cannot make the buffer
    // grow without bound.
    checkLineLength(checked);
    if (fillReadBuffer() == 0) {
      // An end with part of a line at hand is told apart from an end between lines.
      if (readPos_ < readBuffer_.size()) throw EndOfStreamInLine("end of stream inside a line");
      throw EndOfStream("end of stream inside a line");
    }
  }
}

// Only gathers the bytes; flush sends them.
void SocketStream::write(const Text& bytes) {
  if (writeFailed_) throw std::runtime_error("send: an earlier send on this connection failed");
  writeBuffer_ += bytes;
}

void SocketStream::flush() {
  if (writeFailed_) throw std::runtime_error("send: an earlier send on this connection failed");
  std::size_t sent = 0;
  while (sent < writeBuffer_.size()) {
    // One send may take just a part, so the loop goes on from `sent`. MSG_NOSIGNAL turns a closed
    // connection into an error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(socket_.fd(), writeBuffer_.data() + sent, writeBuffer_.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      // Part of the data may be out already, so anything sent later would land in the middle of a
      // broken message. The flag makes later writes and flushes fail at once, and the rest is
      // discarded.
      writeFailed_ = true;
      writeBuffer_.clear();
      // On this blocking socket, EAGAIN means that the send timeout ran out.
      if (saved == EAGAIN || saved == EWOULDBLOCK) throw std::runtime_error("send timed out");
      errno = saved;
      throw socketError("send");
    }
    sent += static_cast<std::size_t>(n);
  }
  writeBuffer_.clear();
}

// Gathers up to atMost bytes, stopping early at the end of the stream. They collect in the read
// buffer, so a receive that throws loses none of them.
Text SocketStream::connGetContents(std::size_t atMost) {
  while (readBuffer_.size() - readPos_ < atMost && fillReadBuffer() > 0) {
  }
  const std::size_t take = std::min(atMost, readBuffer_.size() - readPos_);
  Text out = readBuffer_.substr(readPos_, take);
  readPos_ += take;
  return out;
}

void SocketStream::setReadTimeout(std::chrono::milliseconds timeout) {
  // Kept in two places: the socket's option bounds a plain recv, and readTimeout_ bounds the poll
  // used while a deadline is set.
  setTimeoutOption(socket_.fd(), SO_RCVTIMEO, timeout);
  readTimeout_ = timeout;
}

void SocketStream::setWriteTimeout(std::chrono::milliseconds timeout) {
  setTimeoutOption(socket_.fd(), SO_SNDTIMEO, timeout);
}

void SocketStream::shutdown() {
  // Shares a lock with close, so the descriptor cannot be closed, and its number given to another
  // socket, between the check and the call.
  std::lock_guard lock(fdMutex_);
  if (socket_.valid()) ::shutdown(socket_.fd(), SHUT_RDWR);
}

void SocketStream::shutdownWrite() {
  // Ends the sending direction alone; replies can still be read. Bytes not yet flushed are not
  // sent by this.
  std::lock_guard lock(fdMutex_);
  if (socket_.valid()) ::shutdown(socket_.fd(), SHUT_WR);
}

// Reads and throws away what still arrives until the peer closes, an error occurs or the limit is
// over. The limit covers the whole call, and the read buffer is not touched.
void SocketStream::drainFor(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char scratch[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{socket_.fd(), POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return;
    // Even after poll reports data, recv must not block, or the limit would no longer hold.
    ssize_t n = ::recv(socket_.fd(), scratch, sizeof scratch, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

void SocketStream::close() {
  std::lock_guard lock(fdMutex_);
  socket_.close();
}

std::unique_ptr<SocketStream> openTCPConnection(const Text& serverText, std::chrono::milliseconds connectTimeout) {
  TcpEndpoint endpoint = tcpEndpoint(serverText);
  return std::make_unique<SocketStream>(connectTcp(endpoint.host, endpoint.port, connectTimeout));
}

// ---- SslConn ------------------------------------------------------------------------

SslConn::SslConn(Socket socket, SSL* ssl, std::chrono::milliseconds readTimeout)
    : socket_(std::move(socket)), readTimeout_(readTimeout), box_(State{ssl, {}, {}, std::nullopt}) {}

void SslConn::setReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto state = box_.lock();
  state->deadline = deadline;
}

namespace {

// What the session waits for after a call that could not go on (SSL_get_error).
short awaitedEvents(int sslError) { return sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN; }

bool mustWait(int sslError) { return sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE; }

}  // namespace

SslConn::~SslConn() {
  // The session goes first, while its socket is still open; the descriptor belongs to socket_, and
  // SSL_free does not close one set by SSL_set_fd.
  if (auto state = box_.tryTake()) SSL_free(state->tlsContext);
}

// The socket does not block (openSslConn), so a record that arrives a byte
// at a time is waited for here, against the deadline, and not inside SSL_read.
void SslConn::receiveBlock(State& state) {
  if (state.deadline) leftUntil(*state.deadline);  // past it, even data at hand comes too late
  char buf[16 * 1024];
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an old entry would make this call's
    // result look like a failure. errno is cleared for the same reason: zero afterwards means that
    // no system error was reported.
    ERR_clear_error();
    errno = 0;
    int n = SSL_read(state.tlsContext, buf, sizeof buf);
    if (n > 0) {
      state.leftover.append(buf, static_cast<std::size_t>(n));
      return;
    }
    int saved = errno;
    const int error = SSL_get_error(state.tlsContext, n);
    // Reading can also require writing, as TLS exchanges messages of its own, so the awaited
    // direction comes from the error and not from the operation.
    if (mustWait(error)) {
      if (!awaitReady(socket_.fd(), awaitedEvents(error), readTimeout_, state.deadline))
        throw ReadTimeout("TLS read timed out");
      continue;
    }
    switch (error) {
      // The peer's close notification is a proper end. A connection that just stops is an ordinary
      // error below, so cut-off data does not pass for complete.
      case SSL_ERROR_ZERO_RETURN:
        throw EndOfStream("TLS session closed by the server");
      case SSL_ERROR_SYSCALL:
        if (saved == 0) throw std::runtime_error("TLS connection ended without close notification");
        throw std::system_error(saved, std::generic_category(), "TLS read");
      default:
        throw std::runtime_error("TLS read: " + openSslErrors());
    }
  }
}

Text SslConn::readBytes(std::size_t n) {
  auto state = box_.lock();
  Text out;
  try {
    // Both parts count. For n = 10 with 6 bytes in `out` and 7 left over, the loop ends, 4 are
    // taken and 3 stay for the next read.
    while (out.size() + state->leftover.size() < n) {
      // Move what is there into `out`, so memory grows with the data alone.
      out += state->leftover;
      state->leftover.clear();
      receiveBlock(*state);
    }
  } catch (const EndOfStream&) {
    out += state->leftover;
    state->leftover.clear();
    // A proper end gives a short result, as in SocketStream::readBytes; timeouts and other
    // failures pass on.
    return out;
  }
  std::size_t take = n - out.size();
  out.append(state->leftover, 0, take);
  state->leftover.erase(0, take);
  return out;
}

Text SslConn::readLine() {
  auto state = box_.lock();
  std::size_t scanned = 0;
  for (;;) {
    std::size_t nl = state->leftover.find('\n', scanned);
    if (nl != Text::npos) {
      checkLineLength(nl);
      Text line = state->leftover.substr(0, nl + 1);
      state->leftover.erase(0, nl + 1);
      return line;
    }
    checkLineLength(state->leftover.size());
    // Nothing is removed from the front while the line is incomplete, so the search can go on
    // where it stopped.
    scanned = state->leftover.size();
    try {
      receiveBlock(*state);
    } catch (const EndOfStream& e) {
      if (!state->leftover.empty()) throw EndOfStreamInLine(e.what());
      throw;
    }
  }
}

void SslConn::write(const Text& bytes) {
  auto state = box_.lock();
  state->pending += bytes;
}

void SslConn::flush() {
  auto state = box_.lock();
  // Taken out before sending, so a failed flush leaves nothing behind to be sent again. The text
  // also stays unchanged in place, as OpenSSL expects a write that has to wait to be repeated with
  // the same buffer and length.
  const Text all = std::exchange(state->pending, {});
  std::size_t sent = 0;
  while (sent < all.size()) {
    ERR_clear_error();
    std::size_t written = 0;
    if (SSL_write_ex(state->tlsContext, all.data() + sent, all.size() - sent, &written) == 1) {
      sent += written;
      continue;
    }
    const int error = SSL_get_error(state->tlsContext, 0);
    if (!mustWait(error)) throw std::runtime_error("TLS write: " + openSslErrors());
    // The same bytes again once the socket can take them.
    if (!awaitReady(socket_.fd(), awaitedEvents(error), readTimeout_, std::nullopt))
      throw std::runtime_error("TLS write: timed out");
  }
}

Text SslConn::connGetContents(std::size_t) { throw std::runtime_error("SslConn:connGetContents should not be called"); }

// Tells the peer that no more data follows. It repeats while the socket cannot take the message;
// other failures of SSL_shutdown are ignored, and their queue entries cleared.
void SslConn::closeNotify() {
  auto state = box_.lock();
  ERR_clear_error();
  // Only our notification is sent; the peer's is not waited for.
  while (SSL_shutdown(state->tlsContext) < 0 && SSL_get_error(state->tlsContext, -1) == SSL_ERROR_WANT_WRITE &&
         awaitReady(socket_.fd(), POLLOUT, readTimeout_, std::nullopt)) {
  }
  ERR_clear_error();
}

namespace {

// The whole handshake has the read timeout: a server that sends its part a
// byte at a time must not hold the login.
void handshake(SSL* ssl, int fd, const Text& host, std::chrono::milliseconds readTimeout) {
  // A fixed end time, so each round of the loop gets less; a timeout of zero leaves the handshake
  // without a limit.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (readTimeout.count() > 0) deadline = std::chrono::steady_clock::now() + readTimeout;
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_connect(ssl);
    if (rc == 1) return;
    const int error = SSL_get_error(ssl, rc);
    if (!mustWait(error)) break;
    if (!awaitReady(fd, awaitedEvents(error), readTimeout, deadline))
      throw std::runtime_error("TLS handshake with " + host + " timed out");
  }
  // A rejected certificate has its own reason, which says more than the general handshake error,
  // so it is looked at first.
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK)
    throw std::runtime_error("TLS certificate verification failed for " + host + ": " +
                             X509_verify_cert_error_string(verify));
  throw std::runtime_error("TLS handshake with " + host + " failed: " + openSslErrors());
}

}  // namespace

// Sets up the context, the trusted certificates and the expected peer before connecting, so that a
// fault there costs no connection. Returns after a completed handshake; on a throw the local
// owners free what was made.
std::unique_ptr<SslConn> openSslConn(const Text& host, int port, std::chrono::milliseconds connectTimeout,
                                     std::chrono::milliseconds readTimeout) {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw std::runtime_error("TLS: cannot create a context: " + openSslErrors());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // This list governs TLS 1.2; OpenSSL keeps the TLS 1.3 suites in a separate setting, left at its
  // default.
  if (SSL_CTX_set_cipher_list(ctx.get(), kTls12Ciphers) != 1)
    throw std::runtime_error("TLS: cipher list refused: " + openSslErrors());
  // Makes the handshake fail when the certificate does not verify.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1)
    throw std::runtime_error("TLS: cannot load the trusted certificates: " + openSslErrors());

  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) throw std::runtime_error("TLS: cannot create a session: " + openSslErrors());
  in_addr literal{};
  // An address is compared with the certificate's IP entries. It gets no server name extension,
  // which carries host names only.
  if (isDottedIpv4(host, &literal)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) != 1)
      throw std::runtime_error("TLS: cannot set the expected address " + host);
  } else {
    // The first call sets the name the certificate must match, the second the name sent to the
    // server so it can choose its certificate. Both are needed.
    if (SSL_set1_host(ssl.get(), host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1)
      throw std::runtime_error("TLS: cannot set the expected host name " + host);
  }

  Socket socket = connectTcp(host, port, connectTimeout);
  // A socket timeout would bound each receive, not a record or the
  // handshake: the session's operations wait in poll instead.
  setBlocking(socket.fd(), false);
  if (SSL_set_fd(ssl.get(), socket.fd()) != 1) throw std::runtime_error("TLS: " + openSslErrors());
  handshake(ssl.get(), socket.fd(), host, readTimeout);
  // From here on the SslConn owns the session as well as the socket.
  auto conn = std::unique_ptr<SslConn>(new SslConn(std::move(socket), ssl.release(), readTimeout));
  conn->setHeadTimeout(readTimeout);
  return conn;
}

// ---- Settings ---------------------------------------------------------------------------

namespace {

// The variable `name` as a whole number in min..max, `fallback` when unset.
std::optional<long long> wholeNumberSetting(const Text& name, long long min, long long max, const char* unit) {
  auto value = lookupEnv(name);
  // Unset is the one case that leaves the choice to the caller's fallback; a variable that is set
  // but empty is an error.
  if (!value) return std::nullopt;
  long long n = -1;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  // The whole text must be a number in range: "12x", " 5" and "-1" with a minimum of 0 are refused
  // instead of being read in part.
  if (value->empty() || ec != std::errc() || end != value->data() + value->size() || n < min || n > max)
    throw InternalError(Text("Invalid number of ") + unit + " in " + name + ": " + *value);
  return n;
}

}  // namespace

std::chrono::milliseconds secondsSetting(const Text& name, std::chrono::seconds fallback) {
  // Accepts 0 up to 365 days. A value of "90" comes back as 90000 ms.
  auto seconds = wholeNumberSetting(name, 0, 365LL * 24 * 3600, "seconds");
  return seconds ? std::chrono::seconds(*seconds) : std::chrono::milliseconds(fallback);
}

std::uint64_t bytesSetting(const Text& name, std::uint64_t fallback) {
  // The upper limit is that of the signed type used for parsing, so the conversion to unsigned
  // keeps the value.
  auto bytes = wholeNumberSetting(name, 0, std::numeric_limits<long long>::max(), "bytes");
  return bytes ? static_cast<std::uint64_t>(*bytes) : fallback;
}

}  // namespace quorvane
