/*
 * Provides the surroundings the data tests run in: saved and restored environment variables, a
 * temporary working directory, and loopback sockets that either refuse connections or answer with
 * fixed replies. The fake server accepts and answers on its own thread, one connection at a time,
 * and shares its request list with the test thread under a mutex. Sockets are bound to ports
 * chosen by the system, so a test has to ask the object for its address and pass it on through a
 * setting or URL.
 */
#include "game_data/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quorvane::testing_support {

namespace {

const char* const kServerSettings[] = {
    "QUORVANE_REPOSITORY_SERVER",
    "QUORVANE_USERSCRIPT_SERVER",
    "QUORVANE_MONSTERLIST_SERVER",
    "QUORVANE_MAKER_SERVER",
};

// Returns a bound socket that is not yet listening; the caller owns the descriptor. RefusingPort
// leaves it in that state, while FakeHttpServer goes on to call listen.
int boundLoopbackSocket(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system for a free port, which getsockname reads back below. This way tests
  // running in parallel do not collide.
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

// Keys are lowercased before the comparison because header names are case-insensitive, so name
// must be given in lower case. A missing header and a blank one both give an empty string.
std::string headerValue(const std::string& head, const std::string& name) {
  std::istringstream lines(head);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key != name) continue;
    std::size_t start = line.find_first_not_of(' ', colon + 1);
    return start == std::string::npos ? "" : line.substr(start);
  }
  return "";
}

// The path of an origin-form or absolute-form request target.
std::string pathOf(const std::string& target) {
  auto scheme = target.find("://");
  if (scheme == std::string::npos) return target;
  auto path = target.find('/', scheme + 3);
  return path == std::string::npos ? "/" : target.substr(path);
}

}  // namespace

EnvGuard::~EnvGuard() {
  // An empty optional marks a variable that did not exist before; it is removed again, which
  // differs from setting it to an empty string.
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void EnvGuard::remember(const std::string& name) {
  // Only the value from before the first change counts. Without this check a second set of the
  // same name would save the test's own value and restore that.
  if (saved_.count(name)) return;
  const char* value = std::getenv(name.c_str());
  saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
}

void EnvGuard::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void EnvGuard::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

void ScratchDirTest::SetUp() {
  previous_ = std::filesystem::current_path();
  std::string pattern = (std::filesystem::temp_directory_path() / "qv-game-data-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real directory name only
  // after this call.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  scratch_ = pattern;
  std::filesystem::current_path(scratch_);
  // No default address may be reached: every server points at a refusing
  // loopback port unless a test says otherwise.
  for (const char* name : kServerSettings) env_.set(name, nowhere_.hostPort());
  env_.unset("QUORVANE_STOBBARD_MAIN_SOURCE");
  env_.unset("QUORVANE_USE_PROXY_SERVER");
  env_.set("QUORVANE_REQUEST_CONNECT_TIMEOUT", "5");
  env_.set("QUORVANE_REQUEST_READ_TIMEOUT", "5");
}

void ScratchDirTest::TearDown() {
  // Leave the directory before deleting it, so the process is not left in one that no longer
  // exists.
  std::filesystem::current_path(previous_);
  std::error_code ignored;
  // The error_code overload keeps a failed cleanup from throwing out of the teardown.
  std::filesystem::remove_all(scratch_, ignored);
}

std::string ScratchDirTest::readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void ScratchDirTest::writeFile(const std::filesystem::path& path, const std::string& text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

FakeHttpServer::FakeHttpServer(std::map<std::string, Route> routes) : routes_(std::move(routes)) {
  listener_ = boundLoopbackSocket(&port_);
  // Listening starts before the thread does, so a client may connect as soon as the constructor
  // returns; the connection waits in the queue until serve accepts it.
  if (::listen(listener_, 16) != 0) throw std::runtime_error("listen failed");
  thread_ = std::thread([this] { serve(); });
}

FakeHttpServer::~FakeHttpServer() {
  stopping_ = true;
  // The thread still uses the listener until it ends, so it is joined before the socket is closed.
  thread_.join();
  ::close(listener_);
}

std::string FakeHttpServer::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<SeenRequest> FakeHttpServer::seen() const {
  // Returns a copy made under the lock, since the server thread may append while the test reads.
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

void FakeHttpServer::serve() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    // The 20 ms limit lets the loop look at stopping_ regularly; a blocking accept would keep the
    // destructor waiting.
    if (::poll(&waiting, 1, 20) <= 0) continue;
    int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    answer(client);
    ::close(client);
  }
}

void FakeHttpServer::answer(int client) {
  std::string head;
  char buffer[4096];
  // The head may arrive in several pieces, so read until the blank line that ends it. A request
  // body is not waited for. A client silent for 5 seconds is dropped without a reply.
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd waiting{client, POLLIN, 0};
    if (::poll(&waiting, 1, 5000) <= 0) return;
    ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  std::istringstream requestLine(head.substr(0, head.find("\r\n")));
  std::string method, target;
  requestLine >> method >> target;
  {
    // Recorded before the reply goes out, so a test that has received its answer will find the
    // request in seen().
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back({target, pathOf(target), headerValue(head, "user-agent")});
  }
  auto route = routes_.find(pathOf(target));
  Route reply = route != routes_.end() ? route->second : Route{404, "<html>Not Found</html>"};
  std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " Fake\r\nContent-Length: " +
                         std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
  std::size_t sent = 0;
  while (sent < response.size()) {
    // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
    // connection into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

RefusingPort::RefusingPort() { socket_ = boundLoopbackSocket(&port_); }

RefusingPort::~RefusingPort() { ::close(socket_); }

std::string RefusingPort::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> splitOutput(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    // The last line may lack a line feed. One at the very end adds no empty line: for "a\n" start
    // becomes 2, the size of the text, and the loop stops.
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::size_t countPrefixed(const std::vector<std::string>& lines, const std::string& prefix) {
  std::size_t count = 0;
  // Searching backwards from position 0 can match only at the start of the line.
  for (const auto& line : lines) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

}  // namespace quorvane::testing_support
