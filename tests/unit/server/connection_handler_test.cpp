// The connection handler over a socket pair: what it queues for the page
// worker or the chat dispatcher, which session and channel a request gets,
// and what the browser receives.
#include "server/connection_handler.h"

#include <gtest/gtest.h>

#include "read_all.h"
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/platform.h"
#include "vyr/connection_channel.h"
#include "vyr/http_lowlevel.h"
#include "vyr/util.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // A null `value` means the variable must be absent during the test, which differs from setting
  // it to an empty string.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into `old_` before the change, because the pointer from getenv may
    // no longer be valid after setenv or unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the callers pass string
  // literals or constants.
  const char* name_;
  // Empty when the variable was not set before, so the destructor removes it again instead of
  // leaving an empty value behind.
  std::optional<Text> old_;
};

using testing_support::readAll;

// What one request led to: the item taken from a queue, if there was one, and all the bytes the
// browser side read until the stream ended.
struct Served {
  std::optional<RequestItem> item;
  bool chatQueue = false;
  Text reply;
};

class ConnectionHandlerTest : public ::testing::Test {
 protected:
  // Both variables are fixed before the body fills `context_`, so an upstream or proxy set in the
  // developer's own environment cannot change the results.
  ConnectionHandlerTest() : server_("QUORVANE_SERVER", "http://127.0.0.1:1/"), proxy_("QUORVANE_USE_PROXY_SERVER", nullptr) {
    context_.sessionMap = std::make_shared<SessionMapBox>(SessionMap{});
    // No worker runs in these tests; `serve` takes items from both queues itself and plays the
    // part of page worker and chat dispatcher.
    context_.pageRequestQueue = std::make_shared<RequestQueue>();
    context_.chatRequestQueue = std::make_shared<RequestQueue>();
    context_.mainLogQueue = std::make_shared<LogQueue>();
    context_.discardLogQueue = std::make_shared<LogQueue>();
    context_.globalRefStuff = std::make_shared<GlobalRefStuff>();
    context_.newChannel = [this](const Text& upstream) {
      // Throwing comes before recording, so `channelsMade_` lists only channels that were really
      // asked for with success.
      if (failChannels_) throw std::runtime_error("no channel today");
      // This callback runs on the handler thread that `serve` starts. The tests read the list
      // without the lock, which works because `serve` joins that thread before it returns.
      std::lock_guard lock(mutex_);
      channelsMade_.push_back(upstream);
      // Nothing listens on port 1: the channel's connection fails quietly.
      return newConnChan("http://127.0.0.1:1/");
    };
  }

  // Sends `raw` to handleConnection and answers whatever it queues with
  // `answer`.
  Served serve(const Text& raw, const std::function<ReplyOutcome(const RequestItem&)>& answer = nullptr) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::atomic<bool> threw{false};
    std::atomic<bool> done{false};
    // The descriptor is copied into the lambda while the flags are captured by reference; the
    // references stay valid because the thread is joined before `serve` returns.
    std::thread handler([&, fd = fds[0]] {
      SocketStream stream{Socket(fd)};
      try {
        handleConnection(stream, context_);
      } catch (const std::exception&) {
        // An exception that left the thread function would end the whole test program, so it is
        // turned into a flag for the test to check.
        threw = true;
      }
      // Closing the handler's end gives `readAll` its end of stream, also when the handler wrote
      // nothing or threw.
      closeStream(stream);
      done = true;
    });
    // The whole request is written before anything is read back, which works because these
    // requests are far smaller than a socket buffer. The length comes from `size()`, so a NUL
    // inside the request is sent too.
    EXPECT_EQ(::write(fds[1], raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
    ::shutdown(fds[1], SHUT_WR);
    Served served;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // A handler that queued its request waits for the reply, so once it is
    // done without one it queued nothing.
    while (!served.item && !done && std::chrono::steady_clock::now() < deadline) {
      // The short wait paces the loop. The chat queue is polled without waiting in between, so a
      // chat item is noticed after about 5 ms.
      if (auto page = context_.pageRequestQueue->popFor(5ms)) {
        served.item = std::move(page);
      } else if (auto chat = context_.chatRequestQueue->tryPop()) {
        served.item = std::move(chat);
        served.chatQueue = true;
      }
    }
    // The reply has to be put before the read and the join below: the handler is blocked on it,
    // and both would otherwise wait for a handler that cannot finish.
    if (served.item) {
      served.item->reply->put(answer ? answer(*served.item)
                                     : ReplyOutcome(plainTextResponse(200, "answer to " + served.item->uri.text())));
    }
    // Reading comes before joining, so a handler still writing its response is drained instead of
    // waited for.
    served.reply = readAll(fds[1]);
    handler.join();
    ::close(fds[1]);
    handlerThrew_ = threw;
    return served;
  }

  size_t sessionCount() { return context_.sessionMap->lock()->size(); }

  ScopedEnv server_;
  ScopedEnv proxy_;
  ConnectionContext context_;
  std::mutex mutex_;
  std::vector<Text> channelsMade_;
  bool failChannels_ = false;
  bool handlerThrew_ = false;
};

// Everything between the status line and the body, including the blank line. The expected status
// lines end in "200 " plus CRLF because the reason phrase is left empty.
const Text kPlainHead = "Content-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n";

// The query string does not matter here, not even an empty one after a bare question mark.
TEST_F(ConnectionHandlerTest, LivenessIsAnsweredWithoutSessionOrQueue) {
  for (const char* target : {"/quorvane-test", "/quorvane-test?x=1", "/quorvane-test?"}) {
    SCOPED_TRACE(target);
    Served s = serve(Text("GET ") + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_FALSE(s.item);
    EXPECT_EQ(s.reply, "HTTP/1.1 200 \r\n" + kPlainHead + "Quorvane is alive.");
  }
  EXPECT_EQ(sessionCount(), 0u);
  EXPECT_TRUE(channelsMade_.empty());
}

TEST_F(ConnectionHandlerTest, PageRequestCarriesItsReferenceAndGetsTheResponse) {
  Served s = serve(
      "POST /inventory.php?which=2 HTTP/1.1\r\nHost: localhost\r\nCookie: PHPSESSID=abc; x=1\r\n"
      "Cookie: second=2\r\nUser-Agent: Firefox/120\r\nContent-Length: 18\r\n\r\naction=use&pwd=a+b");
  ASSERT_TRUE(s.item);
  EXPECT_FALSE(s.chatQueue);
  const RequestItem& item = *s.item;
  EXPECT_EQ(item.uri.text(), "/inventory.php?which=2");
  EXPECT_EQ(item.params, (OptFormFields{{{"action", "use"}, {"pwd", "a b"}}}));
  EXPECT_EQ(item.ref.logRefStuff.logChan, context_.mainLogQueue);
  EXPECT_EQ(item.ref.logRefStuff.httpLogChan, context_.mainLogQueue);
  // The optional is filled with false, which is not the same as being unset.
  EXPECT_EQ(item.ref.stateAvailable, std::optional<bool>(false));
  EXPECT_EQ(item.ref.globalRefStuff, context_.globalRefStuff);
  const ConnectionType& c = getConnection(item.ref);
  // Only the first Cookie header is passed on, with its text unchanged; the `second=2` line is
  // dropped.
  EXPECT_EQ(c.cookie, std::optional<Text>("PHPSESSID=abc; x=1"));
  EXPECT_EQ(c.userAgent, productToken() + " (" + platformName() + " Firefox/120)");
  EXPECT_EQ(c.serverUri.text(), "http://127.0.0.1:1/");
  // This test made a single request, so the first entry of the map is its session. It is copied
  // out because the map is locked for this statement only.
  ServerSessionType session = context_.sessionMap->lock()->begin()->second.get();
  EXPECT_EQ(c.connChan, session.pageConnChan);
  EXPECT_NE(session.pageConnChan, session.chatConnChan);
  EXPECT_EQ(getSessionData(item.ref), session.sessionData);
  // The callbacks are placeholders until the handler builds its own.
  EXPECT_THROW(getRequestPage(item.ref)(item.ref, item.uri, std::nullopt, false), std::logic_error);
  EXPECT_EQ(s.reply, "HTTP/1.1 200 \r\n" + kPlainHead + "answer to /inventory.php?which=2");
}

TEST_F(ConnectionHandlerTest, ChatPathsGoToTheChatQueueWithTheDiscardLog) {
  for (const char* path : {"/favicon.ico", "/newchatmessages.php?lasttime=1", "/submitnewchat.php"}) {
    SCOPED_TRACE(path);
    Served s = serve(Text("GET ") + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(s.item);
    EXPECT_TRUE(s.chatQueue);
    EXPECT_EQ(s.item->ref.logRefStuff.logChan, context_.discardLogQueue);
    EXPECT_EQ(s.item->ref.logRefStuff.httpLogChan, context_.mainLogQueue);
    // The three requests carry no cookie and therefore share one session, so the first entry is
    // the right one in each round.
    ServerSessionType session = context_.sessionMap->lock()->begin()->second.get();
    EXPECT_EQ(getConnection(s.item->ref).connChan, session.chatConnChan);
  }
  // Near misses are page requests.
  for (const char* path : {"/favicon.ico.php", "/newchatmessages.php/x", "/Favicon.ico"}) {
    SCOPED_TRACE(path);
    // The path has to match as a whole and in the same case; an added suffix or a further path
    // segment makes it a page request.
    EXPECT_FALSE(serve(Text("GET ") + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n").chatQueue);
  }
}

// One slash is removed, and only at the start. The second case also fixes the order: the liveness
// path is compared before the cut, so "//quorvane-test" is queued as a request for
// "/quorvane-test" instead of being answered directly.
TEST_F(ConnectionHandlerTest, LeadingDoubleSlashIsCutToOne) {
  struct Case {
    Text target, uri;
  };
  for (const Case& c : {Case{"//main.php?a=1", "/main.php?a=1"}, Case{"//quorvane-test", "/quorvane-test"},
                        Case{"/a//b.php", "/a//b.php"}}) {
    SCOPED_TRACE(c.target);
    Served s = serve("GET " + c.target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(s.item);
    EXPECT_EQ(s.item->uri.text(), c.uri);
  }
}

TEST(BodyFormFields, DecodesAnyNonEmptyBody) {
  struct Case {
    Text body;
    OptFormFields fields;
  };
  // Splitting comes before decoding: in "x=a+b%26c" the %26 becomes part of the value and starts
  // no new field. A field is cut at its first equals sign, so "k=v=w" gives "v=w", and a name
  // without one gets an empty value. An empty body gives nullopt, not an empty list.
  for (const Case& c : {Case{"", std::nullopt}, Case{"a=1&b", FormFields{{"a", "1"}, {"b", ""}}},
                        Case{"x=a+b%26c&%3D=%3d", FormFields{{"x", "a b&c"}, {"=", "="}}},
                        Case{"k=v=w", FormFields{{"k", "v=w"}}}}) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(bodyFormFields(c.body), c.fields);
  }
}

TEST_F(ConnectionHandlerTest, SessionsAreKeyedByCookieAndUpstream) {
  // Returns the session data pointer, so comparing two results tells whether two requests shared a
  // session. `headers` must bring its own CRLF for each line, since only the closing blank line is
  // added.
  auto pageSession = [&](const Text& headers) {
    Served s = serve("GET /main.php HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n");
    return getSessionData(s.item->ref);
  };
  SessionDataPtr a = pageSession("Cookie: PHPSESSID=aaa\r\n");
  SessionDataPtr b = pageSession("Cookie: PHPSESSID=bbb\r\n");
  EXPECT_NE(a, b);
  // The id is found wherever it stands in the cookie.
  EXPECT_EQ(pageSession("Cookie: other=1; PHPSESSID=aaa\r\n"), a);
  // No id (no cookie, none in it, two of them) share one session.
  SessionDataPtr none = pageSession("");
  EXPECT_EQ(pageSession("Cookie: other=1\r\n"), none);
  EXPECT_EQ(pageSession("Cookie: PHPSESSID=aaa; PHPSESSID=bbb\r\n"), none);
  // The six requests so far made three sessions: aaa, bbb and the one without an id. Reusing a
  // session asks for no new channel.
  EXPECT_EQ(channelsMade_, std::vector<Text>(6, "http://127.0.0.1:1/"));  // two per session
  {
    // The setting is looked up per request, so changing it between two requests is enough; the
    // same cookie then leads to a second session.
    ScopedEnv proxy("QUORVANE_USE_PROXY_SERVER", "proxyhost:3128");
    EXPECT_NE(pageSession("Cookie: PHPSESSID=aaa\r\n"), a);
  }
  EXPECT_EQ(channelsMade_.back(), "proxy://proxyhost:3128/");
  EXPECT_EQ(channelsMade_[channelsMade_.size() - 2], "proxy://proxyhost:3128/");
  // The sessions are aaa, bbb, no id, and aaa through the proxy.
  EXPECT_EQ(sessionCount(), 4u);
}

TEST_F(ConnectionHandlerTest, NewSessionStartsWithEmptyCells) {
  Served s = serve("GET /main.php HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const SessionDataPtr& data = getSessionData(s.item->ref);
  StatusCellPtr status = data->statusVarRef.get();
  ASSERT_TRUE(status);
  // The outer optional says that the cell was filled, the inner one that the status in it is
  // empty. A new session thus holds "no status" as a value, not a cell still waiting for one.
  EXPECT_EQ(status->tryTake(), std::optional<std::optional<StatusPair>>(std::optional<StatusPair>{}));
  EXPECT_FALSE(data->lastStatus.get());
  EXPECT_FALSE(data->itemTables.get());
  EXPECT_FALSE(data->loadedState.get());
  EXPECT_FALSE(data->lastStoredState.get());
  EXPECT_TRUE(data->luaInstances);
  // The time starts near the present, not at the clock's zero point, so a new session does not
  // look long idle.
  EXPECT_LT(std::chrono::system_clock::now() - data->lastRequestDone.get(), 5s);
  // No status text yet: the play log cannot be named.
  EXPECT_THROW(data->logDbAction(s.item->ref, [](sqlite3*) {}), InternalError);
}

TEST_F(ConnectionHandlerTest, FailedHandlerGivesTheErrorPage) {
  // The worker's failure travels through the reply as an exception pointer, and the handler turns
  // it into a 500 page with the error's display text.
  Served s = serve("GET /main.php HTTP/1.1\r\nHost: localhost\r\n\r\n", [](const RequestItem&) {
    return ReplyOutcome(std::make_exception_ptr(InternalError("the game is gone")));
  });
  EXPECT_EQ(s.reply, "HTTP/1.1 500 \r\n" + kPlainHead + "Error:\n\n" + displayText(InternalError("the game is gone")));
}

TEST_F(ConnectionHandlerTest, UnreadableRequestGetsNoReply) {
  struct Case {
    Text raw, console;
  };
  // The third request needs the `s` suffix: a plain literal would be cut at the NUL when converted
  // to a string. The console lines for bad header values give the header's name and not its value.
  for (const Case& c : {
           Case{"GET /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: zz\r\n\r\n",
                "recverror unrecognized Content-Length value zz\n"},
           // Forwarded, a bare CR or NUL would end the header line at the game.
           Case{"POST /x HTTP/1.1\r\nHost: localhost\r\nCookie: x=1\rjunk\r\nContent-Length: 3\r\n\r\na=1",
                "recverror parseRequestHead Invalid header value: \"Cookie\"\n"},
           Case{"GET /x HTTP/1.1\r\nHost: localhost\r\nUser-Agent: a\0b\r\n\r\n"s,
                "recverror parseRequestHead Invalid header value: \"User-Agent\"\n"},
       }) {
    SCOPED_TRACE(c.console);
    // Stdout is captured for the whole process. `serve` joins the handler before returning, so its
    // output is complete when the capture ends.
    testing::internal::CaptureStdout();
    Served s = serve(c.raw);
    Text console = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(s.item);
    EXPECT_EQ(s.reply, "");
    EXPECT_EQ(console, c.console);
    EXPECT_EQ(sessionCount(), 0u);
  }
}

TEST_F(ConnectionHandlerTest, BodyBeyondTheLimitIsRefusedUnread) {
  // The limit is inclusive: four bytes pass, five do not. For the chunked case the data counts, 2
  // + 3 = 5 bytes, and the request is refused although no Content-Length announced it.
  context_.maxRequestBody = 4;
  const Text refused = "HTTP/1.1 413 \r\n" + kPlainHead +
                       "Error: the request body is larger than 4 bytes (QUORVANE_MAX_REQUEST_BODY); it was not sent on.";
  struct Case {
    Text head, body;
    bool served;
  };
  for (const Case& c : {
           Case{"Content-Length: 4", "a=12", true},
           Case{"Content-Length: 5", "a=123", false},
           Case{"Transfer-Encoding: chunked", "2\r\na=\r\n3\r\n123\r\n0\r\n\r\n", false},
       }) {
    SCOPED_TRACE(c.head);
    testing::internal::CaptureStdout();
    Served s = serve("POST /x HTTP/1.1\r\nHost: localhost\r\n" + c.head + "\r\n\r\n" + c.body);
    Text console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.item.has_value(), c.served);
    if (!c.served) {
      EXPECT_EQ(s.reply, refused);
      EXPECT_EQ(console, "recverror receiveHTTP Body larger than 4 bytes\n");
    }
  }
  EXPECT_EQ(sessionCount(), 1u);  // the one request that was served
}

// A web site that points its own name at 127.0.0.1 must not become
// same-origin with the proxy.
TEST_F(ConnectionHandlerTest, OnlyRequestsForThisMachinesLoopbackAreServed) {
  // `hostLines` holds complete header lines with their CRLF, so it can also stand for no Host
  // header at all or for two of them.
  struct Case {
    Text hostLines;
    bool served;
  };
  // The host is compared as a whole and without regard to case, with an optional numeric port. A
  // name that merely begins with an accepted one fails, as do another 127.x address, an empty
  // host, and a second Host line after a good one.
  for (const Case& c : {
           Case{"", true},
           Case{"Host: localhost\r\n", true},
           Case{"Host: LocalHost:18481\r\n", true},
           Case{"Host: 127.0.0.1:80\r\n", true},
           Case{"Host: [::1]\r\n", true},
           Case{"Host: [::1]:18481\r\n", true},
           Case{"Host: attacker.example\r\n", false},
           Case{"Host: attacker.example:18481\r\n", false},
           Case{"Host: localhost.attacker.example\r\n", false},
           Case{"Host: 127.0.0.1.nip.io\r\n", false},
           Case{"Host: 127.0.0.2\r\n", false},
           Case{"Host: localhost:80x\r\n", false},
           Case{"Host: \r\n", false},
           Case{"Host: localhost\r\nHost: attacker.example\r\n", false},
       }) {
    // The liveness path is among the targets because the host check has to come before it as well
    // as before queueing.
    for (const char* target : {"/main.php", "/quorvane-test", "/custom-logs?pwd=x"}) {
      SCOPED_TRACE(c.hostLines + target);
      Served s = serve(Text("GET ") + target + " HTTP/1.1\r\n" + c.hostLines + "Cookie: PHPSESSID=abc\r\n\r\n");
      if (c.served) {
        // A served liveness request is answered without an item, so only the other two targets may
        // have one.
        EXPECT_EQ(s.item.has_value(), Text(target) != "/quorvane-test");
        // `rfind` with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(s.reply.rfind("HTTP/1.1 200 ", 0), 0u) << s.reply;
      } else {
        EXPECT_FALSE(s.item);
        EXPECT_EQ(s.reply.rfind("HTTP/1.1 403 \r\nContent-Type: text/html; charset=UTF-8\r\n", 0), 0u) << s.reply;
        EXPECT_NE(s.reply.find("localhost, 127.0.0.1 or [::1]"), Text::npos) << s.reply;
      }
    }
  }
  // The requests all carry the same cookie, so the served ones share a single session.
  EXPECT_EQ(sessionCount(), 1u);  // made by the served requests alone
}

TEST_F(ConnectionHandlerTest, FailedSessionCreationLeavesTheTableAsItWas) {
  // The handler thread reads this flag inside `newChannel`; it is changed only while no `serve`
  // call is running.
  failChannels_ = true;
  Served s = serve("GET /main.php HTTP/1.1\r\nHost: localhost\r\nCookie: PHPSESSID=abc\r\n\r\n");
  // The browser is told why; nothing is queued and no session is kept.
  EXPECT_FALSE(handlerThrew_);
  EXPECT_FALSE(s.item);
  EXPECT_EQ(s.reply.rfind("HTTP/1.1 500 \r\n", 0), 0u) << s.reply;
  EXPECT_NE(s.reply.find("\r\n\r\nError:\n\n"), Text::npos) << s.reply;
  EXPECT_EQ(sessionCount(), 0u);
  failChannels_ = false;
  // The same cookie works once channels can be made again, so the failed attempt left no entry
  // that would block it.
  EXPECT_TRUE(serve("GET /main.php HTTP/1.1\r\nHost: localhost\r\nCookie: PHPSESSID=abc\r\n\r\n").item);
  EXPECT_EQ(sessionCount(), 1u);
}

// The extra product is added when the browser's text contains "Safari" but not "Chrome", since
// Chrome names Safari too. An empty browser text still adds its separating space, giving " )",
// while a missing one adds nothing.
TEST(OutgoingUserAgent, FollowsTheSafariRule) {
  // The parenthesis stays open here; each expected value closes it after the browser's text.
  const Text base = productToken() + " (" + platformName();
  const Text workaround = " NginxSafariBugWorkaround/1.0 (Faking Chrome/version)";
  struct Case {
    std::optional<Text> browser;
    Text expected;
  };
  for (const Case& c : {
           Case{std::nullopt, base + ")"},
           Case{"", base + " )"},
           Case{"Gecko/20100101 Firefox/120.0", base + " Gecko/20100101 Firefox/120.0)"},
           Case{"AppleWebKit/605.1.15 Version/17.0 Safari/605.1.15",
                base + " AppleWebKit/605.1.15 Version/17.0 Safari/605.1.15)" + workaround},
           Case{"AppleWebKit/537.36 Chrome/120.0 Safari/537.36", base + " AppleWebKit/537.36 Chrome/120.0 Safari/537.36)"},
           Case{"my safari", base + " my safari)"},  // case-sensitive
       }) {
    SCOPED_TRACE(c.browser.value_or("(none)"));
    EXPECT_EQ(outgoingUserAgent(c.browser), c.expected);
  }
}

TEST(BytesSetting, TakesAWholeNumberOfBytesOnly) {
  constexpr const char* kName = "QUORVANE_MAX_REQUEST_BODY";
  {
    ScopedEnv unset(kName, nullptr);
    // The default of 7 applies only when the variable is unset; a variable set to an empty string
    // is an error, as the last loop shows.
    EXPECT_EQ(bytesSetting(kName, 7), 7u);
  }
  for (const char* value : {"0", "1048576"}) {
    ScopedEnv set(kName, value);
    EXPECT_EQ(bytesSetting(kName, 7), std::stoull(value));
  }
  // A sign, a unit, a leading space and a number too large for 64 bits are each refused, not cut
  // down to a usable part.
  for (const char* value : {"", "-1", "8MiB", " 5", "99999999999999999999999"}) {
    ScopedEnv set(kName, value);
    try {
      bytesSetting(kName, 7);
      // Reached only if nothing was thrown; it records the failure and lets the loop go on to the
      // next value.
      ADD_FAILURE() << value;
    } catch (const InternalError& e) {
      EXPECT_EQ(displayText(e), displayText(InternalError(Text("Invalid number of bytes in ") + kName + ": " + value)));
    }
  }
}

TEST(UpstreamText, ProxyWinsOverTheServer) {
  EXPECT_EQ(upstreamText("http://game/", std::nullopt), "http://game/");
  EXPECT_EQ(upstreamText("http://game/", Text("proxy:8080")), "proxy://proxy:8080/");
  EXPECT_EQ(upstreamText("http://game/", Text("")), "proxy:///");
}

}  // namespace
}  // namespace quorvane
