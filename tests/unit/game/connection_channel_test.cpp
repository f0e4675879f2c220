#include "vyr/connection_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.h"
#include "vyr/http_lowlevel.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackServer;
using testsupport::TestConn;
using testsupport::TestRequest;

std::string ok(const std::string& body, const std::string& extraHeaders = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

// What the fake game server does with one request.
struct Answer {
  std::string raw;          // bytes sent back
  bool closeAfter = false;  // close the connection after sending
  bool reset = false;       // reset the connection after sending
  bool silent = false;      // send nothing
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds pause{0};  // after sending, before closing or resetting
};

// A game server on the loopback interface. Connections are numbered from 0 in
// accepting order; by default request path P on connection C is answered
// with the body "cC:P". The first `batch` requests of the first connection
// are read before any is answered, which shows they were pipelined.
class FakeGame {
 public:
  using Responder = std::function<Answer(int conn, const TestRequest& r)>;

  explicit FakeGame(Responder responder = nullptr, int batch = 1, bool listenNow = true)
      : responder_(std::move(responder)), batch_(batch),
        server_([this](TestConn& c) { serve(c); }, listenNow) {}

  static Answer echo(int conn, const TestRequest& r) { return {ok("c" + std::to_string(conn) + ":" + path(r))}; }
  // "/p3" of "http://game.test/p3".
  static std::string path(const TestRequest& r) { return r.target.substr(r.target.find("/p")); }

  std::string url() const { return server_.url(); }
  LoopbackServer& server() { return server_; }

  // Connections with these numbers are closed as soon as they are accepted,
  // as a server does with a kept-alive connection that stays quiet.
  void closeWhenQuiet(std::set<int> conns) {
    std::lock_guard lock(mutex_);
    closeQuiet_ = std::move(conns);
  }
  // Waits until `n` connections were accepted and a moment more, so that a
  // quiet close has reached the client.
  void waitAccepted(int n) {
    for (int i = 0; i < 500 && server_.accepted() < n; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
  }
  // How often `path` was received, on all connections.
  int timesSeen(const std::string& path) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [conn, targets] : seen_) n += static_cast<int>(std::count(targets.begin(), targets.end(), path));
    return n;
  }

  int connections() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(seen_.size());
  }
  // Request targets seen on connection `conn`.
  std::vector<std::string> seen(int conn) {
    std::lock_guard lock(mutex_);
    return seen_.count(conn) ? seen_[conn] : std::vector<std::string>{};
  }
  // Waits until the client has closed connection `conn`.
  bool waitEnded(int conn, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_.count(conn) > 0; });
  }

 private:
  void serve(TestConn& c) {
    int id;
    int batch;
    {
      std::lock_guard lock(mutex_);
      id = nextId_++;
      seen_[id];
      batch = id == 0 ? batch_ : 1;
      if (closeQuiet_.count(id)) return;
    }
    for (;;) {
      std::vector<TestRequest> requests;
      while (static_cast<int>(requests.size()) < batch) {
        auto r = c.readRequest();
        if (!r) {
          if (c.ended()) markEnded(id);
          if (requests.empty()) return;
          break;
        }
        {
          std::lock_guard lock(mutex_);
          seen_[id].push_back(r->target);
        }
        requests.push_back(*r);
      }
      batch = 1;
      for (const auto& r : requests) {
        Answer a = responder_ ? responder_(id, r) : echo(id, r);
        if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
        if (!a.silent) c.send(a.raw);
        if (a.pause.count() > 0) std::this_thread::sleep_for(a.pause);
        if (a.reset) c.resetOnClose();
        if (a.reset || a.closeAfter) return;
      }
    }
  }

  void markEnded(int id) {
    {
      std::lock_guard lock(mutex_);
      ended_[id] = true;
    }
    changed_.notify_all();
  }

  Responder responder_;
  int batch_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int nextId_ = 0;
  std::map<int, std::vector<std::string>> seen_;
  std::map<int, bool> ended_;
  std::set<int> closeQuiet_;
  LoopbackServer server_;  // last: its threads stop before the members they use go
};

// A clock the test moves by hand.
struct FakeClock {
  const UtcTime base = nowUtc();
  std::atomic<long> seconds{0};
  UtcTime now() const { return base + std::chrono::seconds(seconds.load()); }
};

ChannelOptions testOptions(std::shared_ptr<FakeClock> clock = nullptr) {
  ChannelOptions o;
  if (clock) o.clock = [clock] { return clock->now(); };
  o.connectTimeout = 2s;
  o.readTimeout = 3s;
  return o;
}

ChannelRequest request(const std::string& path) {
  auto [uri, req] = mkRequest("test-agent", Text("PHPSESSID=abc"), Uri::parse("http://game.test" + path), std::nullopt, true);
  ChannelRequest r;
  r.uri = uri;
  r.request = req;
  return r;
}

// The reply of `r`, failing the test when none comes in time.
ChannelReply replyOf(const ChannelRequest& r, std::chrono::milliseconds limit = 5s) {
  auto reply = r.replyBox->takeFor(limit);
  if (!reply) {
    ADD_FAILURE() << "no reply for " << r.uri.text();
    return ChannelFailure{"no reply"};
  }
  return *reply;
}

std::string bodyOf(const ChannelRequest& r) {
  auto reply = replyOf(r);
  if (auto* f = std::get_if<ChannelFailure>(&reply)) return "FAILURE: " + f->message;
  return std::get<ChannelResponse>(reply).body();
}

std::string failureOf(const ChannelRequest& r, std::chrono::milliseconds limit = 5s) {
  auto reply = replyOf(r, limit);
  if (auto* f = std::get_if<ChannelFailure>(&reply)) return f->message;
  return "";
}

std::vector<ChannelRequest> submitAll(ConnChan& chan, int from, int to) {
  std::vector<ChannelRequest> rs;
  for (int i = from; i < to; ++i) {
    rs.push_back(request("/p" + std::to_string(i)));
    chan.submit(rs.back());
  }
  return rs;
}

std::vector<std::string> targets(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("http://game.test/p" + std::to_string(i));
  return out;
}

TEST(ChannelConcurrency, PipelinesOnOneConnectionThroughAProxyAndAnswersInOrder) {
  FakeGame game(nullptr, 10);  // answers nothing before all ten requests are in
  ConnChan chan("proxy://127.0.0.1:" + std::to_string(game.server().port()) + "/", testOptions());
  auto rs = submitAll(chan, 0, 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(bodyOf(rs[i]), "c0:/p" + std::to_string(i));
  EXPECT_EQ(game.connections(), 1);
  EXPECT_EQ(game.seen(0), targets(0, 10));  // absolute URIs in the request line
}

TEST(ChannelConcurrency, ReplyCarriesStatusHeaderPairsAndUri) {
  FakeGame game([](int, const TestRequest&) {
    return Answer{"HTTP/1.1 404 Not Found\r\nset-cookie: a=1\r\nContent-Length: 4\r\n\r\ngone"};
  });
  ConnChan chan(game.url(), testOptions());
  auto r = request("/p0");
  chan.submit(r);
  auto reply = replyOf(r);
  ASSERT_TRUE(std::holds_alternative<ChannelResponse>(reply));
  const auto& response = std::get<ChannelResponse>(reply);
  EXPECT_EQ(response.uri.text(), "http://game.test/p0");
  EXPECT_EQ(response.status(), 404);
  EXPECT_EQ(response.body(), "gone");
  EXPECT_EQ(response.headerPairs(), (Headers{{"Set-Cookie", "a=1"}, {"Content-Length", "4"}}));
}

TEST(ChannelConcurrency, RenewsAfterThe80thResponseAndClosesTheOldConnection) {
  FakeGame game(nullptr, 80);
  ConnChan chan(game.url(), testOptions());
  auto rs = submitAll(chan, 0, 81);
  for (int i = 0; i < 80; ++i) ASSERT_EQ(bodyOf(rs[i]), "c0:/p" + std::to_string(i));
  EXPECT_EQ(bodyOf(rs[80]), "c1:/p80");
  EXPECT_EQ(game.seen(0), targets(0, 80));
  EXPECT_EQ(game.seen(1), targets(80, 81));
  EXPECT_TRUE(game.waitEnded(0));
  auto more = submitAll(chan, 81, 83);
  EXPECT_EQ(bodyOf(more[1]), "c1:/p82");
}

TEST(ChannelConcurrency, ConnectionCloseExactlyMovesTheUnansweredRequests) {
  struct Case {
    std::string header;
    bool renews;
  } cases[] = {
      {"Connection: close\r\n", true},
      {"connection: close\r\n", true},  // names are matched in their canonical spelling
      {"Connection: Close\r\n", false},
      {"Connection: keep-alive\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    FakeGame game([&](int conn, const TestRequest& r) {
      std::string p = FakeGame::path(r);
      if (conn == 0 && p == "/p2") return Answer{ok("c0:/p2", c.header), c.renews};
      return FakeGame::echo(conn, r);
    }, 5);
    ConnChan chan(game.url(), testOptions());
    auto rs = submitAll(chan, 0, 5);
    std::vector<std::string> bodies;
    for (auto& r : rs) bodies.push_back(bodyOf(r));
    const std::string later = c.renews ? "c1:" : "c0:";
    EXPECT_EQ(bodies, (std::vector<std::string>{"c0:/p0", "c0:/p1", "c0:/p2", later + "/p3", later + "/p4"}));
    EXPECT_EQ(game.connections(), c.renews ? 2 : 1);
  }
}

TEST(ChannelConcurrency, BodyEndingWithTheConnectionRenews) {
  FakeGame game([](int conn, const TestRequest& r) {
    if (conn == 0) return Answer{"HTTP/1.1 200 OK\r\n\r\nwhole body", true};
    return FakeGame::echo(conn, r);
  });
  ConnChan chan(game.url(), testOptions());
  auto first = submitAll(chan, 0, 1);
  EXPECT_EQ(bodyOf(first[0]), "whole body");
  auto second = submitAll(chan, 1, 2);
  EXPECT_EQ(bodyOf(second[0]), "c1:/p1");
}

TEST(ChannelConcurrency, IdleForMoreThan60SecondsOpensANewConnection) {
  auto clock = std::make_shared<FakeClock>();
  FakeGame game;
  ConnChan chan(game.url(), testOptions(clock));
  EXPECT_EQ(bodyOf(submitAll(chan, 0, 1)[0]), "c0:/p0");
  clock->seconds += 60;  // exactly 60 seconds keeps the connection
  EXPECT_EQ(bodyOf(submitAll(chan, 1, 2)[0]), "c0:/p1");
  clock->seconds += 61;
  EXPECT_EQ(bodyOf(submitAll(chan, 2, 3)[0]), "c1:/p2");
  EXPECT_TRUE(game.waitEnded(0));  // the replaced connection is closed
}

TEST(ChannelConcurrency, ReplacedIdleConnectionStillAnswersThenCloses) {
  auto clock = std::make_shared<FakeClock>();
  std::atomic<bool> slow{true};
  FakeGame game([&](int conn, const TestRequest& r) {
    Answer a = FakeGame::echo(conn, r);
    if (conn == 0 && slow) a.delay = 300ms;
    return a;
  });
  ConnChan chan(game.url(), testOptions(clock));
  auto first = submitAll(chan, 0, 1);
  std::this_thread::sleep_for(50ms);  // p0 is written and waits for its slow answer
  clock->seconds += 61;
  auto second = submitAll(chan, 1, 2);
  EXPECT_EQ(bodyOf(second[0]), "c1:/p1");
  EXPECT_EQ(bodyOf(first[0]), "c0:/p0");
  EXPECT_TRUE(game.waitEnded(0));
  EXPECT_EQ(bodyOf(submitAll(chan, 2, 3)[0]), "c1:/p2");
}

// A renewal hands over only its own connection's requests: the slow request
// still waiting on the replaced connection must not be waited for.
TEST(ChannelConcurrency, RenewalAfterAnIdleReplacementHandsOverOnlyItsOwnRequests) {
  auto clock = std::make_shared<FakeClock>();
  FakeGame game([&](int conn, const TestRequest& r) {
    Answer a = FakeGame::echo(conn, r);
    if (conn == 0) a.delay = 500ms;
    if (conn == 1) a = Answer{ok("c1:" + FakeGame::path(r), "Connection: close\r\n"), true};
    return a;
  });
  ConnChan chan(game.url(), testOptions(clock));
  auto slow = submitAll(chan, 0, 1);
  std::this_thread::sleep_for(50ms);
  clock->seconds += 61;
  EXPECT_EQ(bodyOf(submitAll(chan, 1, 2)[0]), "c1:/p1");
  EXPECT_EQ(bodyOf(submitAll(chan, 2, 3)[0]), "c2:/p2");
  EXPECT_EQ(bodyOf(slow[0]), "c0:/p0");
}

TEST(ChannelConcurrency, ResetInTheMiddleOfABodyFailsThatRequestOnly) {
  FakeGame game([](int conn, const TestRequest& r) {
    if (conn == 0) return Answer{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..", false, true};
    return FakeGame::echo(conn, r);
  });
  ConnChan chan(game.url(), testOptions());
  auto first = submitAll(chan, 0, 1);
  EXPECT_NE(failureOf(first[0]), "");
  EXPECT_EQ(bodyOf(submitAll(chan, 1, 2)[0]), "c1:/p1");
}

TEST(ChannelConcurrency, ConnectionResetWhileIdleSendsTheNextRequestOnANewConnection) {
  FakeGame game([](int conn, const TestRequest& r) {
    Answer a = FakeGame::echo(conn, r);
    if (conn == 0) a.reset = true;  // answers, then resets without "Connection: close"
    return a;
  });
  ConnChan chan(game.url(), testOptions());
  EXPECT_EQ(bodyOf(submitAll(chan, 0, 1)[0]), "c0:/p0");
  std::this_thread::sleep_for(50ms);  // the reset has arrived
  EXPECT_EQ(bodyOf(submitAll(chan, 1, 2)[0]), "c1:/p1");
  EXPECT_EQ(bodyOf(submitAll(chan, 2, 3)[0]), "c1:/p2");
}

TEST(ChannelConcurrency, ServerClosingEveryQuietConnectionIsNoFailure) {
  // Each connection answers once, then the server closes it quietly: every
  // request after the first meets a closed connection and is sent again.
  FakeGame game([](int conn, const TestRequest& r) {
    Answer a = FakeGame::echo(conn, r);
    a.reset = true;
    return a;
  });
  ConnChan chan(game.url(), testOptions());
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(bodyOf(submitAll(chan, i, i + 1)[0]), "c" + std::to_string(i) + ":/p" + std::to_string(i));
    std::this_thread::sleep_for(20ms);
  }
}

TEST(ChannelConcurrency, AFreshConnectionThatClosesAtOnceFailsWithoutALoop) {
  // Never answers: a request is sent once more at most, so a broken server
  // gives a failure, not endless retries.
  FakeGame game([](int, const TestRequest&) { return Answer{"", true, true}; });
  ConnChan chan(game.url(), testOptions());
  EXPECT_NE(failureOf(submitAll(chan, 0, 1)[0]), "");
  EXPECT_NE(failureOf(submitAll(chan, 1, 2)[0]), "");
  EXPECT_EQ(game.timesSeen("http://game.test/p0"), 2);
  EXPECT_EQ(game.timesSeen("http://game.test/p1"), 2);
}

// The connections that had answered nothing yet: the one opened with the
// channel, and the one opened at a renewal. A server that closed either
// while it was quiet must not make the first request on it fail.
TEST(ChannelConcurrency, AConnectionClosedWhileQuietSendsItsFirstRequestAgain) {
  struct Case {
    const char* name;
    bool renewFirst;  // p0 ends its connection with "Connection: close"
  } cases[] = {{"opened with the channel", false}, {"opened at a renewal", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGame game([&](int conn, const TestRequest& r) {
      if (c.renewFirst && conn == 0) return Answer{ok("c0:/p0", "Connection: close\r\n"), true};
      return FakeGame::echo(conn, r);
    });
    const int quiet = c.renewFirst ? 1 : 0;
    game.closeWhenQuiet({quiet});
    ConnChan chan(game.url(), testOptions());
    if (c.renewFirst) {
      EXPECT_EQ(bodyOf(submitAll(chan, 0, 1)[0]), "c0:/p0");
    }
    game.waitAccepted(quiet + 1);
    EXPECT_EQ(bodyOf(submitAll(chan, 1, 2)[0]), "c" + std::to_string(quiet + 1) + ":/p1");
    EXPECT_EQ(game.timesSeen("http://game.test/p1"), 1);
  }
}

// A request is sent again only when the connection ended before a single
// byte of its response: once any came, the server may have run it already
// (a POST would reach the game twice).
TEST(ChannelConcurrency, SendsAgainOnlyWhenNotOneByteOfTheResponseCame) {
  struct Case {
    const char* name;
    std::string sent;  // before the connection ends
    bool reset;
    bool sentAgain;
  } cases[] = {
      {"closed silently", "", false, true},
      {"reset silently", "", true, true},
      {"closed inside the status line", "HTTP/1.1 2", false, false},
      {"reset inside a header line", "HTTP/1.1 200 OK\r\nContent-Le", true, false},
      {"closed after the status line", "HTTP/1.1 200 OK\r\n", false, false},
      {"reset after an interim head", "HTTP/1.1 100 Continue\r\n\r\n", true, false},
  };
  for (const auto& c : cases) {
    for (bool answeredBefore : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (answeredBefore ? ", after an answer" : ", first on its connection"));
      const std::string faulty = answeredBefore ? "/p1" : "/p0";
      FakeGame game([&](int conn, const TestRequest& r) {
        if (conn == 0 && FakeGame::path(r) == faulty) {
          Answer a{c.sent, true, c.reset};
          a.pause = 100ms;  // what was sent is read before the end arrives
          return a;
        }
        return FakeGame::echo(conn, r);
      });
      ConnChan chan(game.url(), testOptions());
      if (answeredBefore) {
        EXPECT_EQ(bodyOf(submitAll(chan, 0, 1)[0]), "c0:/p0");
      }
      const int i = answeredBefore ? 1 : 0;
      auto r = submitAll(chan, i, i + 1)[0];
      if (c.sentAgain) {
        EXPECT_EQ(bodyOf(r), "c1:" + faulty);
      } else {
        EXPECT_NE(failureOf(r), "");
      }
      EXPECT_EQ(game.timesSeen("http://game.test" + faulty), c.sentAgain ? 2 : 1);
    }
  }
}

// A server that reads every request it gets on a connection and then closes
// it without a word: each pipelined request is sent twice at most, however
// many connections meet the same end.
TEST(ChannelConcurrency, APipelinedRequestIsSentAtMostTwiceWhenNoConnectionAnswers) {
  std::mutex mutex;
  std::map<std::string, int> seen;
  LoopbackServer server([&](TestConn& c) {
    TestConn quick(c.fd(), 300ms);  // done once nothing more comes
    while (auto r = quick.readRequest()) {
      std::lock_guard lock(mutex);
      ++seen[r->target];
    }
  });
  ConnChan chan(server.url(), testOptions());
  auto rs = submitAll(chan, 0, 3);
  for (auto& r : rs) EXPECT_NE(failureOf(r, 10s), "");
  std::lock_guard lock(mutex);
  for (const auto& target : targets(0, 3)) EXPECT_EQ(seen[target], 2) << target;
}

// What becomes of a request that was written behind one whose response ends
// the connection. It goes to the next connection only when the server
// cannot have run it: after "Connection: close" or the connection's end.
// Behind a response that was too large, malformed or late the server may
// have answered it already, so sending it again could do a game action twice.
TEST(ChannelConcurrency, ARequestWrittenBehindAFailedResponseIsSentAgainOnlyWhenItWasNotRun) {
  struct Case {
    const char* name;
    Answer first;       // the answer to p0, with p1 already read by the server
    std::string reply;  // p1's body, or the start of its failure
    int timesSeen;      // of p1
  } cases[] = {
      {"Connection: close", {ok("c0:/p0", "Connection: close\r\n"), true}, "c1:/p1", 2},
      {"reset after the answer", {ok("c0:/p0"), false, true}, "c1:/p1", 2},
      {"closed without an answer", {"", true}, "c1:/p1", 2},
      {"body too large", {ok(std::string(2000, 'x'))}, "FAILURE: HTTP request failed: an earlier response", 1},
      {"malformed status line", {"HTTP/1.1 2x0 OK\r\n\r\n"}, "FAILURE: HTTP request failed: an earlier response", 1},
      {"no answer in time", {"", false, false, true, 1s}, "FAILURE: HTTP request failed: an earlier response", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGame game([&](int conn, const TestRequest& r) {
      if (conn == 0 && FakeGame::path(r) == "/p0") return c.first;
      return FakeGame::echo(conn, r);
    }, 2);
    auto options = testOptions();
    options.maxResponseBody = 1000;
    options.readTimeout = 300ms;
    ConnChan chan(game.url(), options);
    auto rs = submitAll(chan, 0, 2);
    EXPECT_EQ(bodyOf(rs[1]).substr(0, c.reply.size()), c.reply);
    EXPECT_EQ(game.timesSeen("http://game.test/p1"), c.timesSeen);
  }
}

TEST(ChannelConcurrency, FailedFirstOpeningAnswersAndTheNextRequestReopens) {
  FakeGame game(nullptr, 1, false);  // refuses connections for now
  ConnChan chan(game.url(), testOptions());
  auto first = submitAll(chan, 0, 2);
  EXPECT_NE(failureOf(first[0]).find("openTCPConnection: connect to"), std::string::npos);
  EXPECT_NE(failureOf(first[1]), "");
  game.server().startListening();
  EXPECT_EQ(bodyOf(submitAll(chan, 2, 3)[0]), "c0:/p2");
}

TEST(ChannelConcurrency, FailedRenewalAnswersTheHandedOverRequests) {
  FakeGame* gamePtr = nullptr;
  FakeGame game([&](int conn, const TestRequest& r) {
    if (conn == 0 && FakeGame::path(r) == "/p0") {
      gamePtr->server().stopListening();  // the renewal cannot connect
      return Answer{ok("c0:/p0", "Connection: close\r\n"), true};
    }
    return FakeGame::echo(conn, r);
  }, 2);
  gamePtr = &game;
  ConnChan chan(game.url(), testOptions());
  auto rs = submitAll(chan, 0, 2);
  EXPECT_EQ(bodyOf(rs[0]), "c0:/p0");
  EXPECT_NE(failureOf(rs[1]).find("openTCPConnection: connect to"), std::string::npos);
  game.server().startListening();
  EXPECT_EQ(bodyOf(submitAll(chan, 2, 3)[0]), "c1:/p2");
}

TEST(ChannelConcurrency, FailedIdleReopeningAnswersAndTheNextRequestReopens) {
  auto clock = std::make_shared<FakeClock>();
  FakeGame game;
  ConnChan chan(game.url(), testOptions(clock));
  EXPECT_EQ(bodyOf(submitAll(chan, 0, 1)[0]), "c0:/p0");
  game.server().stopListening();
  clock->seconds += 61;
  EXPECT_NE(failureOf(submitAll(chan, 1, 2)[0]).find("openTCPConnection: connect to"), std::string::npos);
  game.server().startListening();
  EXPECT_EQ(bodyOf(submitAll(chan, 2, 3)[0]), "c1:/p2");
}

TEST(ChannelConcurrency, A417AnswersItsRequestWithoutARetry) {
  FakeGame game([](int conn, const TestRequest& r) {
    if (FakeGame::path(r) == "/p0") return Answer{"HTTP/1.1 417 Expectation Failed\r\nContent-Length: 4\r\n\r\nnope"};
    return FakeGame::echo(conn, r);
  });
  ConnChan chan(game.url(), testOptions());
  auto rs = submitAll(chan, 0, 2);
  auto reply = replyOf(rs[0]);
  ASSERT_TRUE(std::holds_alternative<ChannelResponse>(reply));
  EXPECT_EQ(std::get<ChannelResponse>(reply).status(), 417);
  EXPECT_EQ(std::get<ChannelResponse>(reply).body(), "nope");
  EXPECT_EQ(bodyOf(rs[1]), "c0:/p1");
  EXPECT_EQ(game.seen(0), targets(0, 2));  // nothing written twice
}

TEST(ChannelConcurrency, SilentServerFailsTheWaitingRequestsAndIsReplaced) {
  FakeGame game([](int conn, const TestRequest& r) {
    if (conn == 0) return Answer{"", false, false, true};
    return FakeGame::echo(conn, r);
  }, 2);
  auto options = testOptions();
  options.readTimeout = 200ms;
  ConnChan chan(game.url(), options);
  auto start = std::chrono::steady_clock::now();
  auto rs = submitAll(chan, 0, 2);
  EXPECT_NE(failureOf(rs[0]).find("did not answer"), std::string::npos);
  EXPECT_NE(failureOf(rs[1]), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(bodyOf(submitAll(chan, 2, 3)[0]), "c1:/p2");
  EXPECT_TRUE(game.waitEnded(0));
}

// Each read gets its timeout, but a server that sends a byte now and then
// must not hold the reader (and the page worker waiting on it) without end:
// the whole head, interim heads included, is bound by the read timeout. A
// body keeps the timeout of each read.
TEST(ChannelConcurrency, AHeadTrickledAByteAtATimeFailsAtTheReadTimeout) {
  struct Case {
    const char* name;
    std::string first;  // sent at once
    std::string unit;   // then sent every 50 ms, `times` times
    int times;
    std::string body;  // "" : the request fails
  } cases[] = {
      {"head line trickled", "HTTP/1.1 200 OK\r\nX-Slow: ", "a", 100, ""},
      {"endless interim heads", "", "HTTP/1.1 100 Continue\r\n\r\n", 100, ""},
      {"body trickled", "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n", "b", 16, std::string(16, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](TestConn& conn) {
      if (!conn.readRequest()) return;
      if (!c.first.empty()) conn.send(c.first);
      for (int i = 0; i < c.times; ++i) {
        std::this_thread::sleep_for(50ms);
        if (::send(conn.fd(), c.unit.data(), c.unit.size(), MSG_NOSIGNAL) <= 0) return;  // the client gave up
      }
    });
    auto options = testOptions();
    options.readTimeout = 300ms;
    ConnChan chan(server.url(), options);
    const auto start = std::chrono::steady_clock::now();
    auto r = submitAll(chan, 0, 1)[0];
    if (c.body.empty()) {
      EXPECT_NE(failureOf(r, 10s).find("did not answer within 300 ms"), std::string::npos);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    } else {
      EXPECT_EQ(bodyOf(r), c.body);
    }
  }
}

TEST(ChannelConcurrency, ABodyBeyondTheLimitFailsItsRequestAndRenews) {
  FakeGame game([](int conn, const TestRequest& r) {
    if (conn == 0) return Answer{ok(std::string(2000, 'x'))};
    return FakeGame::echo(conn, r);
  });
  auto options = testOptions();
  options.maxResponseBody = 1000;
  ConnChan chan(game.url(), options);
  EXPECT_NE(failureOf(submitAll(chan, 0, 1)[0]).find("HTTP response body larger than 1000 bytes"), std::string::npos);
  EXPECT_EQ(bodyOf(submitAll(chan, 1, 2)[0]), "c1:/p1");
}

TEST(ChannelConcurrency, InvalidResponseFailsWithoutItsOwnText) {
  FakeGame game([](int conn, const TestRequest& r) {
    if (conn == 0) return Answer{"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n"};
    return FakeGame::echo(conn, r);
  });
  ConnChan chan(game.url(), testOptions());
  auto first = submitAll(chan, 0, 1);
  std::string failure = failureOf(first[0]);
  EXPECT_NE(failure, "");
  EXPECT_EQ(failure.find("content-length"), std::string::npos);
  EXPECT_EQ(bodyOf(submitAll(chan, 1, 2)[0]), "c1:/p1");
}

TEST(ChannelConcurrency, DestroyingTheChannelAnswersWaitingRequests) {
  FakeGame game([](int, const TestRequest&) { return Answer{"", false, false, true}; });
  auto chan = std::make_unique<ConnChan>(game.url(), testOptions());
  auto rs = submitAll(*chan, 0, 2);
  std::this_thread::sleep_for(50ms);
  chan.reset();
  EXPECT_NE(failureOf(rs[0], 2s), "");
  EXPECT_NE(failureOf(rs[1], 2s), "");
}

TEST(ChannelConcurrency, RefusesAnHttpsUpstream) {
  try {
    newConnChan("https://game.test/");
    FAIL() << "an https: upstream was accepted";
  } catch (const InternalError& e) {
    EXPECT_NE(e.message().find("\"https:\""), std::string::npos) << e.message();
  }
  EXPECT_THROW(newConnChan("not a url"), InternalError);
}

}  // namespace
}  // namespace quorvane
