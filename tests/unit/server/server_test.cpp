// The server's pieces: the listening socket, the page worker's log lines
// around a request, the loading-phase answer, and the session table under
// concurrent first requests.
#include "server/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "read_all.h"
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "logging/log_file.h"
#include "vyr/connection_channel.h"
#include "server/session_table.h"
#include "vyr/http_lowlevel.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

using testing_support::readAll;

// A TCP socket bound to a free loopback port; `address` is set to where.
Socket boundToLoopback(sockaddr_in& address) {
  Socket s = newTcpSocket();
  // Zeroing leaves the port at 0, which asks the system to choose a free one. getsockname then
  // overwrites the address with the port it chose. The socket is bound but not listening; a caller
  // that wants connections calls listen itself.
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The second call is skipped when bind fails, so errno belongs to the call that went wrong.
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::system_error(errno, std::generic_category(), "bind to loopback");
  return s;
}

// ---- listening socket ----

TEST(ListeningSocket, RefusesPortsOutsideTheTcpRange) {
  // The large values catch a port that is narrowed before it is checked: 70000 cut to 16 bits
  // would be the valid port 4464, and 1 << 40 cut to 32 bits would be 0.
  for (std::int64_t port : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{65536}, std::int64_t{70000},
                            std::int64_t{1} << 40}) {
    SCOPED_TRACE(port);
    EXPECT_THROW(openListeningSocket(port), InternalError);
  }
}

TEST(ListeningSocket, ListensOnLoopbackOnlyAndRefusesAPortInUse) {
  // A free port, found by the system.
  sockaddr_in any{};
  // The temporary socket is closed at once, so its port is free again for the listener; any keeps
  // the number.
  boundToLoopback(any).close();
  const int port = ntohs(any.sin_port);
  socklen_t length = 0;

  Socket listening = openListeningSocket(port);
  sockaddr_in bound{};
  length = sizeof bound;
  // Asks the socket itself where it is bound. Address and port come back in network byte order,
  // hence ntohl and ntohs.
  ASSERT_EQ(::getsockname(listening.fd(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
  EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(bound.sin_port), port);
  try {
    // The first listener is still open here, so the port is taken. The message must name bind,
    // which shows at which step the second one failed.
    openListeningSocket(port);
    FAIL() << "a second listener on the same port";
  } catch (const std::system_error& e) {
    EXPECT_NE(Text(e.what()).find("bind"), Text::npos) << e.what();
  }
}

// ---- the page worker's lines ----

class PageItemTest : public ::testing::Test {
 protected:
  PageItemTest() {
    // The process id in the name keeps test processes that run side by side out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() / ("qv-server-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto global = std::make_shared<GlobalRefStuff>();
    global->downloadLogHandle = std::make_shared<LogFile>((dir_ / "files-downloaded.txt").string());
    global->timingLogHandle = std::make_shared<LogFile>((dir_ / "timing-log.txt").string());
    global->luaLogHandle = std::make_shared<LogFile>((dir_ / "lua-log.txt").string());
    global->httpLogHandle = std::make_shared<LogFile>((dir_ / "http-log.txt").string());
    queue_ = std::make_shared<LogQueue>();
    // Both log slots share one queue, so writeLogs() drains everything in the order it was queued.
    serverRef_.logRefStuff = LogRefStuff{queue_, queue_};
    serverRef_.globalRefStuff = global;
  }
  ~PageItemTest() override { std::filesystem::remove_all(dir_); }

  // Runs the queued log actions, as the log writer would.
  void writeLogs() {
    while (auto action = queue_->tryPop()) (*action)();
  }

  // A file that cannot be opened gives an empty list, the same as an empty file.
  std::vector<Text> lines(const char* name) {
    std::ifstream in(dir_ / name);
    std::vector<Text> out;
    for (Text line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  RequestItem item(const Text& uri, OptFormFields params) {
    // The item carries an empty reference of its own; the logs are reached through serverRef_,
    // which is passed to servePageItem separately.
    return RequestItem{Uri::parse(uri), std::move(params), RefType{}, std::make_shared<ReplyOutcomeBox>()};
  }

  std::filesystem::path dir_;
  LogQueuePtr queue_;
  RefType serverRef_;
};

// The first group is the time, padded with spaces to a fixed width of 35. Without a fraction the
// date and time take 19 characters and " UTC" 4, which leaves 12 spaces. A fraction, when present,
// does not end in a zero.
const std::regex kStart(R"(  \[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d*[1-9])? UTC *) >\] creating response for: /main\.php\?x=1)");
// Differs from the start line in the arrow and in the time taken, given in milliseconds with one
// decimal.
const std::regex kEnd(
    R"(  \[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d*[1-9])? UTC *) <\] creating response for: /main\.php\?x=1 \( *\d+\.\dms\))");

TEST_F(PageItemTest, WritesTheFetchedUrlAndTimingLinesAroundTheHandler) {
  bool ran = false;
  RequestHandler handler = [&](const Uri& uri, const OptFormFields& params, const RefType&) {
    ran = true;
    EXPECT_EQ(uri.text(), "/main.php?x=1");
    EXPECT_FALSE(params);
    return HttpResponse{200, "", {}, "page"};
  };
  ReplyOutcome outcome = servePageItem(handler, serverRef_, item("/main.php?x=1", std::nullopt));
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(outcome));
  EXPECT_EQ(std::get<HttpResponse>(outcome).body, "page");
  EXPECT_TRUE(ran);
  // Serving the item only queues the log actions; the files have nothing to compare until these
  // have run.
  writeLogs();
  EXPECT_EQ(lines("files-downloaded.txt"), std::vector<Text>{"\"proxy:/main.php?x=1\"  Nothing"});
  std::vector<Text> timing = lines("timing-log.txt");
  // One line for the request, then one before and one after the handler.
  ASSERT_EQ(timing.size(), 3u);
  EXPECT_EQ(timing[0], "request: /main.php?x=1");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(timing[1], m, kStart)) << timing[1];
  EXPECT_EQ(m[1].length(), 35);
  ASSERT_TRUE(std::regex_match(timing[2], m, kEnd)) << timing[2];
  EXPECT_EQ(m[1].length(), 35);
  EXPECT_TRUE(lines("lua-log.txt").empty());
}

TEST_F(PageItemTest, FormFieldsAreLoggedWithSecretsMasked) {
  RequestHandler handler = [](const Uri&, const OptFormFields&, const RefType&) { return HttpResponse{}; };
  servePageItem(handler, serverRef_,
                item("/login.php", FormFields{{"loginname", "Bob \"B\""}, {"password", "hunter2"}, {"x", "\xe9"}}));
  writeLogs();
  std::vector<Text> downloaded = lines("files-downloaded.txt");
  ASSERT_EQ(downloaded.size(), 1u);
  const Text& line = downloaded[0];
  // rfind with position 0 tests for a prefix. The expected text stops just before the password's
  // value, so the form of the mask is left open and the next check makes sure the real value is
  // gone.
  EXPECT_EQ(line.rfind(R"("proxy:/login.php"  Just [("loginname","Bob \"B\""),("password",)", 0), 0u) << line;
  EXPECT_EQ(line.find("hunter2"), Text::npos) << line;
  EXPECT_NE(line.find(R"(("x","\233")])"), Text::npos) << line;
}

TEST_F(PageItemTest, FailingHandlerBecomesTheOutcomeWithoutAnEndLine) {
  RequestHandler handler = [](const Uri&, const OptFormFields&, const RefType&) -> HttpResponse {
    throw InternalError("no page");
  };
  testing::internal::CaptureStdout();
  ReplyOutcome outcome = servePageItem(handler, serverRef_, item("/main.php?x=1", std::nullopt));
  Text console = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(outcome));
  EXPECT_THROW(std::rethrow_exception(std::get<std::exception_ptr>(outcome)), InternalError);
  EXPECT_NE(console.find("log:creating response for: /main.php?x=1 exception: "), Text::npos) << console;
  writeLogs();
  std::vector<Text> timing = lines("timing-log.txt");
  // The request and start lines are there, but the end line is missing because the handler threw.
  ASSERT_EQ(timing.size(), 2u);
  EXPECT_TRUE(std::regex_match(timing[1], kStart)) << timing[1];
  // The depth must go back to zero on the failing path too, or it would stay raised for later
  // requests.
  EXPECT_EQ(serverRef_.globalRefStuff->timingDepth.load(), 0);
}

TEST(RunHandler, AnyFailureBecomesTheOutcome) {
  RequestItem item{Uri::parse("/x"), std::nullopt, RefType{}, std::make_shared<ReplyOutcomeBox>()};
  ReplyOutcome failed = runHandler([](const Uri&, const OptFormFields&, const RefType&) -> HttpResponse {
    throw std::runtime_error("chat broke");
  }, item);
  EXPECT_EQ(replyFor(failed).body, "Error:\n\nchat broke");
  // An int is not a std::exception, so this checks that the handler's caller catches whatever is
  // thrown and still has a reply to send.
  ReplyOutcome odd = runHandler([](const Uri&, const OptFormFields&, const RefType&) -> HttpResponse { throw 42; }, item);
  EXPECT_EQ(replyFor(odd).status, 500);
}

// ---- one connection ----

Text serveRaw(bool loaded, const Text& request, ConnectionContext context = {}) {
  // fds[0] is the served end and fds[1] plays the browser. The thread wraps the first in a Socket
  // that serveConnection takes over, so only the second is closed here.
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::thread t([fd = fds[0], loaded, context] { serveConnection(Socket(fd), loaded, context); });
  EXPECT_EQ(::write(fds[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ::shutdown(fds[1], SHUT_WR);  // so the closing drain ends at once
  Text reply = readAll(fds[1]);  // ends when the thread closes its side
  t.join();
  ::close(fds[1]);
  return reply;
}

TEST(ServeConnection, LoadingPhaseAnswers503ToEveryRequest) {
  const Text expected =
      "HTTP/1.1 503 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
      "Error: Quorvane is still loading data files. Try again in a minute.";
  for (const char* request : {"GET /quorvane-test HTTP/1.1\r\nHost: localhost\r\n\r\n",
                              "POST /login.php HTTP/1.1\r\nContent-Length: 3\r\n\r\na=b",
                              "GET /x HTTP/1.1\r\nContent-Length: zz\r\n\r\n"}) {  // not readable: answered too
    SCOPED_TRACE(request);
    // The whole reply is compared, including the space that stays after 503 where a reason phrase
    // could stand.
    EXPECT_EQ(serveRaw(false, request), expected);
  }
}

TEST(ServeConnection, SessionFailuresArePrintedAndAnswered) {
  // Loaded, but no channel can be made: the handling fails after reading.
  ConnectionContext context;
  // The map is real and empty, so the request gets as far as making a new session, and newChannel
  // then throws. The same message must reach both the console and the browser.
  context.sessionMap = std::make_shared<SessionMapBox>(SessionMap{});
  context.newChannel = [](const Text&) -> std::shared_ptr<ConnChan> { throw std::runtime_error("no channel"); };
  testing::internal::CaptureStdout();
  Text reply = serveRaw(true, "GET /main.php HTTP/1.1\r\nHost: localhost\r\n\r\n", context);
  Text console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(reply, "HTTP/1.1 500 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
                   "Error:\n\nno channel");
  EXPECT_NE(console.find("proxyError Some: no channel\n"), Text::npos) << console;
}

TEST(ServeConnection, TheBrowsersSocketSendsWithoutDelay) {
  sockaddr_in address{};
  Socket listening = boundToLoopback(address);
  ASSERT_EQ(::listen(listening.fd(), 1), 0);
  socklen_t length = 0;
  Socket browser = newTcpSocket();
  // The connection is completed by the listen queue, so connecting before accepting does not block
  // this single thread.
  ASSERT_EQ(::connect(browser.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Socket accepted(::accept(listening.fd(), nullptr, nullptr));
  ASSERT_TRUE(accepted.valid());
  // Has to come before accepted is moved into the thread. A duplicate shares the socket's options,
  // so TCP_NODELAY can be read later. It also keeps the socket open, so closing the served
  // descriptor does not by itself end the stream that readAll waits on.
  Socket watch(::dup(accepted.fd()));  // the same socket, after serveConnection has closed its descriptor
  std::thread t([s = std::make_shared<Socket>(std::move(accepted))]() mutable {
    serveConnection(std::move(*s), false, ConnectionContext{});
  });
  const Text request = "GET /x HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(browser.fd(), request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  ::shutdown(browser.fd(), SHUT_WR);
  // The connection is served with loaded set to false, so the answer is the loading one.
  EXPECT_NE(readAll(browser.fd()).find("503"), Text::npos);
  t.join();
  int on = 0;
  length = sizeof on;
  ASSERT_EQ(::getsockopt(watch.fd(), IPPROTO_TCP, TCP_NODELAY, &on, &length), 0);
  EXPECT_EQ(on, 1);
}

// Each read has its timeout; a browser that sends its head a byte at a time
// must still lose its thread and descriptor once the browser timeout passes.
TEST(ServeConnection, AHeadTrickledAByteAtATimeEndsAtTheBrowserTimeout) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Socket browser(fds[1]);
  ConnectionContext context;
  // Longer than the 50 ms between bytes below, so a limit on single reads would not trip; only a
  // limit on the whole head ends this connection.
  context.browserTimeout = 300ms;
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  std::thread t([fd = fds[0], context] { serveConnection(Socket(fd), false, context); });
  const Text line = "GET /main.php HTTP/1.1\r\nX-Slow: ";
  ASSERT_EQ(::send(browser.fd(), line.data(), line.size(), 0), static_cast<ssize_t>(line.size()));
  std::atomic<bool> served{false};
  std::thread trickle([&] {
    // Up to 100 bytes at 50 ms each is about 5 seconds, well past the 2 seconds allowed below, so
    // a server that waits for the trickle to stop fails the test.
    for (int i = 0; i < 100 && !served; ++i) {
      std::this_thread::sleep_for(50ms);
      // Once the served end is closed a send would raise SIGPIPE and kill the test process;
      // MSG_NOSIGNAL turns that into an error, which ends the loop.
      if (::send(browser.fd(), "a", 1, MSG_NOSIGNAL) <= 0) return;
    }
  });
  t.join();
  served = true;
  // Measured before the trickle thread is joined, so its last sleep is not counted.
  const auto took = std::chrono::steady_clock::now() - start;
  trickle.join();
  Text console = testing::internal::GetCapturedStdout();
  EXPECT_LT(took, 2s);
  EXPECT_NE(console.find("proxyError IO: read timed out"), Text::npos) << console;
}

TEST(IoErrors, AreTheOperatingSystemsFailures) {
  // The end of a stream and a read timeout count as I/O failures along with std::system_error. The
  // console lines above show the same division: "IO" for the timeout and "Some" for a plain
  // runtime_error.
  EXPECT_TRUE(isIoError(std::system_error(std::make_error_code(std::errc::connection_reset))));
  EXPECT_TRUE(isIoError(EndOfStream("end")));
  EXPECT_TRUE(isIoError(ReadTimeout("slow")));
  EXPECT_FALSE(isIoError(InternalError("Invalid URI: x")));
  EXPECT_FALSE(isIoError(std::runtime_error("other")));
}

// ---- session table ----

ServerSessionType sessionWith(int tag) {
  // The tag is kept as the last status, so a test can tell which creation a session came from. The
  // other two members stay null because the table tests do not use them.
  auto data = std::make_shared<SessionDataType>();
  data->lastStatus.set(std::to_string(tag));
  return ServerSessionType{nullptr, nullptr, data};
}

TEST(SessionTableConcurrency, FirstRequestsWithOneKeyMakeOneSession) {
  SessionMapBox table{SessionMap{}};
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  std::vector<SessionDataPtr> got(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // The 20 ms pause keeps the first creation under way while the other threads ask for the
      // same key. Each thread writes its own element of got, so the vector needs no lock.
      got[i] = findOrCreateSession(table, {Text("id"), "up"}, [&] {
                 std::this_thread::sleep_for(20ms);
                 return sessionWith(made++);
               }).sessionData;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  // Compares pointers: all eight callers must hold the same session object, not equal copies.
  for (const auto& d : got) EXPECT_EQ(d, got[0]);
  EXPECT_EQ(table.lock()->size(), 1u);
}

TEST(SessionTableConcurrency, SlowCreationHoldsUpNoOtherKey) {
  SessionMapBox table{SessionMap{}};
  std::atomic<bool> release{false};
  // This creation runs until release is set. Its key appears in the table before it ends, which
  // the loop below waits for, and the table can be locked meanwhile. If creation held the lock,
  // the test would hang here instead of failing a check.
  std::thread slow([&] {
    findOrCreateSession(table, {std::nullopt, "up"}, [&] {
      while (!release) std::this_thread::sleep_for(1ms);
      return sessionWith(1);
    });
  });
  while (table.lock()->empty()) std::this_thread::sleep_for(1ms);
  // Another key is served while the first creation still runs.
  EXPECT_EQ(findOrCreateSession(table, {Text("other"), "up"}, [] { return sessionWith(2); }).sessionData->lastStatus.get(),
            std::optional<Text>("2"));
  // Set after the other key has been answered, so that answer cannot have waited for the slow
  // creation.
  release = true;
  slow.join();
  EXPECT_EQ(table.lock()->size(), 2u);
}

TEST(SessionTableConcurrency, FailedCreationFailsItsWaitersAndIsRetried) {
  SessionMapBox table{SessionMap{}};
  std::atomic<bool> release{false};
  std::atomic<int> failures{0};
  std::thread creator([&] {
    try {
      // The return type is written out because the body only throws; it would otherwise be deduced
      // as void.
      findOrCreateSession(table, {Text("k"), "up"}, [&]() -> ServerSessionType {
        while (!release) std::this_thread::sleep_for(1ms);
        throw std::runtime_error("no channel");
      });
    } catch (const std::runtime_error&) {
      ++failures;
    }
  });
  while (table.lock()->empty()) std::this_thread::sleep_for(1ms);
  std::thread waiter([&] {
    try {
      // This function would succeed if it ran. The waiter must get the creator's exception
      // instead, since it joined a creation already under way.
      findOrCreateSession(table, {Text("k"), "up"}, [] { return sessionWith(9); });
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "no channel");
      ++failures;
    }
  });
  std::this_thread::sleep_for(50ms);  // let the waiter find the creation under way
  release = true;
  creator.join();
  waiter.join();
  // One failure from the creator and one from the waiter.
  EXPECT_EQ(failures.load(), 2);
  // The key was taken out again: the next request makes the session.
  auto session = findOrCreateSession(table, {Text("k"), "up"}, [] { return sessionWith(3); });
  EXPECT_TRUE(session.sessionData);
  // The failed attempt has left no second entry behind.
  EXPECT_EQ(table.lock()->size(), 1u);
}

}  // namespace
}  // namespace quorvane
