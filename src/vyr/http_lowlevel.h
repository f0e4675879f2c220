#pragma once
// The HTTP/1.1 message rules the proxy applies itself, on both sides: reading
// one browser request and writing its reply; building a game request and
// reading the game's response. Everything a peer sends is bounded: lines
// (kMaxLineBytes), heads (kMaxHeadBytes), lengths (no overflow, never
// negative); bodies are read in pieces as they arrive.
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "text.h"
#include "vyr/connection.h"
#include "vyr/http_types.h"
#include "vyr/uri.h"

namespace quorvane {

// Largest head (request or status line plus headers) that is read.
inline constexpr std::size_t kMaxHeadBytes = 1024 * 1024;
// Largest browser request body read unless QUORVANE_MAX_REQUEST_BODY says
// otherwise: far beyond any game form, small enough to hold in memory.
inline constexpr std::size_t kDefaultMaxRequestBody = 8 * 1024 * 1024;

// Why a message could not be read. I/O errors of the connection itself are
// not read failures: they are thrown.
struct ReadFailure {
  // TooLarge: a body beyond the reader's limit, refused before it is read.
  enum class Kind { ConnectionClosed, Parse, TooLarge };
  Kind kind = Kind::Parse;
  Text location;  // parse and size failures only
  Text message;   // parse and size failures only

  static ReadFailure closed() { return {Kind::ConnectionClosed, "", ""}; }
  static ReadFailure parse(Text location, Text message) {
    return {Kind::Parse, std::move(location), std::move(message)};
  }
  // location + " Body larger than <limit> bytes".
  static ReadFailure bodyTooLarge(Text location, std::size_t limit) {
    return {Kind::TooLarge, std::move(location), "Body larger than " + std::to_string(limit) + " bytes"};
  }

  // "connection closed", or location + " " + message.
  Text text() const;
  bool operator==(const ReadFailure&) const = default;
};

// A message, or the failure that prevented it.
template <class T>
class ReadResult {
 public:
  ReadResult(T value) : v_(std::move(value)) {}         // NOLINT: implicit on purpose
  ReadResult(ReadFailure failure) : v_(std::move(failure)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  const T& value() const { return std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const ReadFailure& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, ReadFailure> v_;
};

// A parsed request line and its headers.
struct RequestHead {
  Text method;
  Uri uri;
  Headers headers;
};

// A parsed status line and its headers.
struct ResponseHead {
  int status = 0;
  Text reason;
  Headers headers;
};

// ---- Browser side -------------------------------------------------------------

// The head lines (each ending in "\n") as method, target and headers.
// No lines: connection closed. A request line of fewer than two words, or a
// target that is no URI reference even with the bytes that browsers leave
// unescaped ("[", "]", "{", "}", "|", "^", "`", "\\") percent-encoded:
// parse failure "parseRequestHead" "Request command line parse failure: " +
// the line. A first version word other than "HTTP/1.1" becomes a leading
// header "X-HTTP-Version". A header value holding CR, LF or NUL (which the
// game would read as a line end) is a parse failure "parseRequestHead"
// "Invalid header value: " + the printed header name.
ReadResult<RequestHead> parseRequestHead(const std::vector<Text>& lines);

// Reads one request: head (within the stream's head timeout), then a
// chunked body (trailers appended to the headers, their values checked as
// the head's), a Content-Length body, or none. Parse failures "receiveHTTP" "Unknown Transfer-Encoding" and
// "unrecognized Content-Length value" + the value (also for a negative or
// overflowing length). A body beyond `maxBody` bytes is
// ReadFailure::bodyTooLarge("receiveHTTP", maxBody), found before more than
// `maxBody` bytes of it are held.
ReadResult<HttpRequest> receiveHTTP(ConnFunctionsBundle& stream, std::size_t maxBody = kDefaultMaxRequestBody);

// The status line and headers as sent, ending with the empty line.
Text renderResponseHead(const HttpResponse& response);
// Writes the head, then the body as it is, and flushes. Adds no header.
void sendResponse(ConnFunctionsBundle& stream, const HttpResponse& response);
// Flushes, ends writing, drains unread input briefly (so it does not reset
// the connection before the reply arrives), then closes. Never throws.
void closeStream(SocketStream& stream);

// ---- Game side --------------------------------------------------------------------

// The request pair: (absolute URI given, request).
using OutgoingRequest = std::pair<Uri, HttpRequest>;

// application/x-www-form-urlencoded: name=value joined by "&", bytes outside
// A-Z a-z 0-9 - _ . * percent-encoded (upper-case hex), blank as "+".
Text formEncode(const FormFields& fields);

// The game request for `uri`: headers "Cookie" (when given), "User-Agent";
// without fields a GET with an empty body, with fields a POST of their
// formEncode with "Content-Type" "application/x-www-form-urlencoded" and
// "Content-Length"; "Host" added last. With `absoluteForm` the request line
// carries the absolute URI, else only the path and query.
OutgoingRequest mkRequest(const Text& userAgent, const std::optional<Text>& cookie, const Uri& uri,
                          const OptFormFields& fields, bool absoluteForm);

// "METHOD target HTTP/1.1" CR LF, each header line, the empty line.
Text renderRequestHead(const HttpRequest& request);
// Writes the rendered head and the body, then flushes.
void writeRequest(ConnFunctionsBundle& conn, const HttpRequest& request);

// The bounds that the heads of one message share, a response's interim 1xx
// heads included: kMaxHeadBytes in all, and the connection's head timeout
// from the budget's making on (a peer that trickles bytes must not hold a
// thread without end). The bodies are not bound by it.
class HeadBudget {
 public:
  // Starts the time bound of `conn.headTimeout()` (none when it is zero).
  explicit HeadBudget(ConnFunctionsBundle& conn);
  // Ends the time bound.
  ~HeadBudget();
  HeadBudget(const HeadBudget&) = delete;
  HeadBudget& operator=(const HeadBudget&) = delete;
  // Ends the time bound now: the body follows.
  void end();
  // Counts `bytes` more of head; std::runtime_error beyond kMaxHeadBytes.
  void take(std::size_t bytes);

 private:
  ConnFunctionsBundle& conn_;
  std::size_t used_ = 0;
  bool timed_ = false;
};

// Lines up to and including the first that is exactly "\r\n". Empty when the
// stream ends before the first byte; EndOfStream when it ends inside the
// head; std::runtime_error beyond what `budget` leaves; ReadTimeout when the
// budget's time runs out.
std::vector<Text> readTillEmpty(ConnFunctionsBundle& conn, HeadBudget& budget);
// The same with a budget of its own.
std::vector<Text> readTillEmpty(ConnFunctionsBundle& conn);

// The head lines as status code, reason and headers. No lines: connection
// closed; a malformed status line or header line: parse failure.
ReadResult<ResponseHead> parseResponseHead(const std::vector<Text>& lines);

// Reads the rest of a response after its head: interim 1xx responses are
// skipped (writing the body first unless `bodySent`), 101/204/205/304/305
// and every reply to HEAD have no body; otherwise chunked, Content-Length or
// until the connection ends ("WARNING! No content-length header!" on the
// console). A failed head is returned unchanged. Parse failures:
// "switchResponse" "Unknown Transfer-Encoding", "unrecognized content-length
// value" + the value (also negative), "Invalid response:" + text for a status
// outside 1xx-5xx. A 417 is the final response: no request carries
// "Expect". A body beyond the connection's bodyLimit() throws
// std::runtime_error, before it is read where its length is given. A body
// shorter than its Content-Length (the connection ended first) is returned
// as it came; see checkBodyComplete. The interim heads are read within
// `budget` (that of the first head), which ends before the body.
ReadResult<HttpResponse> switchResponse(ConnFunctionsBundle& conn, bool bodySent, ReadResult<ResponseHead> head,
                                        const HttpRequest& request, HeadBudget& budget);
// The same with a budget that starts now.
ReadResult<HttpResponse> switchResponse(ConnFunctionsBundle& conn, bool bodySent, ReadResult<ResponseHead> head,
                                        const HttpRequest& request);

// Throws EndOfStream when `response` (read by switchResponse for `request`)
// has fewer body bytes than its Content-Length: the connection ended inside
// the body, and half a page must not pass for the page.
void checkBodyComplete(const HttpRequest& request, const HttpResponse& response);

// Whether `response` (read by switchResponse for `request`) had its body
// delimited by the end of the connection, which cannot be used again then.
bool bodyEndsWithClose(const HttpRequest& request, const HttpResponse& response);

// A known header name in its canonical spelling ("set-cookie" -> "Set-Cookie");
// other names unchanged.
Text canonicalHeaderName(const Text& name);

}  // namespace quorvane
