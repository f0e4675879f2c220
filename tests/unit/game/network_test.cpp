// One-shot requests against loopback servers run by the test: plain HTTP,
// the upstream proxy setting, redirects and cookies, and TLS with a test CA
// made at test time.
#include "vyr/network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "vyr/http.h"

namespace quorvane {
namespace {

// ---- a loopback server, plain or TLS ----

struct Received {
  Text requestLine;  // without CR LF
  // In the order of arrival and without CR LF, so that tests can compare whole lines.
  std::vector<Text> headerLines;
  Text body;
  int connection = 0;  // 1 for the first accepted connection
};

// The raw text goes out byte for byte, so the status line, the lengths and the blank line are up
// to whoever builds it. Without close the connection stays open and the server waits for another
// request on it.
struct Reply {
  Text raw;
  bool close = false;  // close the connection after the reply
};

// Each extra header must bring its own CR LF, because the blank line that ends the head follows
// directly. The body "got" gives Content-Length: 3.
Reply ok(const Text& body, const Text& extraHeaders = "") {
  return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body};
}

// The location is written unescaped, which lets a test send a URL that does not parse. The reason
// phrase stays "Found" for other codes too.
Reply redirect(const Text& location, const Text& extraHeaders = "", int code = 302) {
  return {"HTTP/1.1 " + std::to_string(code) + " Found\r\nLocation: " + location + "\r\n" + extraHeaders +
          "Content-Length: 0\r\n\r\n"};
}

// One thread accepts and starts a further thread for each connection, which reads requests,
// records them and answers with the handler. The handler runs on those threads, possibly several
// at once, so whatever it captures by reference must outlive the server and bear concurrent use.
class TestServer {
 public:
  using Handler = std::function<Reply(const Received&)>;

  // Listens on `address`:`port` (0: any free port); TLS when `tls` is given.
  explicit TestServer(Handler handler, const Text& address = "127.0.0.1", int port = 0, SSL_CTX* tls = nullptr)
      : handler_(std::move(handler)), tls_(tls), address_(address) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    // A failed bind or listen is not an error here: the descriptor becomes -1, no thread starts,
    // and listening() tells the caller. The port 443 search and the port 80 test depend on this.
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 64) != 0) {
      ::close(listenFd_);
      listenFd_ = -1;
      return;
    }
    // With port 0 the system picks the port at bind time, so the real number has to be read back
    // from the socket.
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the descriptor and port_ are set. The socket is already listening, so a
    // client may connect as soon as the constructor returns.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TestServer() {
    // The order matters. Shutting down the listener wakes the blocked accept, and joining the
    // acceptor first means that no connection or thread is added after this point.
    stopping_ = true;
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    std::vector<std::thread> threads;
    {
      // Shutting down the connections wakes threads blocked in a read. The threads are moved out
      // and joined after the lock is released, because serve takes the same mutex to record a
      // request and a join under the lock could wait forever.
      std::lock_guard lock(mutex_);
      for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  bool listening() const { return listenFd_ >= 0; }
  int port() const { return port_; }
  Text base() const { return "http://" + address_ + ":" + std::to_string(port_) + "/"; }
  // A copy taken under the lock, so a test can inspect it while connection threads go on adding
  // requests.
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Counts accepted connections, including those whose handshake fails or that send no request.
  int connections() const { return connections_; }
  Text tlsFailure() const {
    std::lock_guard lock(mutex_);
    return tlsFailure_;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      int number = ++connections_;
      // The descriptor and its thread are added under one lock, as the vectors are shared with the
      // destructor.
      std::lock_guard lock(mutex_);
      openFds_.push_back(fd);
      threads_.emplace_back([this, fd, number] { serve(fd, number); });
    }
  }

  // Serves one connection until the peer closes, a read fails or a reply asks for closing. Several
  // requests on the same connection are handled in turn.
  void serve(int fd, int number) {
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = ::SSL_new(tls_);
      ::SSL_set_fd(ssl, fd);
      // A client that rejects the certificate breaks off here, before any request is read, so
      // received() stays empty for that connection.
      if (::SSL_accept(ssl) != 1) {
        std::lock_guard lock(mutex_);
        tlsFailure_ = "handshake failed";
        ::ERR_clear_error();
        ::SSL_free(ssl);
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
    }
    // Both calls give the number of bytes read, and zero or less once the peer has closed or the
    // read failed, so the loops below need one check for plain and TLS connections.
    auto readSome = [&](char* buf, int n) -> int {
      return ssl ? ::SSL_read(ssl, buf, n) : static_cast<int>(::recv(fd, buf, static_cast<size_t>(n), 0));
    };
    auto writeAll = [&](const Text& text) {
      size_t done = 0;
      // One call may take just part of the text, so writing goes on from what is done. A failed
      // write gives up silently, because the client may have left on purpose.
      while (done < text.size()) {
        int n = ssl ? ::SSL_write(ssl, text.data() + done, static_cast<int>(text.size() - done))
                    : static_cast<int>(::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL));
        if (n <= 0) return;
        done += static_cast<size_t>(n);
      }
    };
    // Lives across requests: bytes that arrive behind one request's head are used for its body,
    // and any rest begins the next request.
    Text buffer;
    char chunk[4096];
    for (;;) {
      size_t end;
      while ((end = buffer.find("\r\n\r\n")) == Text::npos) {
        int n = readSome(chunk, sizeof chunk);
        if (n <= 0) return finish(fd, ssl);
        buffer.append(chunk, static_cast<size_t>(n));
      }
      Received r;
      r.connection = number;
      // Keeps the CR LF of the last header line, so that the loop below finds an end for each
      // line, while the erase also drops the blank line. For "GET / HTTP/1.1", "Host: x" and a
      // blank line, end is 23, the head has 25 characters and 27 leave the buffer.
      Text head = buffer.substr(0, end + 2);
      buffer.erase(0, end + 4);
      size_t lineEnd = head.find("\r\n");
      r.requestLine = head.substr(0, lineEnd);
      size_t contentLength = 0;
      for (size_t at = lineEnd + 2; at < head.size();) {
        size_t next = head.find("\r\n", at);
        Text line = head.substr(at, next - at);
        r.headerLines.push_back(line);
        // The match is case-sensitive and 15 is the length of the prefix; stoul skips the space
        // behind it. Without this header the length stays 0 and the body is empty.
        if (line.rfind("Content-Length:", 0) == 0) contentLength = std::stoul(line.substr(15));
        at = next + 2;
      }
      while (buffer.size() < contentLength) {
        int n = readSome(chunk, sizeof chunk);
        if (n <= 0) return finish(fd, ssl);
        buffer.append(chunk, static_cast<size_t>(n));
      }
      r.body = buffer.substr(0, contentLength);
      buffer.erase(0, contentLength);
      {
        // Recorded before the reply is made, so a client that has its answer will find its request
        // in received().
        std::lock_guard lock(mutex_);
        received_.push_back(r);
      }
      // Called without the mutex, so a handler that blocks does not hold up received() or other
      // connections.
      Reply reply = handler_(r);
      writeAll(reply.raw);
      if (reply.close) return finish(fd, ssl);
    }
  }

  void finish(int fd, SSL* ssl) {
    if (ssl) {
      ::SSL_shutdown(ssl);
      ::SSL_free(ssl);
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  Handler handler_;
  SSL_CTX* tls_;
  Text address_;
  int listenFd_ = -1;
  int port_ = 0;
  // Atomic because the acceptor thread reads it without taking the mutex.
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  // Guards openFds_, threads_, received_ and tlsFailure_; mutable so that the const getters can
  // lock it.
  mutable std::mutex mutex_;
  std::vector<int> openFds_;
  std::vector<std::thread> threads_;
  std::vector<Received> received_;
  Text tlsFailure_;
};

// Compares the whole line, so case and spacing must match exactly.
bool hasHeader(const Received& r, const Text& line) {
  return std::find(r.headerLines.begin(), r.headerLines.end(), line) != r.headerLines.end();
}

// Sets an environment variable for the scope of a test.
class ScopedEnv {
 public:
  // No value means that the variable is removed for the scope. The old value is copied at once,
  // since the pointer from getenv may not survive the setenv that follows.
  ScopedEnv(const char* name, const std::optional<Text>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // A variable that was not set before is removed again instead of being left empty. Nested scopes
  // undo themselves in reverse order, so an inner setting gives way to the outer one.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // The pointer is kept, not the text, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<Text> old_;
};

// Runs during static initialization, before the tests. SSL_write has no counterpart to
// MSG_NOSIGNAL, so without this a write to a connection the client has closed could end the whole
// test process.
const bool kIgnoreSigpipe = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

// ---- plain requests ----

OutgoingRequest getRequest(const Text& url) {
  return mkRequest("test-agent", std::nullopt, mkUri(url), std::nullopt, true);
}

class PlainRequest : public testing::Test {
 protected:
  // Set up before the test body, so a proxy in the developer's environment cannot divert the
  // requests. A test that wants a proxy sets the variable again in its own, inner scope.
  ScopedEnv noProxy_{"QUORVANE_USE_PROXY_SERVER", std::nullopt};
};

TEST_F(PlainRequest, GetAndPostCloseTheConnectionAndSendNoCookie) {
  // Echoes the form, so the answer alone shows which method ran and what arrived. The form a=1&b=2
  // has the 7 bytes expected as Content-Length below.
  TestServer server([](const Received& r) { return ok(r.body.empty() ? "got" : "posted " + r.body); });
  const Text url = server.base() + "page.php?x=1";
  EXPECT_EQ(httpGet("agent/2", mkUri(url)), "got");
  EXPECT_EQ(httpPost("agent/2", mkUri(url), {{"a", "1"}, {"b", "2"}}), "posted a=1&b=2");
  auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  // The request line carries the full URL even without a proxy, not just the path.
  EXPECT_EQ(received[0].requestLine, "GET " + url + " HTTP/1.1");
  EXPECT_EQ(received[1].requestLine, "POST " + url + " HTTP/1.1");
  for (const auto& r : received) {
    EXPECT_TRUE(hasHeader(r, "Connection: close"));
    EXPECT_TRUE(hasHeader(r, "User-Agent: agent/2"));
    for (const auto& line : r.headerLines) EXPECT_NE(line.rfind("Cookie:", 0), 0u) << line;
  }
  EXPECT_TRUE(hasHeader(received[1], "Content-Type: application/x-www-form-urlencoded"));
  EXPECT_TRUE(hasHeader(received[1], "Content-Length: 7"));
  EXPECT_EQ(server.connections(), 2) << "one connection per request";
}

TEST_F(PlainRequest, ThroughTheUpstreamProxy) {
  TestServer proxy([](const Received&) { return ok("via proxy"); });
  ScopedEnv viaProxy("QUORVANE_USE_PROXY_SERVER", "127.0.0.1:" + std::to_string(proxy.port()));
  for (const Text url : {"https://game.example/login.php?a=1", "http://game.example:8080/x"}) {
    EXPECT_EQ(httpGet("a", mkUri(url)), "via proxy") << url;
  }
  auto received = proxy.received();
  ASSERT_EQ(received.size(), 2u);
  // An https URL reaches the proxy as an ordinary GET with the full URL, not as a CONNECT tunnel.
  // This holds for httpGet; doHTTPSreq goes past the proxy.
  EXPECT_EQ(received[0].requestLine, "GET https://game.example/login.php?a=1 HTTP/1.1");
  EXPECT_EQ(received[1].requestLine, "GET http://game.example:8080/x HTTP/1.1");
  for (const auto& r : received) EXPECT_TRUE(hasHeader(r, "Connection: close"));
  EXPECT_TRUE(hasHeader(received[0], "Host: game.example"));
}

TEST_F(PlainRequest, UpstreamProxyWithoutPortUsesPort80) {
  // An address of its own keeps this apart from servers on 127.0.0.1. Binding port 80 usually
  // needs privileges, so the test is skipped where that fails.
  TestServer proxy([](const Received&) { return ok("port 80"); }, "127.0.0.3", 80);
  if (!proxy.listening()) GTEST_SKIP() << "port 80 cannot be bound on 127.0.0.3 here";
  ScopedEnv viaProxy("QUORVANE_USE_PROXY_SERVER", "127.0.0.3");
  EXPECT_EQ(httpGet("a", mkUri("http://game.example/x")), "port 80");
  ASSERT_EQ(proxy.received().size(), 1u);
}

TEST_F(PlainRequest, ReadFailuresAndSilentServers) {
  struct Case {
    const char* what;
    Text raw;
    Text failure;  // part of the error text
  };
  const std::vector<Case> cases = {
      {"junk content length", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\nx", "unrecognized content-length value"},
      {"unknown transfer encoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", "Unknown Transfer-Encoding"},
  };
  for (const auto& c : cases) {
    // Closing after the reply keeps a client from waiting for more bytes. The server ends with the
    // iteration, so the reference to c stays valid.
    TestServer server([&](const Received&) { return Reply{c.raw, true}; });
    // A failure is reported twice, in the exception text and on standard output, with slightly
    // different prefixes; both are checked.
    testing::internal::CaptureStdout();
    try {
      httpGet("a", mkUri(server.base()));
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const std::exception& e) {
      Text text = e.what();
      EXPECT_EQ(text.rfind("doHTTPreq [", 0), 0u) << c.what << ": " << text;
      EXPECT_NE(text.find(c.failure), Text::npos) << c.what << ": " << text;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("doHTTPreq: ", 0), 0u) << c.what;
  }

  ScopedEnv shortRead("QUORVANE_REQUEST_READ_TIMEOUT", "1");
  // Declared before the server, so it still exists while the handler's thread polls it.
  std::atomic<bool> release{false};
  TestServer silent([&](const Received&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Reply{"", true};
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_ANY_THROW(httpGet("a", mkUri(silent.base())));
  // Must be set before the server is destroyed, because its destructor joins the thread that is
  // still waiting in the handler.
  release = true;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "a silent server is given up on";

  // Laid over the "1" set above. The new value has to take effect in the same process, so the
  // setting cannot be read just once at the start.
  ScopedEnv badSetting("QUORVANE_REQUEST_READ_TIMEOUT", "soon");
  try {
    httpGet("a", mkUri(silent.base()));
    ADD_FAILURE() << "a bad setting is not ignored";
  } catch (const InternalError& e) {
    EXPECT_NE(Text(e.what()).find("QUORVANE_REQUEST_READ_TIMEOUT"), Text::npos);
  }
}

TEST_F(PlainRequest, ABodyBeyondTheLimitFails) {
  ScopedEnv limit("QUORVANE_MAX_RESPONSE_BODY", "10");
  // The body has 11 bytes, one more than the limit of 10.
  TestServer server([](const Received&) { return ok("0123456789a"); });
  try {
    httpGet("a", mkUri(server.base()));
    ADD_FAILURE() << "a body beyond the limit was read";
  } catch (const std::exception& e) {
    EXPECT_NE(Text(e.what()).find("HTTP response body larger than 10 bytes"), Text::npos) << e.what();
  }
}

// The request sends no "Expect", so a 417 is the final answer; written again,
// the request would meet the 417's body where the next status line belongs.
TEST_F(PlainRequest, A417IsTheAnswerWithItsBody) {
  TestServer server(
      [](const Received&) { return Reply{"HTTP/1.1 417 Expectation Failed\r\nContent-Length: 4\r\n\r\nnope"}; });
  // An error status comes back as a result here and does not throw.
  SendResult result = doHTTPreq(getRequest(server.base() + "x"));
  EXPECT_EQ(result.status, 417);
  EXPECT_EQ(result.body, "nope");
  EXPECT_EQ(server.received().size(), 1u) << "not sent again";
}

// ---- redirects and cookies ----

class Redirects : public testing::Test {
 protected:
  ScopedEnv noProxy_{"QUORVANE_USE_PROXY_SERVER", std::nullopt};
  // Gives the text behind the 8 characters of "Cookie: ", and "-" when there is no such header, so
  // that a missing cookie differs from an empty one.
  static Text cookieOf(const Received& r) {
    for (const auto& line : r.headerLines)
      if (line.rfind("Cookie: ", 0) == 0) return line.substr(8);
    return "-";
  }
};

TEST_F(Redirects, ChainOfHopsCarriesCookiesToTheGameHostOnly) {
  TestServer other([](const Received&) { return ok("elsewhere", "Set-Cookie: o=9\r\n"); });
  Text otherUrl = "http://localhost:" + std::to_string(other.port()) + "/there";
  TestServer game([&](const Received& r) {
    // A relative target, to be resolved against the game's address; the next hop gets an absolute
    // one.
    if (r.requestLine.find("/start") != Text::npos) return redirect("/second", "Set-Cookie: c1=v1; path=/\r\n");
    if (r.requestLine.find("/second") != Text::npos) return redirect(otherUrl, "Set-Cookie: c2=v2\r\n", 301);
    return ok("?");
  });
  testing::internal::CaptureStdout();
  PageWithHeaders page = fetchFollowingRedirects(mkUri("/start"), FormFields{{"f", "1"}},
                                                 FetchConnection{Text("c0=v0"), "ua", mkUri(game.base())}, false);
  Text console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(page.body, "elsewhere");
  EXPECT_EQ(page.uri.text(), otherUrl);
  // The cookies of the redirects come first, in hop order, and the final answer's headers follow.
  // "elsewhere" has 9 letters, and ok() writes the length before the extra headers, so o=9 comes
  // after it. The Location headers are left out.
  ASSERT_GE(page.headers.size(), 3u);
  EXPECT_EQ(page.headers[0], (Header{"Set-Cookie", "c1=v1; path=/"}));
  EXPECT_EQ(page.headers[1], (Header{"Set-Cookie", "c2=v2"}));
  EXPECT_EQ(page.headers[2], (Header{"Content-Length", "9"}));
  auto hops = game.received();
  ASSERT_EQ(hops.size(), 2u);
  EXPECT_EQ(hops[0].requestLine, "POST " + game.base() + "start HTTP/1.1");
  EXPECT_EQ(cookieOf(hops[0]), "c0=v0");
  EXPECT_EQ(hops[1].requestLine, "GET " + game.base() + "second HTTP/1.1") << "a redirect is a GET";
  // The cookie set by the first hop replaces the c0=v0 passed in; the two are not joined.
  EXPECT_EQ(cookieOf(hops[1]), "c1=v1");
  ASSERT_EQ(other.received().size(), 1u);
  EXPECT_EQ(cookieOf(other.received()[0]), "-") << "no cookie to another host";
  EXPECT_EQ(console, "set-cookie_single: c1\nset-cookie_single: c2\nset-cookie_single: o\n")
      << "cookie names only, never values";
}

TEST_F(Redirects, SameHostAbsoluteTargetGetsTheCookie) {
  // The handler refers to the server that is still being constructed. That works because base() is
  // called when a request arrives, and by then the port is known.
  TestServer game([&](const Received& r) {
    if (r.requestLine.find("/a ") != Text::npos) return redirect(game.base() + "b", "Set-Cookie: s=1\r\n");
    return ok("b");
  });
  testing::internal::CaptureStdout();
  // Starts without a cookie, so s=1 on the second request can only come from the redirect.
  fetchFollowingRedirects(mkUri("/a"), std::nullopt, FetchConnection{std::nullopt, "ua", mkUri(game.base())}, false);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(game.received().size(), 2u);
  EXPECT_EQ(cookieOf(game.received()[1]), "s=1");
}

TEST_F(Redirects, NoFollowUnparsableLocationsAndFailures) {
  TestServer game([](const Received& r) {
    if (r.requestLine.find("/noloc") != Text::npos) return Reply{"HTTP/1.1 301 Moved\r\nContent-Length: 0\r\n\r\n"};
    if (r.requestLine.find("/blank") != Text::npos) return redirect("/a b.php?q=x y");
    if (r.requestLine.find("/bad") != Text::npos) return redirect("/%zz%");
    if (r.requestLine.find("/loop") != Text::npos) return redirect("/loop");
    // Echoes the request line, so the body shows which URL the client really asked for.
    return ok(r.requestLine);
  });
  FetchConnection connection{std::nullopt, "ua", mkUri(game.base())};

  PageWithHeaders kept = fetchFollowingRedirects(mkUri("/blank"), std::nullopt, connection, true);
  EXPECT_EQ(findHeader(kept.headers, "Location"), "/a b.php?q=x y") << "noFollow returns the redirect itself";

  testing::internal::CaptureStdout();
  PageWithHeaders plussed = fetchFollowingRedirects(mkUri("/blank"), std::nullopt, connection, false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "parse failure, invalid URL received from server: \"/a b.php?q=x y\"\n");
  // The spaces become plus signs in the path as well as in the query, and the mended URL is then
  // followed.
  EXPECT_EQ(plussed.body, "GET " + game.base() + "a+b.php?q=x+y HTTP/1.1");

  try {
    fetchFollowingRedirects(mkUri("/noloc"), std::nullopt, connection, false);
    ADD_FAILURE() << "a redirect without Location";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Error parsing redirect: No location header");
  }

  // The server has already answered the earlier cases, so the loop is measured from here: the
  // first request plus 20 hops makes 21.
  size_t before = game.received().size();
  try {
    fetchFollowingRedirects(mkUri("/loop"), std::nullopt, connection, false);
    ADD_FAILURE() << "a redirect loop ends";
  } catch (const InternalError& e) {
    EXPECT_NE(e.message().find("Too many redirects"), Text::npos) << e.message();
  }
  EXPECT_EQ(game.received().size() - before, size_t(kMaxRedirectHops) + 1) << "the request and 20 hops";
}

// ---- TLS material made at test time ----

namespace fs = std::filesystem;

// Gives 0 when the shell command succeeded. Its output is dropped, so callers learn of a failure
// from the result alone.
int run(const Text& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A test CA, a second CA nobody trusts, and server certificates for the
// loopback address that the HTTPS tests listen on (port 443).
class TlsMaterial {
 public:
  // Made on first use and shared by the HTTPS tests, so the openssl commands run once per process.
  // The destructor removes the files at exit.
  static TlsMaterial& get() {
    static TlsMaterial material;
    return material;
  }
  bool usable() const { return problem_.empty(); }
  const Text& problem() const { return problem_; }
  const Text& address() const { return address_; }
  Text path(const Text& name) const { return (dir_ / name).string(); }

  // A server context with `cert`; `tls12Only` offers only TLS 1.2 with the
  // one suite `suite`.
  SSL_CTX* serverContext(const Text& cert, const char* suite = nullptr) const {
    // The caller owns the context. Both certificates come from the same signing request, so the
    // one server.key fits either.
    SSL_CTX* ctx = ::SSL_CTX_new(::TLS_server_method());
    ::SSL_CTX_use_certificate_chain_file(ctx, path(cert + ".pem").c_str());
    ::SSL_CTX_use_PrivateKey_file(ctx, path("server.key").c_str(), SSL_FILETYPE_PEM);
    // The version cap is needed because the cipher list does not govern TLS 1.3 suites; a 1.3
    // handshake would pass over the chosen suite.
    if (suite) {
      ::SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
      ::SSL_CTX_set_cipher_list(ctx, suite);
    }
    return ctx;
  }

 private:
  TlsMaterial() {
    // A loopback address whose port 443 is free here (several test runs may
    // be listening at once).
    for (int i = 0; i < 40 && address_.empty(); ++i) {
      Text candidate = "127.0." + std::to_string(100 + (::getpid() + i) % 150) + "." + std::to_string(2 + i);
      // Used just to see whether the bind works. It is destroyed at the end of the iteration,
      // which frees the port for the real servers.
      TestServer probe([](const Received&) { return Reply{}; }, candidate, 443);
      if (probe.listening()) address_ = candidate;
    }
    if (address_.empty()) {
      problem_ = "port 443 cannot be bound on a loopback address here (needs root or CAP_NET_BIND_SERVICE)";
      // Leaves dir_ empty, which tells the destructor that there is nothing to remove.
      return;
    }
    dir_ = fs::temp_directory_path() / ("quorvane-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const Text d = dir_.string() + "/";
    // The temporary stream closes at the end of the statement, so the file is complete before
    // openssl reads it. The tests connect by address, so the certificate has to name an IP.
    std::ofstream(d + "good.ext") << "subjectAltName=IP:" << address_ << "\nbasicConstraints=CA:FALSE\n";
    std::ofstream(d + "wrongname.ext") << "subjectAltName=DNS:other.test,IP:10.9.8.7\nbasicConstraints=CA:FALSE\n";
    const Text ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    // The chain stops at the first command that fails. The server key is RSA, unlike the CA keys,
    // because the older suites tested below need an RSA certificate.
    bool ok =
        run("openssl req -x509" + ec + "-keyout " + d + "ca.key -out " + d + "ca.pem -days 2 -subj /CN=TestCA") == 0 &&
        run("openssl req -x509" + ec + "-keyout " + d + "other.key -out " + d +
            "other.pem -days 2 -subj /CN=OtherCA") == 0 &&
        run("openssl req -newkey rsa:2048 -nodes -keyout " + d + "server.key -out " + d +
            "server.csr -subj /CN=server") == 0;
    // Same request and same CA for both, so "wrongname" can be refused for its names alone.
    for (const Text name : {"good", "wrongname"})
      ok = ok && run("openssl x509 -req -in " + d + "server.csr -CA " + d + "ca.pem -CAkey " + d +
                     "ca.key -CAcreateserial -out " + d + name + ".pem -days 2 -extfile " + d + name + ".ext") == 0;
    if (!ok) problem_ = "the openssl command could not make the test certificates";
  }
  ~TlsMaterial() {
    // The overload with an error code does not throw on a failed removal, which matters in a
    // destructor.
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  Text address_;
  Text problem_;
  fs::path dir_;
};

class HttpsRequest : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests can rely on the certificates
    // being there.
    if (!TlsMaterial::get().usable()) GTEST_SKIP() << TlsMaterial::get().problem();
  }
  TlsMaterial& tls() { return TlsMaterial::get(); }
  Text url(const Text& path, const Text& port = "") { return "https://" + tls().address() + port + path; }
  // Points OpenSSL's default trust to the test CA. As a member it is initialized before SetUp, so
  // the material is already made by then.
  ScopedEnv trustTestCa_{"SSL_CERT_FILE", TlsMaterial::get().path("ca.pem")};
  ScopedEnv noProxy_{"QUORVANE_USE_PROXY_SERVER", std::nullopt};
};

// Declared before the server in each test and therefore destroyed after it, so the context is not
// freed while connection threads may still use it.
struct CtxOwner {
  explicit CtxOwner(SSL_CTX* c) : ctx(c) {}
  ~CtxOwner() { ::SSL_CTX_free(ctx); }
  SSL_CTX* ctx;
};

TEST_F(HttpsRequest, ConnectsToPort443AndVerifiesTheServer) {
  CtxOwner ctx(tls().serverContext("good"));
  TestServer server([](const Received&) { return ok("secure page", "Set-Cookie: a=1\r\n"); }, tls().address(), 443,
                    ctx.ctx);
  ASSERT_TRUE(server.listening());
  // The URI names port 8443 but the server listens on 443, so an answer proves that the connection
  // ignores that port. The result keeps the URI as it was given.
  SendResult result = doHTTPSreq(getRequest(url("/login.php?x=1", ":8443")));
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "secure page");
  EXPECT_EQ(result.uri.text(), url("/login.php?x=1", ":8443"));
  ASSERT_EQ(server.received().size(), 1u) << "port 8443 in the URI, still port 443";
}

TEST_F(HttpsRequest, OlderServerWithOnlyTheRsaSuites) {
  // Both suites use RSA key exchange without forward secrecy, so a client must still offer them to
  // reach such a server.
  for (const char* suite : {"AES256-SHA256", "AES256-SHA"}) {
    CtxOwner ctx(tls().serverContext("good", suite));
    TestServer server([](const Received&) { return ok("old"); }, tls().address(), 443, ctx.ctx);
    ASSERT_TRUE(server.listening());
    EXPECT_EQ(doHTTPSreq(getRequest(url("/"))).body, "old") << suite;
  }
}

TEST_F(HttpsRequest, RefusesAWrongNameOrAnUnknownCa) {
  struct Case {
    const char* what;
    Text cert;
    Text trusted;
  };
  // One fault per case: first a trusted CA with the wrong names, then the right name from a CA
  // that is not trusted.
  for (const Case& c : {Case{"wrong host name", "wrongname", "ca.pem"}, Case{"unknown CA", "good", "other.pem"}}) {
    // Overrides the fixture's CA file for one iteration and then puts it back.
    ScopedEnv trust("SSL_CERT_FILE", tls().path(c.trusted));
    CtxOwner ctx(tls().serverContext(c.cert));
    TestServer server([](const Received&) { return ok("must not be read"); }, tls().address(), 443, ctx.ctx);
    ASSERT_TRUE(server.listening());
    testing::internal::CaptureStdout();
    try {
      doHTTPSreq(getRequest(url("/login.php")));
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const std::exception& e) {
      EXPECT_NE(Text(e.what()).find("certificate verif"), Text::npos) << c.what << ": " << e.what();
    }
    testing::internal::GetCapturedStdout();
    // The check has to come before the request is written, since a login form carries a password.
    EXPECT_TRUE(server.received().empty()) << c.what << ": nothing is sent to an unverified server";
  }
}

TEST_F(HttpsRequest, IgnoresTheUpstreamProxy) {
  TestServer proxy([](const Received&) { return ok("from proxy"); });
  ScopedEnv viaProxy("QUORVANE_USE_PROXY_SERVER", "127.0.0.1:" + std::to_string(proxy.port()));
  CtxOwner ctx(tls().serverContext("good"));
  TestServer server([](const Received&) { return ok("direct"); }, tls().address(), 443, ctx.ctx);
  EXPECT_EQ(doHTTPSreq(getRequest(url("/login.php"))).body, "direct");
  EXPECT_TRUE(proxy.received().empty());
}

TEST_F(HttpsRequest, HttpsPostSendsTheFormAndKeepsOnlySetCookie) {
  CtxOwner ctx(tls().serverContext("good"));
  TestServer server(
      [](const Received&) {
        return redirect("/game.php", "Set-Cookie: PHPSESSID=abc; path=/\r\nX-Other: 1\r\nSet-Cookie: b=2\r\n");
      },
      tls().address(), 443, ctx.ctx);
  ConnectionType connection{Text("old=1"), "agent/1", mkUri(url("/")), nullptr};
  // The path is resolved against the connection's URI. The redirect is returned as the answer, and
  // of its headers just the two Set-Cookie lines are kept, in order.
  PageWithHeaders page = httpsPost(mkUri("/login.php"), FormFields{{"name", "Bob"}, {"password", "p w"}}, connection);
  EXPECT_EQ(page.uri.text(), url("/login.php"));
  EXPECT_EQ(page.headers, (Headers{{"Set-Cookie", "PHPSESSID=abc; path=/"}, {"Set-Cookie", "b=2"}}));
  auto received = server.received();
  ASSERT_EQ(received.size(), 1u) << "no redirect followed";
  EXPECT_EQ(received[0].body, "name=Bob&password=p+w");
  EXPECT_TRUE(hasHeader(received[0], "Cookie: old=1"));
  EXPECT_TRUE(hasHeader(received[0], "User-Agent: agent/1"));
}

TEST_F(HttpsRequest, HttpsLoginReturnsTheFirstResponseWithItsCookiesOnly) {
  CtxOwner ctx(tls().serverContext("good"));
  TestServer server(
      [](const Received&) {
        Reply r = redirect("/main.php", "Set-Cookie: PHPSESSID=secretvalue; path=/\r\nSet-Cookie: appserver=w1\r\n");
        // redirect() ends its text with an empty body, so the tail is swapped for one of 5 bytes.
        // The test can then see that the body of the first response is returned.
        r.raw.replace(r.raw.find("Content-Length: 0\r\n\r\n"), Text::npos, "Content-Length: 5\r\n\r\nmoved");
        return r;
      },
      tls().address(), 443, ctx.ctx);
  LoginConnection connection{RefType{}, "agent/5", mkUri(url("/"))};
  testing::internal::CaptureStdout();
  PageWithHeaders page = postHttpsLogin(mkUri("/login.php"), {{"loginname", "Bob"}, {"password", "pw"}}, connection);
  Text console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(page.body, "moved");
  EXPECT_EQ(page.uri.text(), url("/login.php"));
  EXPECT_EQ(page.headers, (Headers{{"Set-Cookie", "PHPSESSID=secretvalue; path=/"}, {"Set-Cookie", "appserver=w1"}}))
      << "no Location, no redirect followed";
  // The console shows the cookie names as a JSON array, without values, so the session id stays
  // out of the output.
  EXPECT_EQ(console, "posting https login!\nresponse: " + url("/login.php") +
                         " | [\"PHPSESSID\",\"appserver\"]\nresponse: moved\n");
  auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].body, "loginname=Bob&password=pw");
  for (const auto& line : received[0].headerLines) EXPECT_NE(line.rfind("Cookie:", 0), 0u) << line;
}

}  // namespace
}  // namespace quorvane
