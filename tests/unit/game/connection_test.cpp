#include "vyr/connection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "support/loopback_server.h"
#include "support/test_tls.h"
#include "vyr/http_lowlevel.h"
#include "vyr/util_types.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackServer;
using testsupport::TestConn;

// Our stream on one end of a connected socket pair, the raw peer on the other.
struct StreamPair {
  StreamPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    stream = std::make_unique<SocketStream>(Socket(fds[0]));
    peer = Socket(fds[1]);
  }
  // The check needs one send call to take the entire string. A string larger than the socket
  // buffers can hold may wait here for a reader, so tests that send more than that do it from a
  // second thread.
  void peerSend(const std::string& s) { ASSERT_EQ(::send(peer.fd(), s.data(), s.size(), 0), (ssize_t)s.size()); }
  // What the peer can read within `wait` ("" when nothing arrives).
  std::string peerReceive(std::chrono::milliseconds wait = 200ms) {
    std::string out;
    pollfd p{peer.fd(), POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      char buf[65536];
      ssize_t n = ::recv(peer.fd(), buf, sizeof buf, 0);
      // End of stream also makes poll report the socket as ready; recv then returns 0, and leaving
      // here keeps the loop from spinning.
      if (n <= 0) break;
      out.append(buf, n);
      // The full wait applies to the first bytes only. After each piece a pause of 20 ms counts as
      // the end, so pieces that follow closely are joined without sitting out the whole wait
      // again.
      wait = 20ms;
    }
    return out;
  }
  std::unique_ptr<SocketStream> stream;
  Socket peer;
};

TEST(SocketStream, ReadsLinesWithTheirLineBreak) {
  StreamPair s;
  s.peerSend("abc\r\n\r\nlast\nno end");
  EXPECT_EQ(s.stream->readLine(), "abc\r\n");
  EXPECT_EQ(s.stream->readLine(), "\r\n");
  EXPECT_EQ(s.stream->readLine(), "last\n");
  s.peer.close();
  // The unfinished "no end" is not handed out as a short line: once the peer has closed, a line
  // without a line feed is an end of stream.
  EXPECT_THROW(s.stream->readLine(), EndOfStream);
}

TEST(SocketStream, ReadBytesCollectsPiecesAndStopsAtTheEnd) {
  StreamPair s;
  std::thread sender([&] {
    s.peerSend("12345");
    std::this_thread::sleep_for(20ms);
    // The first read has to join two arrivals, 5 bytes and then 5 of these 9. The other 4 serve
    // the next call, which returns short because the peer has closed; a further call gives an
    // empty string, not an exception.
    s.peerSend("67890tail");
    s.peer.close();
  });
  EXPECT_EQ(s.stream->readBytes(10), "1234567890");
  EXPECT_EQ(s.stream->readBytes(1000), "tail");
  EXPECT_EQ(s.stream->readBytes(5), "");
  sender.join();
}

TEST(SocketStream, AnUntrustedLengthAllocatesOnlyWhatArrives) {
  StreamPair s;
  s.peerSend("abc");
  s.peer.close();
  // A buffer of 2^60 bytes cannot be reserved up front, so this passes only if the result grows
  // with the 3 bytes that arrive.
  EXPECT_EQ(s.stream->readBytes(std::size_t(1) << 60), "abc");
}

TEST(SocketStream, ContentsAreTheRestOfTheStream) {
  StreamPair s;
  s.peerSend("head\nrest of it");
  s.peer.close();
  EXPECT_EQ(s.stream->readLine(), "head\n");
  EXPECT_EQ(s.stream->connGetContents(), "rest of it");
}

TEST(SocketStream, OverlongLineIsRefused) {
  StreamPair s;
  // No line feed is sent, so the refusal has to come from counting the bytes seen so far. Sending
  // and reading need separate threads because a send of this size may block until readLine drains
  // part of it.
  std::thread sender([&] { s.peerSend(std::string(kMaxLineBytes + 70000, 'x')); });
  EXPECT_THROW(s.stream->readLine(), std::runtime_error);
  sender.join();
}

TEST(SocketStream, OverlongLineIsRefusedAlsoWhenItArrivesWhole) {
  // The whole line is in the buffer after one read: the bound still holds.
  StreamPair s;
  s.peerSend(std::string(kMaxLineBytes + 10, 'x') + "\n");
  s.peer.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_THROW(s.stream->readLine(), std::runtime_error);
  StreamPair t;
  // The accepted side of the boundary: kMaxLineBytes characters pass, and the line feed may come
  // on top, which gives a result of kMaxLineBytes + 1.
  t.peerSend(std::string(kMaxLineBytes, 'y') + "\n");
  t.peer.close();
  EXPECT_EQ(t.stream->readLine().size(), kMaxLineBytes + 1);
}

TEST(SocketStream, WritesWaitForFlush) {
  StreamPair s;
  s.stream->write("GET / ");
  s.stream->write("HTTP/1.1\r\n");
  EXPECT_EQ(s.peerReceive(50ms), "");
  s.stream->flush();
  EXPECT_EQ(s.peerReceive(), "GET / HTTP/1.1\r\n");
}

// A send that timed out leaves the peer with part of a message; anything
// written later would be glued onto that part, or send its rest after all.
TEST(SocketStream, AFailedSendTakesNoFurtherWrites) {
  StreamPair s;
  s.stream->setWriteTimeout(100ms);
  const std::string big(8 << 20, 'a');  // far more than the socket buffers hold
  s.stream->write(big);
  EXPECT_THROW(s.stream->flush(), std::runtime_error);
  const std::size_t arrived = s.peerReceive().size();  // the peer reads again
  EXPECT_LT(arrived, big.size());
  EXPECT_THROW(s.stream->write("NEXT"), std::runtime_error);
  EXPECT_THROW(s.stream->flush(), std::runtime_error);
  EXPECT_EQ(s.peerReceive().size(), 0u);
}

TEST(SocketStream, SilentPeerTimesOut) {
  StreamPair s;
  s.stream->setReadTimeout(50ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(s.stream->readLine(), ReadTimeout);
  // The 50 ms timeout gets a wide margin for a loaded machine; 2 s still tells it from a much
  // longer wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(SocketStreamConcurrency, ReadingAndWritingRunIndependently) {
  StreamPair s;
  // The peer echoes what it gets; our writer and our reader are different threads.
  std::thread echo([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(s.peer.fd(), buf, sizeof buf, 0)) > 0) ::send(s.peer.fd(), buf, n, 0);
  });
  constexpr int kLines = 500;
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) {
      s.stream->write("line " + std::to_string(i) + "\n");
      s.stream->flush();
    }
  });
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(s.stream->readLine(), "line " + std::to_string(i) + "\n");
  writer.join();
  // Ends the echo thread's recv loop, which would otherwise keep waiting for input and block the
  // join below.
  s.stream->shutdown();
  echo.join();
}

TEST(SocketStreamConcurrency, ShutdownEndsABlockedRead) {
  StreamPair s;
  std::thread reader([&] { EXPECT_THROW(s.stream->readLine(), EndOfStream); });
  // Gives the reader time to block inside readLine, so that shutdown has to wake a waiting read
  // and does not merely precede it.
  std::this_thread::sleep_for(30ms);
  s.stream->shutdown();
  reader.join();
}

TEST(TcpSocket, HasKeepAlive) {
  Socket s = newTcpSocket();
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(s.fd(), SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
  EXPECT_EQ(on, 1);
}

TEST(TcpEndpoint, TakesHostAndPortWhateverTheScheme) {
  struct Case {
    const char* text;
    const char* host;
    int port;
  } cases[] = {
      {"http://192.0.2.7:8080/", "192.0.2.7", 8080},
      {"https://game.test/", "game.test", 80},
      {"proxy://upstream.test/", "upstream.test", 80},
      {"proxy://upstream.test:3128/", "upstream.test", 3128},
      {"http://h", "h", 80},
  };
  for (const auto& c : cases) {
    TcpEndpoint e = tcpEndpoint(c.text);
    EXPECT_EQ(e.host, c.host) << c.text;
    EXPECT_EQ(e.port, c.port) << c.text;
  }
  for (const char* bad : {"/relative/path", "no scheme", "http://h:99999/", "http://h:x/", "file:///tmp/x"})
    EXPECT_THROW(tcpEndpoint(bad), InternalError) << bad;
}

TEST(OpenTcpConnection, ConnectsToADottedAddressAndPort) {
  LoopbackServer server([](TestConn& c) {
    if (auto line = c.readUntil("\n")) c.send("echo " + *line);
  });
  auto stream = openTCPConnection("http://127.0.0.1:" + std::to_string(server.port()) + "/ignored/path");
  stream->write("ping\r\n");
  stream->flush();
  EXPECT_EQ(stream->readLine(), "echo ping\r\n");
}

// A request pipelined behind another must not wait for the server's delayed
// acknowledgement of the first.
TEST(OpenTcpConnection, SendsSmallWritesWithoutDelay) {
  LoopbackServer server([](TestConn&) {});
  Socket s = connectTcp("127.0.0.1", server.port());
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_EQ(on, 1);
}

TEST(OpenTcpConnection, RefusedConnectionFailsNamingTheTarget) {
  LoopbackServer notListening([](TestConn&) {}, false);
  const std::string target = "127.0.0.1:" + std::to_string(notListening.port());
  try {
    openTCPConnection("http://" + target + "/");
    FAIL() << "connected to a port nobody listens on";
  } catch (const std::system_error& e) {
    // system_error adds the system's own error text to the message, so the test searches for the
    // part that names the target.
    EXPECT_NE(std::string(e.what()).find("openTCPConnection: connect to " + target), std::string::npos) << e.what();
  }
}

// The whole reply arrives and the connection ends, also when the browser sent
// more than was read.
TEST(CloseStream, ReplyArrivesWhenInputWasLeftUnread) {
  LoopbackServer server([](TestConn& c) {
    SocketStream stream(Socket(::dup(c.fd())));
    auto request = receiveHTTP(stream);  // reads the head only; the junk stays unread
    sendResponse(stream, HttpResponse{200, "OK", {{"Content-Length", "5"}}, "hello"});
    closeStream(stream);
  });
  auto client = openTCPConnection(server.url());
  // Closing a TCP socket that still has unread input can send a reset, and a reset can destroy a
  // reply the client has not read yet. These 256 KiB after the request head create that situation
  // for closeStream.
  client->write("GET / HTTP/1.1\r\n\r\n" + std::string(256 * 1024, 'j'));
  client->flush();
  client->shutdownWrite();
  EXPECT_EQ(client->connGetContents(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
}

// ---- TLS ------------------------------------------------------------------------------

class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new testsupport::TestCa("DNS:localhost,IP:127.0.0.1");
    other_ = new testsupport::TestCa("DNS:other.test");
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete other_;
  }
  void SetUp() override { trust(*ca_); }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
  // The final 1 overwrites an existing value, which lets a test replace the authority that SetUp
  // chose.
  static void trust(const testsupport::TestCa& ca) { ::setenv("SSL_CERT_FILE", ca.caFile().c_str(), 1); }

  // A TLS server with `ca`'s certificate; `session` runs on each accepted, handshaken session.
  static std::unique_ptr<LoopbackServer> server(const testsupport::TestCa& ca, std::function<void(SSL*)> session,
                                                const std::string& tls12Ciphers = "") {
    // Shared ownership makes the lambda below copyable and keeps the context alive for as long as
    // the server holds its callback.
    auto ctx = std::shared_ptr<SSL_CTX>(ca.serverContext(tls12Ciphers).release(), SSL_CTX_free);
    return std::make_unique<LoopbackServer>([ctx, session](TestConn& c) {
      if (auto ssl = testsupport::acceptTls(ctx.get(), c.fd())) session(ssl.get());
    });
  }

  static testsupport::TestCa* ca_;
  static testsupport::TestCa* other_;
};
testsupport::TestCa* Tls::ca_ = nullptr;
testsupport::TestCa* Tls::other_ = nullptr;

TEST_F(Tls, LinesBytesAndLeftoverAcrossBlocks) {
  auto srv = server(*ca_, [](SSL* ssl) {
    testsupport::tlsWrite(ssl, "abc\r\n\r\n");
    testsupport::tlsWrite(ssl, "0123");
    std::this_thread::sleep_for(20ms);
    testsupport::tlsWrite(ssl, "456789abcdefghijklmn");  // 20 bytes
    testsupport::tlsReadSome(ssl);                       // wait for the client
    testsupport::tlsWrite(ssl, "end\n");
    SSL_shutdown(ssl);
  });
  auto conn = openSslConn("127.0.0.1", srv->port());
  EXPECT_EQ(conn->readLine(), "abc\r\n");
  EXPECT_EQ(conn->readLine(), "\r\n");
  // These ten bytes span two writes: "0123" from one and "456789" from the next.
  EXPECT_EQ(conn->readBytes(10), "0123456789");
  // The 14 bytes kept from the second block are there without more network data.
  EXPECT_EQ(conn->readBytes(14), "abcdefghijklmn");
  // Releases the server from tlsReadSome. Until then it sends nothing more, so the 14 bytes above
  // can only have come from what had already been sent.
  conn->write("go");
  conn->flush();
  EXPECT_EQ(conn->readLine(), "end\n");
  EXPECT_EQ(conn->readBytes(10), "");  // the close notification ends the stream
}

TEST_F(Tls, WritesAreSentInOnePieceOnFlushOnly) {
  std::string firstRead;
  {
    // The server's first read returns the first record that arrives: all three
    // writes, or only the first if a write had sent anything by itself.
    auto srv = server(*ca_, [&](SSL* ssl) {
      firstRead = testsupport::tlsReadSome(ssl);
      testsupport::tlsWrite(ssl, "ok\n");
    });
    auto conn = openSslConn("127.0.0.1", srv->port());
    conn->write("one,");
    // The pauses give a record that was sent too early time to reach the server, where it would
    // end up in firstRead by itself.
    std::this_thread::sleep_for(30ms);
    conn->write("two,");
    conn->write("three");
    std::this_thread::sleep_for(30ms);
    conn->flush();
    EXPECT_EQ(conn->readLine(), "ok\n");
  }
  EXPECT_EQ(firstRead, "one,two,three");
}

// The TLS records that carry `bytes`, for sending by hand: the session's
// writes go to memory from now on.
std::string sealedRecords(SSL* ssl, const std::string& bytes) {
  BIO* memory = BIO_new(BIO_s_mem());
  SSL_set0_wbio(ssl, memory);  // the session owns it now
  testsupport::tlsWrite(ssl, bytes);
  char* data = nullptr;
  long n = BIO_get_mem_data(memory, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Sends `bytes` one at a time, `gap` before each; stops when the peer leaves.
void trickle(int fd, const std::string& bytes, std::chrono::milliseconds gap) {
  for (char c : bytes) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(gap.count())) != 0) return;  // the client closed
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
  }
}

// The server's part of the handshake, a byte at a time: each byte comes in
// time for the read timeout, the handshake as a whole must not outlast it.
TEST_F(Tls, AHandshakeTrickledAByteAtATimeFailsAtTheReadTimeout) {
  LoopbackServer srv([](TestConn& c) {
    auto header = c.readN(5);  // the client's hello
    if (!header || !c.readN(static_cast<unsigned char>((*header)[3]) * 256u + static_cast<unsigned char>((*header)[4])))
      return;
    // A record that announces 16 KiB; some 3 s of it is sent.
    trickle(c.fd(), std::string("\x16\x03\x03\x40\x00", 5) + std::string(100, 'x'), 30ms);
  });
  const auto start = std::chrono::steady_clock::now();
  try {
    openSslConn("127.0.0.1", srv.port(), 10s, 300ms);
    ADD_FAILURE() << "the handshake succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);
}

TEST_F(Tls, AHeadInOneTrickledRecordKeepsToItsTimeouts) {
  const std::string head = "HTTP/1.1 200 OK\r\nServer: trickle\r\nX-Padding: " + std::string(60, 'x') +
                           "\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const char* name;
    std::chrono::milliseconds gap;          // before each byte of the record
    std::chrono::milliseconds readTimeout;  // each wait
    std::chrono::milliseconds headTimeout;  // the whole head; zero: none
    std::chrono::milliseconds timesOutAfter;  // zero: the head arrives
  } cases[] = {
      // The record alone would take some 4 s.
      {"the head's time runs out inside the record", 30ms, 10s, 300ms, 300ms},
      {"the record arrives within the head's time", 2ms, 10s, 5s, 0ms},
      {"the read timeout bounds each wait, not the record", 10ms, 300ms, 0ms, 0ms},
      {"a server that stays silent", 10s, 200ms, 0ms, 200ms},
  };
  for (const auto& c : cases) {
    auto srv = server(*ca_, [&](SSL* ssl) { trickle(SSL_get_fd(ssl), sealedRecords(ssl, head), c.gap); });
    auto conn = openSslConn("127.0.0.1", srv->port(), 10s, c.readTimeout);
    conn->setHeadTimeout(c.headTimeout);
    const auto start = std::chrono::steady_clock::now();
    if (c.timesOutAfter.count() > 0) {
      EXPECT_THROW(readTillEmpty(*conn), ReadTimeout) << c.name;
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_GE(took, c.timesOutAfter) << c.name;
      EXPECT_LT(took, 1500ms) << c.name;
    } else {
      std::vector<Text> lines = readTillEmpty(*conn);
      ASSERT_EQ(lines.size(), 5u) << c.name;
      EXPECT_EQ(lines.front(), "HTTP/1.1 200 OK\r\n") << c.name;
      EXPECT_EQ(lines.back(), "\r\n") << c.name;
    }
  }  // our end closes first, which ends the server's trickle
}

TEST_F(Tls, AFlushBeyondTheSocketBuffersWaitsForTheReader) {
  const std::string body(16 * 1024 * 1024, 'b');  // more than the kernel holds for a peer that does not read
  struct Case {
    const char* name;
    std::chrono::milliseconds readerStartsAfter;  // -1: never reads
    std::chrono::milliseconds timeout;
    bool fails;
  } cases[] = {
      {"a reader that starts late gets every byte", 200ms, 5s, false},
      {"a reader that never reads ends the flush after the timeout", -1ms, 300ms, true},
  };
  for (const auto& c : cases) {
    std::size_t received = 0;
    {
      auto srv = server(*ca_, [&](SSL* ssl) {
        pollfd p{SSL_get_fd(ssl), POLLRDHUP, 0};
        if (c.readerStartsAfter.count() < 0) {
          ::poll(&p, 1, 10000);  // until the client leaves
          return;
        }
        std::this_thread::sleep_for(c.readerStartsAfter);
        while (received < body.size()) {
          std::string got = testsupport::tlsReadSome(ssl);
          if (got.empty()) return;
          received += got.size();
        }
        testsupport::tlsWrite(ssl, "all\n");
      });
      auto conn = openSslConn("127.0.0.1", srv->port(), 10s, c.timeout);
      conn->write(body);
      const auto start = std::chrono::steady_clock::now();
      if (c.fails) {
        EXPECT_THROW(conn->flush(), std::runtime_error) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.name;
      } else {
        EXPECT_NO_THROW(conn->flush()) << c.name;
        EXPECT_EQ(conn->readLine(), "all\n") << c.name;  // the flush is over before the reader is
      }
    }
    EXPECT_EQ(received, c.fails ? 0 : body.size()) << c.name;
  }
}

TEST_F(Tls, ContentsAreRefused) {
  auto srv = server(*ca_, [](SSL* ssl) { testsupport::tlsReadSome(ssl); });
  auto conn = openSslConn("127.0.0.1", srv->port());
  try {
    conn->connGetContents();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "SslConn:connGetContents should not be called");
  }
  conn->closeNotify();
}

TEST_F(Tls, VerifiesTheHostNameAndSendsIt) {
  std::string sni;
  {
    auto srv = server(*ca_, [&](SSL* ssl) {
      // The result is null when the client sent no name, and a std::string must not be assigned
      // from a null pointer.
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      sni = name ? name : "";
      testsupport::tlsWrite(ssl, "hi\n");
    });
    auto conn = openSslConn("localhost", srv->port());
    EXPECT_EQ(conn->readLine(), "hi\n");
  }
  EXPECT_EQ(sni, "localhost");
}

// Each case leaves one reason to refuse. In the first two the authority is trusted, but other_
// covers neither localhost nor 127.0.0.1. In the third the certificate does cover localhost, and
// only its authority is unknown to the client.
TEST_F(Tls, RefusesAWrongHostOrAnUnknownAuthority) {
  struct Case {
    const char* name;
    testsupport::TestCa* serverCa;
    testsupport::TestCa* trusted;
    const char* host;
  } cases[] = {
      {"certificate for another name", other_, other_, "localhost"},
      {"certificate for another address", other_, other_, "127.0.0.1"},
      {"authority not trusted", ca_, other_, "localhost"},
  };
  for (const auto& c : cases) {
    trust(*c.trusted);
    auto srv = server(*c.serverCa, [](SSL* ssl) { testsupport::tlsWrite(ssl, "should not be read\n"); });
    try {
      openSslConn(c.host, srv->port());
      ADD_FAILURE() << c.name << ": connected";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("TLS certificate verification failed"), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

// The first two servers offer a single suite without forward secrecy, so the handshake fails if
// the client stops offering it. The third lists the ECDHE suite last and it must still win, which
// requires the client's order to put it first.
TEST_F(Tls, PrefersForwardSecretSuitesAndStillSpeaksTheOldOnes) {
  struct Case {
    std::string serverCiphers;  // TLS 1.2 only, these suites only
    std::string negotiated;
  } cases[] = {
      {"AES256-SHA256", "AES256-SHA256"},
      {"AES256-SHA", "AES256-SHA"},
      {"AES256-SHA:AES256-SHA256:ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
  };
  for (const auto& c : cases) {
    std::string cipher;
    {
      auto srv = server(*ca_, [&](SSL* ssl) {
        cipher = SSL_get_cipher_name(ssl);
        testsupport::tlsWrite(ssl, "x\n");
      }, c.serverCiphers);
      // Declared after srv and therefore destroyed first, so the client side is gone before the
      // server's threads are joined.
      auto conn = openSslConn("127.0.0.1", srv->port());
      EXPECT_EQ(conn->readLine(), "x\n");
    }  // the server's threads are joined here
    EXPECT_EQ(cipher, c.negotiated) << c.serverCiphers;
  }
}

}  // namespace
}  // namespace quorvane
