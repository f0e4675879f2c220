// Page fetching of a session: serverRequest through a real connection channel
// to a loopback game server (redirects, cookies, status cells, log lines),
// the raw fetches' URL check over fake callbacks, and the plain login.
#include "vyr/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "logging/log_file.h"
#include "vyr/connection_channel.h"

namespace quorvane {
namespace {

// ---- a plain loopback game server: keeps connections open, answers in order ----

struct Received {
  // Tests compare this whole line, and the client puts the absolute URI in it, so handlers look
  // for a path with find rather than expecting it right after the method.
  Text requestLine;
  std::vector<Text> headerLines;
  Text body;
  // Counts accepted connections from 1, so two requests with equal numbers came over the same TCP
  // connection.
  int connection = 0;
};

// Gives the value after the 8 characters of "Cookie: ", or "-" when no such line was sent, which
// keeps a missing cookie distinct from an empty one.
Text cookieOf(const Received& r) {
  for (const auto& line : r.headerLines)
    if (line.rfind("Cookie: ", 0) == 0) return line.substr(8);
  return "-";
}

// Matches the complete line, so case, spacing and value must all agree.
bool hasHeader(const Received& r, const Text& line) {
  return std::find(r.headerLines.begin(), r.headerLines.end(), line) != r.headerLines.end();
}

// Each extra header must bring its own "\r\n", because the blank line ending the head follows
// directly. The computed Content-Length lets the client find the end of the body while the
// connection stays open.
Text ok(const Text& body, const Text& extraHeaders = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

// The location goes out exactly as given, which lets a test send one with a space in it. The zero
// length marks the reply as complete without closing the connection.
Text redirect(const Text& location, const Text& extraHeaders = "") {
  return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\n" + extraHeaders + "Content-Length: 0\r\n\r\n";
}

class GameServer {
 public:
  using Handler = std::function<Text(const Received&)>;

  // The address keeps port 0, so the kernel picks a free port. Listening starts before the
  // acceptor thread does, so a client may connect as soon as the constructor returns.
  explicit GameServer(Handler handler) : handler_(std::move(handler)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listenFd_, 64), 0);
    // Reads back the port the kernel chose; base() builds its URL from it.
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (int number = 1;; ++number) {
        int fd = ::accept(listenFd_, nullptr, nullptr);
        // The destructor's shutdown of the listening socket makes accept fail, which is how this
        // thread ends.
        if (fd < 0) return;
        // Covers both containers, so a descriptor and its thread are added as one step; the number
        // is passed by value because the loop goes on counting.
        std::lock_guard lock(mutex_);
        fds_.push_back(fd);
        threads_.emplace_back([this, fd, number] { serve(fd, number); });
      }
    });
  }

  // The order matters: stop the acceptor first so that no further connection can be added, then
  // wake the connection threads, join them, and close descriptors last. Closing earlier could let
  // the system reuse a number that a thread is still reading from.
  ~GameServer() {
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listenFd_);
    {
      // The lock ends before the joins below, since a connection thread may still need the mutex
      // to record its request and would otherwise never finish.
      std::lock_guard lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
  }

  Text base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Returns a copy taken under the lock, so a test can inspect it while connections are still
  // being served.
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  // Answers the requests of one connection in order until the peer closes or the destructor shuts
  // the socket down. Bytes read beyond one request stay in the buffer and begin the next.
  void serve(int fd, int number) {
    Text buffer;
    char chunk[4096];
    // Appends whatever one recv delivers, which may be part of a request or more than one; false
    // means closed or failed and ends the thread.
    auto fill = [&] {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) buffer.append(chunk, static_cast<size_t>(n));
      return n > 0;
    };
    for (;;) {
      size_t end;
      while ((end = buffer.find("\r\n\r\n")) == Text::npos)
        if (!fill()) return;
      Received r;
      r.connection = number;
      size_t at = buffer.find("\r\n");
      r.requestLine = buffer.substr(0, at);
      size_t length = 0;
      // The first "\r\n" of the blank-line marker also ends the last header, so the bound is end +
      // 2. For "A\r\nB: 1\r\n\r\n", end is 7: the header is read from 3 up to 7, then at becomes 9
      // and the loop stops. With no headers it doesn't run at all.
      for (at += 2; at < end + 2;) {
        size_t next = buffer.find("\r\n", at);
        r.headerLines.push_back(buffer.substr(at, next - at));
        // The prefix is 15 characters long and stoul skips the space after it. Without this header
        // the length stays 0 and the body is empty.
        if (r.headerLines.back().rfind("Content-Length:", 0) == 0) length = std::stoul(r.headerLines.back().substr(15));
        at = next + 2;
      }
      // Drops the head with its four-byte terminator, so that the buffer size can be compared with
      // the body length alone.
      buffer.erase(0, end + 4);
      while (buffer.size() < length)
        if (!fill()) return;
      r.body = buffer.substr(0, length);
      // Removes just the body, keeping the start of a following request that arrived in the same
      // read.
      buffer.erase(0, length);
      {
        // Recorded before the reply is sent, so a test that has its reply will find the request in
        // received().
        std::lock_guard lock(mutex_);
        received_.push_back(r);
      }
      // Runs without the mutex and on the connection's own thread, so handlers can run at the same
      // time when several connections are open.
      Text reply = handler_(r);
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  // Guards fds_, threads_ and received_ while the threads run; mutable so that the const
  // received() can lock it.
  mutable std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::vector<Received> received_;
};

// ---- a session reference over a channel to the server ----

class PageFetchConcurrency : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's log files.
    logDir_ = std::filesystem::temp_directory_path() / ("quorvane-http-" + std::to_string(::getpid()));
    std::filesystem::create_directories(logDir_);
  }
  void TearDown() override {
    // With an error code, remove_all reports a failed cleanup here instead of throwing out of
    // TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(logDir_, ignored);
  }

  RefType refFor(const GameServer& server, std::optional<Text> cookie = Text("PHPSESSID=abc")) {
    return refFor(server.base(), std::move(cookie));
  }
  // Builds a reference with its own channel, log handle and global state, while session_ and
  // httpQueue_ belong to the fixture and are shared by every reference made in one test.
  RefType refFor(const Text& base, std::optional<Text> cookie = Text("PHPSESSID=abc")) {
    RefType ref;
    ref.logRefStuff = {std::make_shared<LogQueue>(), httpQueue_};
    // Stands in for the status check. The label is noted when the check is asked for, even if it
    // is set to fail, so tests can wait for the label in both cases.
    ref.processingRefStuff.getCachedStatus = [this](const RefType&, const Text& label) -> StatusWaiterAction {
      {
        std::lock_guard lock(mutex_);
        statusLabels_.push_back(label);
      }
      // The exception comes from running the returned action, not from asking for it.
      if (statusFails_) return []() -> Waiter<StatusPair> { throw NotLoggedInException(); };
      return [label] { return Waiter<StatusPair>::ready({"{}", label}); };
    };
    ref.otherRefStuff = OtherRefStuff{ConnectionType{cookie, "agent/3", mkUri(base), newConnChan(base)}, session_};
    ref.stateAvailable = false;
    ref.globalRefStuff = std::make_shared<GlobalRefStuff>();
    ref.globalRefStuff->httpLogHandle = std::make_shared<LogFile>((logDir_ / "http-log.txt").string());
    return ref;
  }

  // Runs the queued http-log actions and returns the file's lines.
  std::vector<Text> httpLogLines() {
    while (auto action = httpQueue_->tryPop()) (*action)();
    std::vector<Text> lines;
    std::ifstream in(logDir_ / "http-log.txt");
    // Reads from the top of the file, so a second call returns the earlier lines as well.
    for (Text line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Copies under the lock because the prefetch adds labels from another thread while tests poll.
  std::vector<Text> statusLabels() {
    std::lock_guard lock(mutex_);
    return statusLabels_;
  }

  // Starts with a cell already installed, holding no status, so a test has a known cell to compare
  // with after a fetch.
  SessionDataPtr session_ = [] {
    auto s = std::make_shared<SessionDataType>();
    s->statusVarRef.set(std::make_shared<StatusCell>(std::optional<StatusPair>{}));
    return s;
  }();
  LogQueuePtr httpQueue_ = std::make_shared<LogQueue>();
  // Atomic because the test sets it while the status check may read it on the prefetch thread.
  std::atomic<bool> statusFails_{false};
  std::filesystem::path logDir_;
  std::mutex mutex_;
  std::vector<Text> statusLabels_;
};

TEST_F(PageFetchConcurrency, PostLogsTheUriWithThePrintedFields) {
  GameServer server([](const Received& r) { return ok("posted " + r.body); });
  RefType ref = refFor(server);
  // Passing form fields makes this a POST; the handler echoes the body, so the reply shows that
  // the server gets the real password that the log masks.
  ServerReply reply =
      serverRequestWithHeaders(ref, mkUri("/form.php?x=1"), FormFields{{"a", "1"}, {"password", "hunter2"}}, false)
          .get();
  EXPECT_EQ(reply.page.body, "posted a=1&password=hunter2");
  EXPECT_EQ(reply.page.uri.text(), server.base() + "form.php?x=1");
  auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].requestLine, "POST " + server.base() + "form.php?x=1 HTTP/1.1");
  EXPECT_EQ(cookieOf(received[0]), "PHPSESSID=abc");
  EXPECT_TRUE(hasHeader(received[0], "User-Agent: agent/3"));

  auto lines = httpLogLines();
  ASSERT_EQ(lines.size(), 1u);
  const Text label = "/form.php?x=1 [(\"a\",\"1\"),(\"password\",\"********\")]";
  // Only the tail is compared, leaving the front of the line open. A line shorter than the label
  // would make substr throw and so fail the test.
  EXPECT_EQ(lines[0].substr(lines[0].size() - label.size()), label) << lines[0];
  EXPECT_EQ(lines[0].find("hunter2"), Text::npos) << "a password never reaches the log";
  EXPECT_GT(session_->lastRequestDone.get(), UtcTime{}) << "the reply time is kept for the next log line";
}

TEST_F(PageFetchConcurrency, RelativeRedirectStaysOnTheChannel) {
  GameServer server([](const Received& r) {
    if (r.requestLine.find("/start.php") != Text::npos)
      return redirect("/next.php?a b", "Set-Cookie: fresh=1; path=/\r\nX-Dropped: 1\r\n");
    return ok("next", "Set-Cookie: later=2\r\n");
  });
  RefType ref = refFor(server);
  testing::internal::CaptureStdout();
  ServerReply reply = serverRequestWithHeaders(ref, mkUri("/start.php"), std::nullopt, false).get();
  Text console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(reply.page.body, "next");
  // The space in the location isn't valid in a URI; it is mended to '+', and the location, still
  // relative, is resolved against the game's base.
  EXPECT_EQ(reply.page.uri.text(), server.base() + "next.php?a+b");
  // Guards the indexing below. Of the redirect, Location and Set-Cookie are kept while X-Dropped
  // and its zero Content-Length are not, so the third header is the final reply's length, 4 for
  // "next".
  ASSERT_GE(reply.page.headers.size(), 3u);
  EXPECT_EQ(reply.page.headers[0], (Header{"Location", "/next.php?a b"}));
  EXPECT_EQ(reply.page.headers[1], (Header{"Set-Cookie", "fresh=1; path=/"}));
  EXPECT_EQ(reply.page.headers[2], (Header{"Content-Length", "4"}));
  // Pins the console text exactly: cookies appear by name without their values, and the mended
  // location is reported once, between the two replies.
  EXPECT_EQ(console,
            "set-cookie_pipe: fresh\nparse failure, invalid URL from server: \"/next.php?a b\"\n"
            "set-cookie_pipe: later\n");
  auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].requestLine, "GET " + server.base() + "next.php?a+b HTTP/1.1");
  EXPECT_EQ(received[1].connection, received[0].connection) << "the same kept-alive connection";
  EXPECT_EQ(cookieOf(received[1]), "PHPSESSID=abc") << "the hop goes with the session's cookie";
  EXPECT_EQ(httpLogLines().size(), 2u) << "one log line per reply";
}

TEST_F(PageFetchConcurrency, AbsoluteRedirectIsAOneShotRequest) {
  GameServer elsewhere([](const Received&) { return ok("elsewhere"); });
  // Takes "port/" from the other server's base and puts it behind localhost. Both names reach the
  // loopback, but the client sees a host different from 127.0.0.1.
  const Text away = "http://localhost:" + elsewhere.base().substr(17);
  // Capturing server by reference inside its own initializer works because the handler first runs
  // on a request, when the port is already known.
  GameServer server([&](const Received& r) {
    if (r.requestLine.find("/same") != Text::npos)
      return redirect(server.base() + "landing.php", "Set-Cookie: PHPSESSID=new; path=/\r\n");
    if (r.requestLine.find("/away") != Text::npos) return redirect(away + "x.php", "Set-Cookie: PHPSESSID=new\r\n");
    if (r.requestLine.find("/blank") != Text::npos) return redirect(away + "x y.php");
    return ok("landing");
  });
  RefType ref = refFor(server);
  testing::internal::CaptureStdout();
  ServerReply same = serverRequestWithHeaders(ref, mkUri("/same"), std::nullopt, false).get();
  ServerReply other = serverRequestWithHeaders(ref, mkUri("/away"), std::nullopt, false).get();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(same.page.body, "landing");
  EXPECT_EQ(same.page.uri.text(), server.base() + "landing.php");
  auto received = server.received();
  // These are /same, its landing page and /away; the target of /away went to the other server.
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(cookieOf(received[1]), "PHPSESSID=new") << "the new cookie on the game's own host";
  EXPECT_TRUE(hasHeader(received[1], "Connection: close")) << "a one-shot request";
  EXPECT_NE(received[1].connection, received[0].connection);
  EXPECT_EQ(other.page.body, "elsewhere");
  ASSERT_EQ(elsewhere.received().size(), 1u);
  EXPECT_EQ(cookieOf(elsewhere.received()[0]), "-") << "no cookie to another host";

  testing::internal::CaptureStdout();
  ServerReply blank = serverRequestWithHeaders(ref, mkUri("/blank"), std::nullopt, false).get();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(blank.page.body, "elsewhere") << "an absolute location mended with '+' is still fetched one-shot";
  ASSERT_EQ(elsewhere.received().size(), 2u);
  EXPECT_EQ(elsewhere.received()[1].requestLine, "GET " + away + "x+y.php HTTP/1.1");
  // The three requests from before plus /blank itself.
  EXPECT_EQ(server.received().size(), 4u) << "not sent to the game's channel";
}

// Failures cross threads as exception objects whose reference count lives in
// the uninstrumented C++ runtime, which ThreadSanitizer misreads as a race;
// these run everywhere but under it.
class PageFetchFailures : public PageFetchConcurrency {};

TEST_F(PageFetchFailures, RedirectFailures) {
  GameServer server([](const Received& r) {
    if (r.requestLine.find("/noloc") != Text::npos) return Text("HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n");
    return redirect("/loop.php");
  });
  RefType ref = refFor(server);
  try {
    serverRequestWithHeaders(ref, mkUri("/noloc"), std::nullopt, false).get();
    ADD_FAILURE() << "a redirect without Location";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Error parsing redirect: No location header");
  }
  // Leaves the /noloc request out of the count below.
  size_t before = server.received().size();
  PageWaiters waiters = serverRequest(ref, mkUri("/loop.php"), std::nullopt, false);
  try {
    waiters.first.get();
    ADD_FAILURE() << "a redirect loop ends";
  } catch (const InternalError& e) {
    EXPECT_NE(e.message().find("Too many redirects"), Text::npos) << e.message();
  }
  // The first request plus the permitted hops; the location is relative, so each of them reaches
  // this server.
  EXPECT_EQ(server.received().size() - before, size_t(kMaxRedirectHops) + 1);
  EXPECT_THROW(waiters.second.get(), InternalError) << "both waiters carry the failure";
}

TEST_F(PageFetchFailures, ChannelFailureBecomesHttpRequestException) {
  int port;
  {
    // Started and destroyed at once to obtain a port on which nothing listens any more, so
    // connecting to it fails.
    GameServer gone([](const Received&) { return ok(""); });
    port = std::stoi(gone.base().substr(17));
  }
  RefType ref = refFor("http://127.0.0.1:" + std::to_string(port) + "/");
  testing::internal::CaptureStdout();
  try {
    serverRequest(ref, mkUri("/main.php?secret=1"), std::nullopt, false).first.get();
    ADD_FAILURE() << "no failure from a server that is gone";
  } catch (const HttpRequestException& e) {
    // The message names the path without its query, so "secret=1" must not follow /main.php. Only
    // the beginning is checked because the exception text varies.
    EXPECT_EQ(Text(e.what()).rfind("Network connection error while loading /main.php (exception: ", 0), 0u) << e.what();
  }
  testing::internal::GetCapturedStdout();
}

TEST_F(PageFetchConcurrency, PageFetchGetsAFreshStatusCellAndPrefetch) {
  GameServer server([](const Received&) { return ok("page"); });
  RefType ref = refFor(server);
  StatusCellPtr before = session_->statusVarRef.get();

  PageWaiters plain = serverRequest(ref, mkUri("/a.php"), std::nullopt, false);
  EXPECT_EQ(plain.second.get(), before) << "without the page flag the current cell serves";
  EXPECT_EQ(session_->statusVarRef.get(), before);

  PageWaiters page = serverRequest(ref, mkUri("/b.php"), std::nullopt, true);
  // Read before waiting on either waiter, which shows that the cell is replaced during the call
  // itself.
  StatusCellPtr installed = session_->statusVarRef.get();
  EXPECT_NE(installed, before) << "installed before the request is queued";
  EXPECT_EQ(page.second.get(), installed);
  EXPECT_EQ(page.first.get().first, "page");
  // The prefetch runs on its own thread, so the test polls for up to 500 times 2 ms, about a
  // second, instead of expecting the label at once.
  for (int i = 0; i < 500 && statusLabels().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(statusLabels(), std::vector<Text>{"dl:/b.php"}) << "one prefetch, for the page fetch only";
}

// A prefetch whose status check fails (every page while logged out) leaves
// the failure to the cell's readers and prints nothing of its own.
TEST_F(PageFetchConcurrency, FailedPrefetchPrintsNoConsoleLine) {
  GameServer server([](const Received&) { return ok("page"); });
  RefType ref = refFor(server);
  // Set before the request, since the prefetch may read it as soon as the request is made.
  statusFails_ = true;
  testing::internal::CaptureStdout();
  PageWaiters page = serverRequest(ref, mkUri("/b.php"), std::nullopt, true);
  EXPECT_EQ(page.first.get().first, "page");
  for (int i = 0; i < 500 && statusLabels().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the prefetch thread ends after its check
  const Text console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(statusLabels(), std::vector<Text>{"dl:/b.php"});
  EXPECT_EQ(console.find("status retrieval connection error"), Text::npos) << console;
}

// ---- the raw fetches' URL check over fake callbacks ----

RefType fakeFetchRef(std::function<Page(const Uri&, const OptFormFields&)> answer, std::vector<Text>* asked) {
  // The callbacks below keep the raw asked pointer, so the vector must outlive every use of the
  // returned reference.
  RefType ref;
  auto queue = std::make_shared<LogQueue>();
  ref.logRefStuff = {queue, queue};
  // The answer is computed when the request is made and handed back in ready waiters, so asked
  // reflects the moment of the call and not of get().
  auto waiters = [answer, asked](const Uri& uri, const OptFormFields& fields) -> PageWaiters {
    asked->push_back(uri.text());
    return {Waiter<Page>::ready(answer(uri, fields)), Waiter<StatusCellPtr>::ready(nullptr)};
  };
  ref.processingRefStuff.fetchPageAsync = [waiters](const RefType&, const Uri& uri, const OptFormFields& fields) {
    return waiters(uri, fields);
  };
  ref.processingRefStuff.requestPage = [waiters](const RefType&, const Uri& uri, const OptFormFields& fields,
                                                 bool flag) {
    // The raw fetches must not ask for the page handling that installs a new status cell.
    EXPECT_FALSE(flag);
    return waiters(uri, fields);
  };
  ref.processingRefStuff.processPage = [answer, asked](const RefType&, const Uri& uri, const OptFormFields& fields) {
    // The prefix separates requests made through the page processor from direct ones in the same
    // list.
    asked->push_back("process " + uri.text() + (fields ? " with fields" : ""));
    if (uri.path() == "/unreachable.php") {
      PageResult failed{true, "{ Quorvane page processing. }", mkUri("/error"), nullptr};
      // Marks a page that was never fetched. The script failure below also sets the first member
      // to true but carries no exception, and that difference decides whether the caller gets a
      // throw or a page.
      failed.fetchFailure = std::make_exception_ptr(HttpRequestException(uri, "connection refused"));
      return Waiter<PageResult>::ready(failed);
    }
    if (uri.path() == "/scriptfailed.php")
      return Waiter<PageResult>::ready(PageResult{true, "page+block", uri, nullptr});
    Page p = answer(uri, fields);
    return Waiter<PageResult>::ready(PageResult{false, p.first, p.second, nullptr});
  };
  ref.globalRefStuff = std::make_shared<GlobalRefStuff>();
  return ref;
}

TEST(RawPageFetch, UrlCheck) {
  struct Case {
    const char* what;
    Text finalUri;
    Text outcome;  // "page", "not logged in", "mismatch"
  };
  // Only the path of the final URI counts: asking for which=1 and ending at which=2 is still the
  // page, whereas fight.php is a mismatch.
  const std::vector<Case> cases = {
      {"same path", "http://game.test/inventory.php", "page"},
      {"same path with another query", "http://game.test/inventory.php?which=2", "page"},
      {"login page", "http://game.test/login.php?notloggedin=1", "not logged in"},
      {"maintenance page", "http://game.test/maint.php", "not logged in"},
      {"another page", "http://game.test/fight.php", "mismatch"},
  };
  using Fetch = std::function<Text(const Text&, const RefType&)>;
  // Gives the four fetches one signature so every case runs through each of them, 20 runs in all.
  // The async one is waited for inside its wrapper, so its exceptions reach the same try block.
  const std::vector<std::pair<const char*, Fetch>> fetches = {
      {"rawGetPage", rawGetPage},
      {"rawPostPage",
       [](const Text& u, const RefType& r) {
         return rawPostPage(u, {{"a", "1"}}, r);
       }},
      {"rawRequestPage", rawRequestPage},
      {"rawRequestPageAsync", [](const Text& u, const RefType& r) { return rawRequestPageAsync(u, r).get(); }},
  };
  for (const auto& c : cases) {
    for (const auto& [name, fetch] : fetches) {
      std::vector<Text> asked;
      RefType ref = fakeFetchRef(
          [&](const Uri&, const OptFormFields&) {
            // Answers with the case's URI whatever was asked, as if the server had redirected
            // there.
            return Page{"body", mkUri(c.finalUri)};
          },
          &asked);
      Text outcome;
      testing::internal::CaptureStdout();
      try {
        // A wrong body gets an outcome that no case expects, so it can't pass as a page.
        outcome = fetch("/inventory.php?which=1", ref) == "body" ? "page" : "wrong body";
      } catch (const NotLoggedInException&) {
        outcome = "not logged in";
      } catch (const UrlMismatchException& e) {
        outcome = "mismatch";
        EXPECT_EQ(e.requested(), "/inventory.php?which=1");
        EXPECT_EQ(e.received().text(), c.finalUri);
      }
      Text console = testing::internal::GetCapturedStdout();
      EXPECT_EQ(outcome, c.outcome) << name << ": " << c.what;
      // Only a mismatch may print; a good page and a lost login must leave the console empty.
      EXPECT_EQ(console, outcome == "mismatch" ? "got uri: " + c.finalUri + " when raw-getting /inventory.php?which=1\n"
                                               : Text())
          << name;
      EXPECT_EQ(asked, std::vector<Text>{"/inventory.php?which=1"}) << name;
    }
  }
}

TEST(RawPageFetch, AsyncRequestStartsAtOnce) {
  std::vector<Text> asked;
  // Returns the requested URI as the final one, so the URL check passes.
  RefType ref = fakeFetchRef([](const Uri& u, const OptFormFields&) { return Page{"x", u}; }, &asked);
  Waiter<Text> waiter = rawRequestPageAsync("/charpane.php", ref);
  EXPECT_EQ(asked.size(), 1u) << "handed over before anyone waits";
  EXPECT_EQ(waiter.get(), "x");
}

TEST(ProcessedPageFetch, GoesThroughThePageProcessor) {
  std::vector<Text> asked;
  RefType ref = fakeFetchRef(
      [](const Uri& u, const OptFormFields& f) {
        // Resolves the relative request against a base, giving the absolute final URI that the
        // first check expects.
        return Page{f ? "posted" : "got", u.relativeTo(mkUri("http://g/"))};
      },
      &asked);
  EXPECT_EQ(getProcessedPage("/main.php?x=1", ref), (Page{"got", mkUri("http://g/main.php?x=1")}));
  EXPECT_EQ(postProcessedPage("/main.php", {{"a", "1"}}, ref).first, "posted");
  // Compared before the next two calls, which add entries of their own.
  EXPECT_EQ(asked, (std::vector<Text>{"process /main.php?x=1", "process /main.php with fields"}));
  EXPECT_EQ(getProcessedPage("/scriptfailed.php", ref).first, "page+block") << "a script failure still gives a page";
  EXPECT_THROW(getProcessedPage("/unreachable.php", ref), HttpRequestException);
}

// ---- the plain login ----

TEST_F(PageFetchConcurrency, PlainLoginFollowsRedirectsWithoutTheBrowserCookie) {
  GameServer server([](const Received& r) {
    if (r.requestLine.find("/login.php") != Text::npos)
      return redirect("/main.php", "Set-Cookie: PHPSESSID=s1; path=/\r\nX-Other: y\r\n");
    return ok("welcome", "Set-Cookie: extra=2\r\nLocation: /elsewhere\r\n");
  });
  // The reference carries a browser cookie on purpose, so that its absence from both requests
  // means something.
  LoginConnection connection{refFor(server, Text("PHPSESSID=browser")), "agent/4", mkUri(server.base())};
  testing::internal::CaptureStdout();
  PageWithHeaders page = postLogin(mkUri("/login.php"), {{"loginname", "Bob"}, {"password", ""}}, connection);
  Text console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(console.rfind("posting login!\n", 0), 0u) << console;
  EXPECT_EQ(console.find("s1"), Text::npos) << "cookie values never on the console";
  EXPECT_EQ(page.body, "welcome");
  EXPECT_EQ(page.uri.text(), server.base() + "main.php");
  // The redirect contributes just its Set-Cookie, as its Location was followed and the rest is
  // dropped. The final reply keeps Set-Cookie and Location but not Content-Length, in the order
  // received.
  EXPECT_EQ(page.headers,
            (Headers{{"Set-Cookie", "PHPSESSID=s1; path=/"}, {"Set-Cookie", "extra=2"}, {"Location", "/elsewhere"}}));
  auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  // An empty field is still sent, as a name with nothing after the equals sign.
  EXPECT_EQ(received[0].body, "loginname=Bob&password=");
  EXPECT_EQ(cookieOf(received[0]), "-") << "never the browser's cookie";
  EXPECT_EQ(cookieOf(received[1]), "PHPSESSID=s1") << "the login's own cookie on the game host";
  EXPECT_TRUE(hasHeader(received[0], "User-Agent: agent/4"));
}

// Runs during static initialization, ahead of the tests. By default, writing to a socket whose
// peer has closed raises SIGPIPE and ends the process; ignoring it turns that into an ordinary
// write error. The server's own send already passes MSG_NOSIGNAL, so this matters for the client
// side.
const bool kIgnoreSigpipe = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

}  // namespace
}  // namespace quorvane
