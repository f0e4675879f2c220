#pragma once
// A TCP test server on 127.0.0.1 with a port of its own. Each accepted
// connection runs the handler on a thread of its own with a TestConn over the
// socket; the server closes the socket after the handler returns. Destroying
// the server stops accepting, shuts down open connections (blocked reads in
// handlers end) and joins every thread. Reads give up after a timeout, so a
// test never hangs on a missing peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// One request as a test server sees it.
struct TestRequest {
  std::string head;  // request line and headers, up to and including the empty line
  std::string method;
  std::string target;
  std::string body;  // per Content-Length

  // The value of the first header `name` (exact spelling), or "".
  std::string header(const std::string& name) const {
    std::string key = "\r\n" + name + ": ";
    auto p = head.find(key);
    if (p == std::string::npos) return "";
    p += key.size();
    return head.substr(p, head.find("\r\n", p) - p);
  }
};

// The server's side of one connection: buffered, timed reads; sends.
class TestConn {
 public:
  explicit TestConn(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : fd_(fd), timeout_(timeout) {}
  int fd() const { return fd_; }

  // Bytes up to and including `delimiter`; nullopt at the end of the stream or on timeout.
  std::optional<std::string> readUntil(const std::string& delimiter) {
    for (;;) {
      auto p = buffer_.find(delimiter);
      if (p != std::string::npos) {
        std::string out = buffer_.substr(0, p + delimiter.size());
        buffer_.erase(0, p + delimiter.size());
        return out;
      }
      if (!fill()) return std::nullopt;
    }
  }

  // Exactly n bytes; nullopt when the stream ends first or on timeout.
  std::optional<std::string> readN(std::size_t n) {
    while (buffer_.size() < n)
      if (!fill()) return std::nullopt;
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

  // The next request with its Content-Length body.
  std::optional<TestRequest> readRequest() {
    auto head = readUntil("\r\n\r\n");
    if (!head) return std::nullopt;
    TestRequest r;
    r.head = *head;
    auto sp1 = head->find(' ');
    auto sp2 = head->find(' ', sp1 + 1);
    r.method = head->substr(0, sp1);
    r.target = head->substr(sp1 + 1, sp2 - sp1 - 1);
    std::string length = r.header("Content-Length");
    if (!length.empty()) {
      auto body = readN(std::stoul(length));
      if (!body) return std::nullopt;
      r.body = *body;
    }
    return r;
  }

  // Whether the peer has ended the stream (seen by a read).
  bool ended() const { return eof_; }

  // Whether the peer ends the stream within the timeout (buffered bytes are dropped).
  bool seesEndOfStream() {
    buffer_.clear();
    while (fill()) buffer_.clear();
    return eof_;
  }

  void send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // the peer is gone; the test's assertions tell
      sent += static_cast<std::size_t>(n);
    }
  }

  // Makes the close send a reset (RST) instead of an orderly end.
  void resetOnClose() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }

 private:
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
  bool eof_ = false;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(TestConn&)>;

  // Binds 127.0.0.1 on a free port; listens at once unless `listenNow` is
  // false (connections are refused until startListening).
  explicit LoopbackServer(Handler handler, bool listenNow = true) : handler_(std::move(handler)) {
    bindSocket(0);
    if (listenNow) startListening();
  }

  ~LoopbackServer() {
    {
      std::lock_guard lock(listenMutex_);
      stopAccepting();
    }
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : handlers_) t.join();
    if (listenFd_ >= 0) ::close(listenFd_);
  }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/"
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Connections accepted so far.
  int accepted() const { return accepted_; }

  // Starts (or restarts, on the same port) listening and accepting. Any
  // thread may call it, a handler too.
  void startListening() {
    std::lock_guard lock(listenMutex_);
    if (listenFd_ < 0) bindSocket(port_);
    if (::listen(listenFd_, 64) != 0) throw std::runtime_error("listen failed");
    stopping_ = false;
    acceptThread_ = std::thread([this, fd = listenFd_] { acceptLoop(fd); });
  }

  // Stops accepting and closes the listening socket: new connections are
  // refused; accepted ones go on.
  void stopListening() {
    std::lock_guard lock(listenMutex_);
    stopAccepting();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
  }

 private:
  void bindSocket(int port) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed");
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }

  void stopAccepting() {
    stopping_ = true;
    if (acceptThread_.joinable()) acceptThread_.join();
  }

  void acceptLoop(int listenFd) {
    while (!stopping_) {
      pollfd p{listenFd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      handlers_.emplace_back([this, fd] {
        TestConn conn(fd);
        handler_(conn);
        {
          std::lock_guard lock(mutex_);
          std::erase(open_, fd);
        }
        ::close(fd);
      });
    }
  }

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex listenMutex_;  // listenFd_ and acceptThread_
  std::thread acceptThread_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> handlers_;
};

}  // namespace testsupport
