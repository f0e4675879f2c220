/*
 * Turns byte streams into HTTP messages and back, for the browser's requests and for the game's
 * responses. On both sides a head is first collected as raw lines by readHeadLines, then parsed
 * without further I/O, and only then is the body read, its form chosen by the parsed headers.
 * HeadBudget carries the size and time bounds through the head phase and has to be ended before
 * body reads begin. Malformed messages come back as ReadFailure values, while a stream that breaks
 * off inside a head or chunk throws. For game responses, switchResponse should be followed by
 * checkBodyComplete and bodyEndsWithClose, which repeat its body rules to judge the result.
 */
#include "vyr/http_lowlevel.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "logging/printed_form.h"
#include "vyr/util.h"

namespace quorvane {

namespace {

// The spelling here is what canonicalHeaderName returns, so an entry's letter case decides how the
// header is stored and later sent on.
constexpr const char* kKnownHeaders[] = {
    "Cache-Control", "Connection", "Date", "Pragma", "Transfer-Encoding", "Upgrade", "Via", "Accept",
    "Accept-Charset", "Accept-Encoding", "Accept-Language", "Authorization", "Cookie", "Expect", "From", "Host",
    "If-Modified-Since", "If-Match", "If-None-Match", "If-Range", "If-Unmodified-Since", "Max-Forwards",
    "Proxy-Authorization", "Range", "Referer", "User-Agent", "Age", "Location", "Proxy-Authenticate", "Public",
    "Retry-After", "Server", "Set-Cookie", "TE", "Trailer", "Vary", "Warning", "WWW-Authenticate", "Allow",
    "Content-Base", "Content-Encoding", "Content-Language", "Content-Length", "Content-Location", "Content-MD5",
    "Content-Range", "Content-Type", "ETag", "Expires", "Last-Modified", "Content-Transfer-Encoding"};

// CR and LF count as blank, so words and trim also drop line endings.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The cast to unsigned char is needed because std::tolower is undefined for negative char values,
// which bytes above 127 can be.
Text lower(Text s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// For an all-blank string the first loop runs b up to e, the second does nothing, and the result
// is empty.
Text trim(const Text& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && isBlank(s[b])) ++b;
  while (e > b && isBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The line without its ending "\r\n" or "\n".
Text withoutLineEnd(const Text& line) {
  std::size_t e = line.size();
  // LF goes before CR, so "a\r\n" and "a\n" both give "a"; a lone CR at the end is removed too.
  if (e > 0 && line[e - 1] == '\n') --e;
  if (e > 0 && line[e - 1] == '\r') --e;
  return line.substr(0, e);
}

// Splits at runs of blanks and never yields an empty word: "GET  /x HTTP/1.1\r\n" gives three
// words, the line ending being blank as well.
std::vector<Text> words(const Text& line) {
  std::vector<Text> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    // Trailing blanks leave start equal to i at the end of the line, which must not add an empty
    // word.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Header lines ("name: value", continuation lines joined) up to the first
// empty line or the end.
ReadResult<Headers> parseHeaderLines(std::vector<Text>::const_iterator begin, std::vector<Text>::const_iterator end) {
  Headers headers;
  for (auto it = begin; it != end; ++it) {
    Text line = withoutLineEnd(*it);
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      // A continuation line needs a header before it to extend; without this test headers.back()
      // would be called on an empty list.
      if (headers.empty()) return ReadFailure::parse("parseHeaders", "Unable to parse header: " + *it);
      Text more = trim(line);
      // Pieces are joined by one blank, and by none when the value is still empty, so "A:"
      // followed by " b" gives "b" without a leading blank.
      if (!more.empty()) headers.back().second += (headers.back().second.empty() ? "" : " ") + more;
      continue;
    }
    std::size_t colon = line.find(':');
    // The first colon splits, so "Host: a:80" gives "Host" and "a:80". A colon at position 0 would
    // mean an empty name and is refused.
    if (colon == Text::npos || colon == 0) return ReadFailure::parse("parseHeaders", "Unable to parse header: " + *it);
    headers.emplace_back(canonicalHeaderName(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return headers;
}

// Reads head lines up to the first line that `ends` accepts, within `budget`.
template <class EndTest>
std::vector<Text> readHeadLines(ConnFunctionsBundle& conn, EndTest ends, HeadBudget& budget) {
  std::vector<Text> lines;
  for (;;) {
    Text line;
    try {
      // The stream may end cleanly only before the first line; that returns an empty list, which
      // the head parsers report as a closed connection. An end after some lines, or within a line,
      // is a truncated head and throws.
      line = conn.readLine();
    } catch (const EndOfStreamInLine&) {
      throw EndOfStream("end of stream inside an HTTP head");
    } catch (const EndOfStream&) {
      if (lines.empty()) return lines;
      throw EndOfStream("end of stream inside an HTTP head");
    }
    budget.take(line.size());
    // Tested before the push, since the line is moved from there. The accepted line itself stays
    // in the result.
    bool last = ends(line);
    lines.push_back(std::move(line));
    if (last) return lines;
  }
}

// "%" and the byte as two upper-case hex digits.
void appendPercentByte(Text& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  // The high four bits come first: '[' is 0x5B and becomes "%5B".
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Browsers send these unescaped in a query (and "[", "]" in paths too),
// though no URI may hold them: percent-encoded, the target parses and the
// game reads the same values.
Text escapeBrowserTargetBytes(const Text& target) {
  // '%' passes through unchanged, so sequences the browser has already encoded are not encoded
  // twice.
  Text out;
  out.reserve(target.size());
  for (unsigned char c : target) {
    switch (c) {
      case '[': case ']': case '{': case '}': case '|': case '^': case '`': case '\\':
        appendPercentByte(out, c);
        break;
      default:
        out += static_cast<char>(c);
    }
  }
  return out;
}

struct ChunkedBody {
  Text body;
  std::vector<Text> trailerLines;  // the trailer, its ending "\r\n" included
};

// The failure of a response body beyond `limit` bytes.
std::runtime_error bodyTooLarge(std::uint64_t limit) {
  return std::runtime_error("HTTP response body larger than " + std::to_string(limit) +
                            " bytes (the limit QUORVANE_MAX_RESPONSE_BODY)");
}

// The chunked body: chunks of hex size (extensions ignored, a line without a
// hex digit ends it) up to size 0, then the trailer lines. Parse failure
// `location` "Invalid chunk size: " + line when a size overflows; a body
// beyond `maxBody` fails before the chunk that would pass it is read.
ReadResult<ChunkedBody> readChunked(ConnFunctionsBundle& conn, const Text& location,
                                    std::size_t maxBody = std::numeric_limits<std::size_t>::max()) {
  ChunkedBody out;
  // As size is at most 2^48 before each step, size * 16 + 15 stays far below 2^64 and the sum
  // cannot wrap before it is tested.
  constexpr std::uint64_t kLimit = std::uint64_t(1) << 48;  // far beyond any real chunk
  for (;;) {
    Text line = conn.readLine();
    std::uint64_t size = 0;
    for (char c : line) {
      int v = hexValue(c);
      // Stops at the first byte that is no hex digit, be it an extension or the line ending:
      // "1a;x" gives 1 * 16 + 10 = 26.
      if (v < 0) break;
      size = size * 16 + static_cast<std::uint64_t>(v);
      if (size > kLimit) return ReadFailure::parse(location, "Invalid chunk size: " + line);
    }
    if (size == 0) break;
    // The body never exceeds maxBody, so the subtraction cannot wrap, whereas adding size to the
    // body length might pass the limit's type. With maxBody 100 and 90 bytes held, a chunk of 11
    // is refused and one of 10 is read.
    if (size > maxBody - out.body.size()) return ReadFailure::bodyTooLarge(location, maxBody);
    Text data = conn.readBytes(static_cast<std::size_t>(size));
    if (data.size() < size) throw EndOfStream("end of stream inside a chunk");
    out.body += data;
    // If it were left unread, the next round would take the empty line as a size line, find no hex
    // digit and end the body early.
    conn.readLine();  // the line break after the data
  }
  // A budget of its own gives the trailer the full kMaxHeadBytes, whatever the message's head has
  // used.
  HeadBudget trailer(conn);
  trailer.end();  // the trailer belongs to the body: its size is bound, its time is not
  out.trailerLines = readTillEmpty(conn, trailer);
  return out;
}

// The first header whose value holds CR, LF or NUL: bytes that end a line
// for the game's parser, so a value forwarded with them would split the
// request there.
std::optional<ReadFailure> badHeaderValue(const Headers& headers, const Text& location) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it.
  for (const auto& [name, value] : headers)
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != Text::npos)
      return ReadFailure::parse(location, "Invalid header value: " + showText(name));
  return std::nullopt;
}

// The browser's Content-Length: the integer the value begins with.
std::optional<std::int64_t> leadingInteger(const Text& value) {
  // "12abc" gives 12 and "-5" gives -5, leaving the caller to refuse negatives. A value without a
  // digit after the blanks and sign gives nullopt.
  std::size_t i = 0;
  while (i < value.size() && isBlank(value[i])) ++i;
  bool negative = i < value.size() && value[i] == '-';
  if (negative) ++i;
  std::size_t start = i;
  std::int64_t n = 0;
  for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i) {
    int d = value[i] - '0';
    // Tests before multiplying, as signed overflow is undefined. For the maximum
    // 9223372036854775807, a prefix of 922337203685477580 may still take the digit 7, but not 8.
    if (n > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  if (i == start) return std::nullopt;
  return negative ? -n : n;
}

// Pads with zeros, so 7 becomes "007"; status lines need exactly three digits.
Text threeDigits(int code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%03d", code);
  return buf;
}

bool isUnreservedFormByte(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '*';
}

Text formEncodePart(const Text& s) {
  Text out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // The ASCII test comes first because std::isalnum depends on the locale and might accept high
    // bytes. "a b&c" becomes "a+b%26c".
    if (c < 0x80 && isUnreservedFormByte(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendPercentByte(out, c);
    }
  }
  return out;
}

// Shared by switchResponse, checkBodyComplete and bodyEndsWithClose, which must agree on the codes
// without a body. 101 is listed although it is a 1xx code, since it ends the HTTP exchange instead
// of announcing another head.
bool noBodyStatus(int code) { return code == 101 || code == 204 || code == 205 || code == 304 || code == 305; }

// Makes the game's Transfer-Encoding comparison tolerant of case, blanks and punctuation. "gzip,
// chunked" becomes "gzipchunked" and therefore still does not count as "chunked".
Text alnumLower(const Text& s) {
  Text out;
  for (unsigned char c : s)
    if (std::isalnum(c)) out += static_cast<char>(std::tolower(c));
  return out;
}

}  // namespace

Text ReadFailure::text() const {
  return kind == Kind::ConnectionClosed ? Text("connection closed") : location + " " + message;
}

// ---- Header names ----------------------------------------------------------------

Text canonicalHeaderName(const Text& name) {
  for (const char* known : kKnownHeaders)
    if (equalsIgnoringCase(name, known)) return known;
  return name;
}

// ---- Browser side -------------------------------------------------------------------

ReadResult<RequestHead> parseRequestHead(const std::vector<Text>& lines) {
  if (lines.empty()) return ReadFailure::closed();
  const Text& requestLine = lines.front();
  // Built up front because both the word count and the target check return it.
  auto failure = ReadFailure::parse("parseRequestHead", "Request command line parse failure: " + requestLine);
  std::vector<Text> w = words(requestLine);
  if (w.size() < 2) return failure;
  Text target = escapeBrowserTargetBytes(w[1]);
  auto uri = Uri::tryParse(target);
  if (!uri) return failure;
  auto headers = parseHeaderLines(lines.begin() + 1, lines.end());
  if (!headers.ok()) return headers.failure();
  if (auto bad = badHeaderValue(headers.value(), "parseRequestHead")) return *bad;
  RequestHead head{w[0], *uri, std::move(headers.value())};
  // "GET /a HTTP/1.0" gets a first header "X-HTTP-Version: HTTP/1.0". A request line of just two
  // words gets none.
  if (w.size() >= 3 && w[2] != "HTTP/1.1") head.headers.insert(head.headers.begin(), {"X-HTTP-Version", w[2]});
  return head;
}

ReadResult<HttpRequest> receiveHTTP(ConnFunctionsBundle& stream, std::size_t maxBody) {
  std::vector<Text> lines;
  {
    // The block ends the budget, and with it the read deadline, before the body is read; a large
    // upload must not run against the head's time.
    HeadBudget budget(stream);
    // A bare "\n" also ends a browser's head, while readTillEmpty insists on "\r\n" from the game.
    lines = readHeadLines(stream, [](const Text& l) { return l == "\r\n" || l == "\n"; }, budget);
  }
  auto head = parseRequestHead(lines);
  if (!head.ok()) return head.failure();
  HttpRequest request{head.value().method, head.value().uri, std::move(head.value().headers), ""};
  // Transfer-Encoding wins when both headers are present; Content-Length is then not used to
  // delimit the body.
  if (auto te = findHeader(request.headers, "Transfer-Encoding")) {
    if (lower(trim(*te)) != "chunked") return ReadFailure::parse("receiveHTTP", "Unknown Transfer-Encoding");
    auto chunked = readChunked(stream, "receiveHTTP", maxBody);
    if (!chunked.ok()) return chunked.failure();
    request.body = std::move(chunked.value().body);
    auto trailer = parseHeaderLines(chunked.value().trailerLines.begin(), chunked.value().trailerLines.end());
    if (!trailer.ok()) return trailer.failure();
    if (auto bad = badHeaderValue(trailer.value(), "receiveHTTP")) return *bad;
    for (auto& h : trailer.value()) request.headers.push_back(std::move(h));
  } else if (auto cl = findHeader(request.headers, "Content-Length")) {
    auto length = leadingInteger(*cl);
    if (!length || *length < 0) return ReadFailure::parse("unrecognized Content-Length value", *cl);
    // Compared before readBytes, so an oversized announcement costs no memory.
    if (static_cast<std::uint64_t>(*length) > maxBody) return ReadFailure::bodyTooLarge("receiveHTTP", maxBody);
    request.body = stream.readBytes(static_cast<std::size_t>(*length));
    // A short result means that the stream ended early; a partial form must not be passed on as a
    // whole request.
    if (request.body.size() < static_cast<std::size_t>(*length)) throw EndOfStream("end of stream inside a request body");
  }
  return request;
}

Text renderResponseHead(const HttpResponse& response) {
  Text out = "HTTP/1.1 " + threeDigits(response.status) + " " + response.reason + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  return out;
}

// Since no header is added here, the caller must have set those that delimit the body.
void sendResponse(ConnFunctionsBundle& stream, const HttpResponse& response) {
  stream.write(renderResponseHead(response));
  stream.write(response.body);
  stream.flush();
}

void closeStream(SocketStream& stream) {
  try {
    stream.flush();
  } catch (const std::exception&) {
    // The peer is gone; closing is all that is left.
  }
  // The order matters: ending the write side tells the peer that the reply is complete, and
  // draining then takes in what it still sends, for one second, before the close.
  stream.shutdownWrite();
  stream.drainFor(std::chrono::seconds(1));
  stream.close();
}

// ---- Game side -------------------------------------------------------------------------

Text formEncode(const FormFields& fields) {
  Text out;
  for (const auto& [name, value] : fields) {
    // Testing out suffices to spot the first pair, because even an empty name and value add "=".
    if (!out.empty()) out += '&';
    out += formEncodePart(name) + "=" + formEncodePart(value);
  }
  return out;
}

// The first member of the result keeps the full URI even when the request itself carries only path
// and query, so the caller still knows the server to connect to.
OutgoingRequest mkRequest(const Text& userAgent, const std::optional<Text>& cookie, const Uri& uri,
                          const OptFormFields& fields, bool absoluteForm) {
  HttpRequest request;
  if (cookie) request.headers.emplace_back("Cookie", *cookie);
  request.headers.emplace_back("User-Agent", userAgent);
  if (fields) {
    request.method = "POST";
    request.body = formEncode(*fields);
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    // Counts the encoded bytes, so the body must be encoded before this line and not changed after
    // it.
    request.headers.emplace_back("Content-Length", std::to_string(request.body.size()));
  } else {
    request.method = "GET";
  }
  if (uri.hasAuthority() && !findHeader(request.headers, "Host"))
    request.headers.emplace_back("Host", uri.host() + uri.port());
  // An empty path becomes "/", since a request line needs a target.
  request.uri = absoluteForm ? uri : Uri().withPath(uri.path().empty() ? "/" : uri.path()).withQuery(uri.query());
  return {uri, std::move(request)};
}

Text renderRequestHead(const HttpRequest& request) {
  const Uri& u = request.uri;
  // The parts are joined without separators of their own, so scheme() and port() must bring their
  // colons and query() its "?". A relative URI contributes only path and query.
  Text target = u.isAbsolute() ? u.scheme() + (u.hasAuthority() ? "//" + u.host() + u.port() : Text()) : Text();
  target += (u.path().empty() ? Text("/") : u.path()) + u.query();
  Text out = request.method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : request.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  return out;
}

void writeRequest(ConnFunctionsBundle& conn, const HttpRequest& request) {
  conn.write(renderRequestHead(request));
  conn.write(request.body);
  conn.flush();
}

HeadBudget::HeadBudget(ConnFunctionsBundle& conn) : conn_(conn) {
  // Without a head timeout, timed_ stays false and end() leaves the connection's deadline alone.
  if (conn.headTimeout().count() > 0) {
    conn.setReadDeadline(std::chrono::steady_clock::now() + conn.headTimeout());
    timed_ = true;
  }
}

HeadBudget::~HeadBudget() { end(); }

void HeadBudget::end() {
  if (timed_) conn_.setReadDeadline(std::nullopt);
  // Makes end() repeatable: the destructor runs it again after switchResponse has, and must not
  // clear a deadline set in between.
  timed_ = false;
}

void HeadBudget::take(std::size_t bytes) {
  // Adds up over all heads read with this budget, so a series of interim responses shares one
  // allowance. A total of exactly kMaxHeadBytes still passes.
  used_ += bytes;
  if (used_ > kMaxHeadBytes) throw std::runtime_error("HTTP head larger than " + std::to_string(kMaxHeadBytes) + " bytes");
}

std::vector<Text> readTillEmpty(ConnFunctionsBundle& conn, HeadBudget& budget) {
  return readHeadLines(conn, [](const Text& l) { return l == "\r\n"; }, budget);
}

std::vector<Text> readTillEmpty(ConnFunctionsBundle& conn) {
  HeadBudget budget(conn);
  return readTillEmpty(conn, budget);
}

ReadResult<ResponseHead> parseResponseHead(const std::vector<Text>& lines) {
  if (lines.empty()) return ReadFailure::closed();
  const Text statusLine = withoutLineEnd(lines.front());
  auto failure = ReadFailure::parse("parseResponseHead", "Response status line parse failure: " + lines.front());
  // "HTTP/1.1 200 OK": version, blank, three digits, then blank and reason or nothing.
  std::size_t sp = statusLine.find(' ');
  if (statusLine.rfind("HTTP/", 0) != 0 || sp == Text::npos) return failure;
  std::size_t c = sp;
  while (c < statusLine.size() && statusLine[c] == ' ') ++c;
  // Ensures that three characters exist before the loop below indexes them.
  if (c + 3 > statusLine.size()) return failure;
  int code = 0;
  for (std::size_t i = c; i < c + 3; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(statusLine[i]))) return failure;
    code = code * 10 + (statusLine[i] - '0');
  }
  // The code must end after three digits, so "HTTP/1.1 2000" fails.
  if (c + 3 < statusLine.size() && statusLine[c + 3] != ' ') return failure;
  // In "HTTP/1.1 200 OK" the code starts at c = 9 and the reason at 13. "HTTP/1.1 200" has 12
  // characters, so 13 lies past its end and the reason is empty.
  Text reason = c + 4 <= statusLine.size() ? statusLine.substr(c + 4) : Text();
  auto headers = parseHeaderLines(lines.begin() + 1, lines.end());
  if (!headers.ok()) return headers.failure();
  return ResponseHead{code, reason, std::move(headers.value())};
}

ReadResult<HttpResponse> switchResponse(ConnFunctionsBundle& conn, bool bodySent, ReadResult<ResponseHead> head,
                                        const HttpRequest& request) {
  // The time bound starts here, after the first head has been read, and the bytes of that head are
  // not counted.
  HeadBudget budget(conn);
  return switchResponse(conn, bodySent, std::move(head), request, budget);
}

ReadResult<HttpResponse> switchResponse(ConnFunctionsBundle& conn, bool bodySent, ReadResult<ResponseHead> head,
                                        const HttpRequest& request, HeadBudget& budget) {
  // Each round handles one head: an interim one is replaced by the next, any other leads to a
  // return or a throw.
  for (;;) {
    if (!head.ok()) return head.failure();
    const ResponseHead& h = head.value();
    const int code = h.status;
    const int digit = code / 100;
    // Copies reason and headers, because h refers into head.
    HttpResponse response{code, h.reason, h.headers, ""};
    // Must precede the 1xx branch: 101 would otherwise be taken for interim and another head
    // awaited.
    if (noBodyStatus(code)) return response;
    if (digit == 1) {
      // An interim reply may be the signal to send a withheld body. The flag ensures that further
      // 1xx heads do not send it again.
      if (!bodySent) {
        conn.write(request.body);
        conn.flush();
        bodySent = true;
      }
      // If the game closes here, the empty line list parses to a closed failure, which the top of
      // the loop returns. The assignment also ends the use of h.
      head = parseResponseHead(readTillEmpty(conn, budget));
      continue;
    }
    if (digit < 1 || digit > 5)
      return ReadFailure::parse("Invalid response:", "Response code " + threeDigits(code) + " not recognised");
    // A reply to HEAD may carry a Content-Length for a body that never follows; reading it would
    // wait for bytes that do not come.
    if (request.method == "HEAD") return response;

    budget.end();  // a body's reads keep only their own timeout
    if (auto te = findHeader(h.headers, "Transfer-Encoding")) {
      if (alnumLower(*te) != "chunked") return ReadFailure::parse("switchResponse", "Unknown Transfer-Encoding");
      auto chunked = readChunked(conn, "switchResponse", static_cast<std::size_t>(conn.bodyLimit()));
      // Thrown, unlike a parse failure, so that the channel reports its text.
      if (!chunked.ok() && chunked.failure().kind == ReadFailure::Kind::TooLarge) throw bodyTooLarge(conn.bodyLimit());
      if (!chunked.ok()) return chunked.failure();
      response.body = std::move(chunked.value().body);
    } else if (auto cl = findHeader(h.headers, "Content-Length")) {
      auto length = maybeRead<std::int64_t>(*cl);
      if (!length || *length < 0) return ReadFailure::parse("unrecognized content-length value", *cl);
      if (static_cast<std::uint64_t>(*length) > conn.bodyLimit()) throw bodyTooLarge(conn.bodyLimit());
      response.body = conn.readBytes(static_cast<std::size_t>(*length));
    } else {
      consoleLine("WARNING! No content-length header!");
      // Staying below kNoLimit leaves room for the + 1 in the read. One byte more than allowed is
      // requested to tell a full body from an excessive one: with a limit of 100, up to 101 bytes
      // are read, and 101 means too large.
      const std::uint64_t limit = std::min<std::uint64_t>(conn.bodyLimit(), kNoLimit - 1);
      response.body = conn.connGetContents(static_cast<std::size_t>(limit) + 1);
      if (response.body.size() > limit) throw bodyTooLarge(limit);
    }
    return response;
  }
}

void checkBodyComplete(const HttpRequest& request, const HttpResponse& response) {
  const int code = response.status;
  // The same exemptions as in switchResponse: these responses have an empty body whatever their
  // Content-Length says.
  if (noBodyStatus(code) || code / 100 == 1 || request.method == "HEAD") return;
  // A chunked body needs no check here, since readChunked throws when the stream ends inside a
  // chunk.
  if (findHeader(response.headers, "Transfer-Encoding")) return;
  auto cl = findHeader(response.headers, "Content-Length");
  if (!cl) return;
  auto length = maybeRead<std::int64_t>(*cl);
  // With Content-Length 500 and 320 bytes received this throws. An unreadable length is let
  // through, as switchResponse has already refused it.
  if (length && *length > 0 && response.body.size() < static_cast<std::uint64_t>(*length))
    throw EndOfStream("end of stream inside a response body (" + std::to_string(response.body.size()) + " of " +
                      std::to_string(*length) + " bytes)");
}

bool bodyEndsWithClose(const HttpRequest& request, const HttpResponse& response) {
  const int code = response.status;
  if (code == 101) return true;  // the connection speaks another protocol now
  // Without a body there was nothing for the connection's end to delimit, so missing length
  // headers mean nothing here.
  if (noBodyStatus(code) || code / 100 == 1 || request.method == "HEAD") return false;
  // Having neither header is the case in which switchResponse read until the stream ended.
  return !findHeader(response.headers, "Transfer-Encoding") && !findHeader(response.headers, "Content-Length");
}

}  // namespace quorvane
