/*
 * Runs raw HTTP text through an in-memory connection and checks parsing, body framing, size limits
 * and rendering without sockets. Two tables feed parameterized tests: responses pass through
 * readTillEmpty, parseResponseHead and switchResponse, requests through receiveHTTP, and each row
 * expects either an exact failure text or a parsed message. Malformed input comes back as a
 * failure inside the result, while a stream that ends midway through a head or chunk is thrown as
 * EndOfStream. A response that exceeds a size bound throws as well, but an oversized request body
 * is a returned failure with its own kind. The remaining tests call single functions, including
 * those that build and encode game requests.
 */
#include "vyr/http_lowlevel.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/string_conn.h"
#include "vyr/util.h"

namespace quorvane {
namespace {

using testsupport::StringConn;
using namespace std::string_literals;

// ---- Game side: raw responses through an in-memory connection -----------------

struct ResponseCase {
  const char* name;
  std::string raw;
  std::string method = "GET";
  // False stands for a request whose body is still held back; a 100 answer then makes
  // switchResponse send it. With true, the same answer must not cause a second copy to be sent.
  bool bodySent = true;
  // Expected: either a failure text, or status + body.
  std::string failure = "";
  int status = 0;
  std::string body = "";
  // Compared after a successful read, so it shows that the reader consumed the message up to its
  // last byte and nothing of what follows.
  std::string rest = "";     // input left unread
  std::string written = "";  // what the reader sent (100-continue)
  bool untilClose = false;   // body delimited by the end of the connection
};

const std::string kHead = "HTTP/1.1 200 OK\r\n";
// Exactly 26 bytes, to match the chunk size 1a, which is hexadecimal for 26.
const std::string k26 = "abcdefghijklmnopqrstuvwxyz";

// Text placed after a message, such as "NEXT", shows where its framing ends. With Content-Length
// 5, "helloNEXT" must yield the body "hello" and leave "NEXT". For HEAD and 304 the announced
// length is ignored, because no body follows the head, and the bytes after it stay unread.
std::vector<ResponseCase> responseCases() {
  // Bad chunk sizes have two outcomes: "zz" has no hexadecimal digit and ends the body as a size
  // of 0 would, while a run of f digits too long for 64 bits is a failure. When both framings are
  // present the chunks decide: Content-Length 1 does not cut "ok" down to one byte. A
  // Content-Length value must be a number throughout, so "12abc" is refused rather than read as
  // 12.
  return {
      {.name = "content length reads exactly that many bytes",
       .raw = kHead + "Content-Length: 5\r\n\r\nhelloNEXT",
       .status = 200, .body = "hello", .rest = "NEXT"},
      {.name = "a shorter body is accepted when the stream ends",
       .raw = kHead + "Content-Length: 10\r\n\r\nabc", .status = 200, .body = "abc"},
      {.name = "content length with letters after the number",
       .raw = kHead + "Content-Length: 12abc\r\n\r\nhello", .failure = "unrecognized content-length value 12abc"},
      {.name = "negative content length",
       .raw = kHead + "Content-Length: -1\r\n\r\nhello", .failure = "unrecognized content-length value -1"},
      {.name = "content length beyond 64 bits",
       .raw = kHead + "Content-Length: 99999999999999999999999\r\n\r\nx",
       .failure = "unrecognized content-length value 99999999999999999999999"},
      // Within the body limit, but far more than arrives: nothing is reserved for it.
      {.name = "large content length reads only what arrives",
       .raw = kHead + "Content-Length: 60000000\r\n\r\nsmall", .status = 200, .body = "small"},
      {.name = "chunked with extension and trailer",
       .raw = kHead + "Transfer-Encoding: chunked\r\n\r\n1a;name=value\r\n" + k26 + "\r\n3\r\nxyz\r\n0\r\nX-Trailer: t\r\n\r\nNEXT",
       .status = 200, .body = k26 + "xyz", .rest = "NEXT"},
      {.name = "chunked in another letter case with a leading blank",
       .raw = kHead + "Transfer-Encoding:  CHUNKED\r\n\r\n2\r\nok\r\n0\r\n\r\n", .status = 200, .body = "ok"},
      {.name = "chunked wins over content length",
       .raw = kHead + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       .status = 200, .body = "ok"},
      {.name = "a chunk-size line that is not hexadecimal ends the body",
       .raw = kHead + "Transfer-Encoding: chunked\r\n\r\nzz\r\n\r\nNEXT", .status = 200, .body = "", .rest = "NEXT"},
      {.name = "an overflowing chunk size",
       .raw = kHead + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffffffff\r\n",
       .failure = "switchResponse Invalid chunk size: fffffffffffffffffffff\r\n"},
      {.name = "unknown transfer encoding",
       .raw = kHead + "Transfer-Encoding: gzip\r\n\r\n", .failure = "switchResponse Unknown Transfer-Encoding"},
      {.name = "no length reads to the end of the stream",
       .raw = kHead + "Server: x\r\n\r\nall the rest", .status = 200, .body = "all the rest", .untilClose = true},
      {.name = "HEAD has no body",
       .raw = kHead + "Content-Length: 5\r\n\r\nhello", .method = "HEAD", .status = 200, .rest = "hello"},
      {.name = "204 has no body", .raw = "HTTP/1.1 204 No Content\r\n\r\nNEXT", .status = 204, .rest = "NEXT"},
      {.name = "304 has no body",
       .raw = "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nNEXT", .status = 304, .rest = "NEXT"},
      {.name = "100-continue writes the body, then reads the final response",
       .raw = "HTTP/1.1 100 Continue\r\n\r\n" + kHead + "Content-Length: 2\r\n\r\nok",
       .method = "POST", .bodySent = false, .status = 200, .body = "ok", .written = "a=1"},
      {.name = "100-continue after the body was sent writes nothing",
       .raw = "HTTP/1.1 100 Continue\r\n\r\n" + kHead + "Content-Length: 2\r\n\r\nok",
       .method = "POST", .status = 200, .body = "ok"},
      // Nothing is written again: the request carried no "Expect".
      {.name = "417 answered as the final response",
       .raw = "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 3\r\n\r\nno!" + kHead,
       .method = "POST", .status = 417, .body = "no!", .rest = kHead},
      {.name = "status outside 1xx-5xx",
       .raw = "HTTP/1.1 600 Odd\r\n\r\n", .failure = "Invalid response: Response code 600 not recognised"},
      {.name = "malformed status line",
       .raw = "garbage\r\n\r\n", .failure = "parseResponseHead Response status line parse failure: garbage\r\n"},
      {.name = "header line without a colon",
       .raw = kHead + "no colon here\r\n\r\n", .failure = "parseHeaders Unable to parse header: no colon here\r\n"},
      {.name = "nothing at all", .raw = "", .failure = "connection closed"},
  };
}

class ResponseTable : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(ResponseTable, ReadsAsExpected) {
  const ResponseCase& c = GetParam();
  StringConn conn(c.raw);
  // The body "a=1" is what a 100 answer may release, so it is the text that a row's written field
  // expects.
  HttpRequest request{c.method, Uri::parse("/p"), {{"Host", "h"}, {"Content-Length", "3"}}, "a=1"};
  // The parsed head goes in unchecked: switchResponse accepts a failed one and has to pass its
  // failure on unchanged. The rows for a malformed status line, a header without a colon and empty
  // input depend on that.
  auto result = switchResponse(conn, c.bodySent, parseResponseHead(readTillEmpty(conn)), request);
  if (!c.failure.empty()) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure().text(), c.failure);
    // A row with a failure text ends here, so its status, body, rest and written fields are not
    // compared.
    return;
  }
  ASSERT_TRUE(result.ok()) << result.failure().text();
  EXPECT_EQ(result.value().status, c.status);
  EXPECT_EQ(result.value().body, c.body);
  EXPECT_EQ(conn.rest(), c.rest);
  EXPECT_EQ(conn.flushed, c.written);
  // A body that was written but not flushed would never reach a server that waits for it after its
  // 100 answer.
  EXPECT_EQ(conn.unflushed, "");
  // True only for the row that has neither a length nor chunks. The HEAD, 204 and 304 rows expect
  // false, since their messages are complete at the end of the head, whatever the headers say.
  EXPECT_EQ(bodyEndsWithClose(request, result.value()), c.untilClose);
}

INSTANTIATE_TEST_SUITE_P(Responses, ResponseTable, ::testing::ValuesIn(responseCases()),
                         [](const auto& info) {
                           std::string n;
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "204 has no body" becomes "204_has_no_body". Row names must
                           // stay distinct after the replacement, since duplicate test names are
                           // rejected. The cast matters because isalnum is undefined for negative
                           // char values.
                           for (char ch : std::string(info.param.name)) n += std::isalnum((unsigned char)ch) ? ch : '_';
                           return n;
                         });

TEST(ResponseHead, KeepsHeaderOrderWithCanonicalNamesAndTrimmedValues) {
  StringConn conn(kHead + "set-cookie: a=1\r\nX-Own-Name:  v \r\nSET-COOKIE: b=2\r\nconnection: close\r\n\r\n");
  auto head = parseResponseHead(readTillEmpty(conn));
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head.value().reason, "OK");
  // Both spellings of the cookie header become "Set-Cookie", yet they stay two entries with
  // X-Own-Name between them. Headers are therefore an ordered list, and merging or sorting equal
  // names would lose information.
  Headers expected{{"Set-Cookie", "a=1"}, {"X-Own-Name", "v"}, {"Set-Cookie", "b=2"}, {"Connection", "close"}};
  EXPECT_EQ(head.value().headers, expected);
}

TEST(HeaderNames, CompareIgnoringTheCaseOfAsciiLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The punctuation and high-byte pairs differ by 0x20, just as 'A' and 'a' do: '[' is 0x5B and
  // '{' is 0x7B, '@' is 0x40 and '`' is 0x60. A comparison that simply ignored that bit would call
  // them equal. "Connectio" checks that a mere prefix does not match.
  const Case cases[] = {
      {"Set-Cookie", "sET-cOOKIE", true}, {"", "", true},          {"Connection", "Connectio", false},
      {"a[", "A{", false},                {"@", "`", false},       {"\xC4", "\xE4", false},  // not letters
  };
  for (const Case& c : cases) EXPECT_EQ(equalsIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(ResponseHead, EndOfStreamInsideTheHeadIsAnError) {
  StringConn conn(kHead + "Content-");
  // One complete line has already been read, so this is a head cut short and not the "connection
  // closed" result that empty input gives.
  EXPECT_THROW(readTillEmpty(conn), EndOfStream);
}

// A response head ends only at an empty line written as CRLF, so the reader goes past "\n\n" and
// meets the end of the input. Requests are read more leniently: a row in requestCases ends its
// head with bare line feeds.
TEST(ResponseHead, BareLineFeedsDoNotEndTheHead) {
  StringConn conn("HTTP/1.1 200 OK\nContent-Length: 0\n\n");
  EXPECT_THROW(readTillEmpty(conn), EndOfStream);
}

TEST(ResponseHead, HeadSizeIsBoundedInterimHeadsIncluded) {
  struct Case {
    const char* name;
    std::string first;
    std::string unit;  // repeated after `first` until the whole exceeds the bound
  } cases[] = {
      {"one head of many lines", kHead, "X-Filler: " + std::string(1000, 'x') + "\r\n"},
      // Each interim head is small; an endless run of them must not pass.
      {"many interim heads", "HTTP/1.1 100 Continue\r\n\r\n",
       "HTTP/1.1 100 Continue\r\nX-Filler: " + std::string(1000, 'x') + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw = c.first;
    while (raw.size() <= kMaxHeadBytes) raw += c.unit;
    StringConn conn(raw + "\r\n" + kHead + "Content-Length: 0\r\n\r\n");
    HttpRequest request{"GET", Uri::parse("/"), {}, ""};
    // One budget serves both calls below: readTillEmpty charges the first head to it, and
    // switchResponse the heads it reads after each 100 answer. With a fresh allowance per head,
    // the second case would pass, since each of its interim heads is only about a thousand bytes
    // long.
    HeadBudget budget(conn);
    try {
      auto head = parseResponseHead(readTillEmpty(conn, budget));
      switchResponse(conn, true, std::move(head), request, budget);
      FAIL() << "a head beyond the bound was read";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("HTTP head larger than"), std::string::npos) << e.what();
    }
  }
}

// Each framing is tried with 10 bytes, which must pass, and with 11, which must throw. In the
// chunked case beyond the limit the sizes 6 and 5 are each below 10, so the limit has to apply to
// their sum and not to single chunks.
TEST(ResponseBody, IsBoundedWhateverItsFraming) {
  struct Case {
    const char* name;
    std::string raw;
    bool fits;
  } cases[] = {
      {"length at the limit", kHead + "Content-Length: 10\r\n\r\n0123456789", true},
      {"length beyond the limit", kHead + "Content-Length: 11\r\n\r\n0123456789a", false},
      {"chunks at the limit", kHead + "Transfer-Encoding: chunked\r\n\r\n5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n", true},
      {"chunks beyond the limit",
       kHead + "Transfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n5\r\n6789a\r\n0\r\n\r\n", false},
      {"until the end at the limit", kHead + "\r\n0123456789", true},
      {"until the end beyond the limit", kHead + "\r\n0123456789a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringConn conn(c.raw);
    conn.setBodyLimit(10);
    HttpRequest request{"GET", Uri::parse("/"), {}, ""};
    testing::internal::CaptureStdout();  // the warning of a body without a length
    if (c.fits) {
      auto response = switchResponse(conn, true, parseResponseHead(readTillEmpty(conn)), request);
      ASSERT_TRUE(response.ok());
      EXPECT_EQ(response.value().body, "0123456789");
    } else {
      try {
        switchResponse(conn, true, parseResponseHead(readTillEmpty(conn)), request);
        ADD_FAILURE() << "a body beyond the limit was read";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("HTTP response body larger than 10 bytes"), std::string::npos) << e.what();
      }
    }
    // Also ends the capture. GoogleTest allows one stdout capture at a time, so the next round
    // could not start its own without this call.
    testing::internal::GetCapturedStdout();
  }
}

TEST(ResponseBody, EndOfStreamInsideAChunkIsAnError) {
  // The size "10" is hexadecimal for 16 bytes, of which 5 arrive. A chunk cut short throws at
  // once, while a response body shorter than its Content-Length is returned and left for
  // checkBodyComplete to judge.
  StringConn conn(kHead + "Transfer-Encoding: chunked\r\n\r\n10\r\nshort");
  HttpRequest request{"GET", Uri::parse("/"), {}, ""};
  EXPECT_THROW(switchResponse(conn, true, parseResponseHead(readTillEmpty(conn)), request), EndOfStream);
}

// ---- Browser side: raw requests ---------------------------------------------------

struct RequestCase {
  const char* name;
  std::string raw;
  std::string failure = "";
  std::string method = "";
  std::string uri = "";
  Headers headers = {};
  std::string body = "";
  // Handed to receiveHTTP as the largest body it may accept. The default is 8388608 bytes, and the
  // row that announces 8388609 goes one byte beyond it.
  std::size_t maxBody = kDefaultMaxRequestBody;
  ReadFailure::Kind kind = ReadFailure::Kind::Parse;  // of a failure other than "connection closed"
};

// Raw characters such as '[' in a target are escaped to "%5B", but an escape that is already
// present has to be valid, so "%zz" fails. Request lengths are read more leniently than response
// lengths: "5abc" counts as 5 and takes "hello" from "helloEXTRA". The row with a NUL byte needs
// the s suffix, because a plain literal converted to std::string would stop at the NUL.
std::vector<RequestCase> requestCases() {
  // The limit rows sit on both sides of the boundary: five body bytes pass with maxBody 5 and fail
  // with 4, whether sent by length or as chunks of 3 and 2. The row that announces 8388609 bytes
  // sends none of them, so receiveHTTP must refuse on the length alone; trying to read the body
  // first would throw EndOfStream instead of returning TooLarge.
  return {
      {.name = "brackets in the query are percent-encoded",
       .raw = "GET /a.php?x[1]=2 HTTP/1.1\r\nHost: h\r\n\r\n",
       .method = "GET", .uri = "/a.php?x%5B1%5D=2", .headers = {{"Host", "h"}}},
      {.name = "characters browsers leave unescaped are percent-encoded",
       .raw = "GET /a.php?q={x}|y^`\\z HTTP/1.1\r\n\r\n",
       .method = "GET", .uri = "/a.php?q=%7Bx%7D%7Cy%5E%60%5Cz"},
      {.name = "lower-case method stays a custom method",
       .raw = "get / HTTP/1.1\r\n\r\n", .method = "get", .uri = "/"},
      {.name = "custom method word", .raw = "PURGE /x HTTP/1.1\r\n\r\n", .method = "PURGE", .uri = "/x"},
      {.name = "HTTP 1.0 adds the version header in front",
       .raw = "GET / HTTP/1.0\r\nHost: h\r\n\r\n",
       .method = "GET", .uri = "/", .headers = {{"X-HTTP-Version", "HTTP/1.0"}, {"Host", "h"}}},
      {.name = "no version adds no header",
       .raw = "GET /\r\nHost: h\r\n\r\n", .method = "GET", .uri = "/", .headers = {{"Host", "h"}}},
      {.name = "absolute target", .raw = "GET http://h:81/x?y HTTP/1.1\r\n\r\n", .method = "GET", .uri = "http://h:81/x?y"},
      {.name = "bare line feeds end the head", .raw = "GET / HTTP/1.1\nHost: h\n\n", .method = "GET", .uri = "/",
       .headers = {{"Host", "h"}}},
      {.name = "one word fails quoting the line",
       .raw = "GET\r\n\r\n", .failure = "parseRequestHead Request command line parse failure: GET\r\n"},
      {.name = "target that is no URI",
       .raw = "GET /a%zz HTTP/1.1\r\n\r\n", .failure = "parseRequestHead Request command line parse failure: GET /a%zz HTTP/1.1\r\n"},
      {.name = "content length followed by letters",
       .raw = "POST /p HTTP/1.1\r\nContent-Length: 5abc\r\n\r\nhelloEXTRA",
       .method = "POST", .uri = "/p", .headers = {{"Content-Length", "5abc"}}, .body = "hello"},
      {.name = "content length without digits",
       .raw = "POST /p HTTP/1.1\r\nContent-Length: abc\r\n\r\n", .failure = "unrecognized Content-Length value abc"},
      {.name = "negative content length",
       .raw = "POST /p HTTP/1.1\r\nContent-Length: -3\r\n\r\nabc", .failure = "unrecognized Content-Length value -3"},
      {.name = "overflowing content length",
       .raw = "POST /p HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
       .failure = "unrecognized Content-Length value 99999999999999999999"},
      {.name = "chunked body with trailer headers appended",
       .raw = "POST /p HTTP/1.1\r\nTransfer-Encoding:  Chunked \r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nX-Sum: 5\r\n\r\n",
       .method = "POST", .uri = "/p", .headers = {{"Transfer-Encoding", "Chunked"}, {"X-Sum", "5"}}, .body = "abcde"},
      {.name = "unknown transfer encoding",
       .raw = "POST /p HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", .failure = "receiveHTTP Unknown Transfer-Encoding"},
      {.name = "continuation line joins the header value",
       .raw = "GET / HTTP/1.1\r\nX-Long: a\r\n  b\r\n\r\n", .method = "GET", .uri = "/", .headers = {{"X-Long", "a b"}}},
      {.name = "nothing at all", .raw = "", .failure = "connection closed", .kind = ReadFailure::Kind::ConnectionClosed},
      // The game's parser ends a line at a bare CR: forwarded, it would split the request there.
      {.name = "bare CR in a header value",
       .raw = "POST /p HTTP/1.1\r\nCookie: x=1\rjunk\r\nContent-Length: 3\r\n\r\na=1",
       .failure = "parseRequestHead Invalid header value: \"Cookie\""},
      {.name = "NUL in a header value",
       .raw = "GET / HTTP/1.1\r\nUser-Agent: a\0b\r\n\r\n"s, .failure = "parseRequestHead Invalid header value: \"User-Agent\""},
      {.name = "bare CR in a trailer value",
       .raw = "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nCookie: x\ry\r\n\r\n",
       .failure = "receiveHTTP Invalid header value: \"Cookie\""},
      // Bodies beyond the limit are refused before they are read.
      {.name = "content length at the limit",
       .raw = "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", .method = "POST", .uri = "/p",
       .headers = {{"Content-Length", "5"}}, .body = "hello", .maxBody = 5},
      {.name = "content length beyond the limit",
       .raw = "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", .failure = "receiveHTTP Body larger than 4 bytes",
       .maxBody = 4, .kind = ReadFailure::Kind::TooLarge},
      {.name = "content length beyond the default limit with no body sent",
       .raw = "POST /p HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n",
       .failure = "receiveHTTP Body larger than 8388608 bytes", .kind = ReadFailure::Kind::TooLarge},
      {.name = "chunked body at the limit",
       .raw = "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       .method = "POST", .uri = "/p", .headers = {{"Transfer-Encoding", "chunked"}}, .body = "abcde", .maxBody = 5},
      {.name = "chunked body beyond the limit",
       .raw = "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       .failure = "receiveHTTP Body larger than 4 bytes", .maxBody = 4, .kind = ReadFailure::Kind::TooLarge},
  };
}

class RequestTable : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestTable, ParsesAsExpected) {
  const RequestCase& c = GetParam();
  StringConn conn(c.raw);
  auto result = receiveHTTP(conn, c.maxBody);
  if (!c.failure.empty()) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure().text(), c.failure);
    // The kind is compared besides the text because it separates an idle close and an oversized
    // body from a plain parse error.
    EXPECT_EQ(result.failure().kind, c.kind);
    return;
  }
  ASSERT_TRUE(result.ok()) << result.failure().text();
  EXPECT_EQ(result.value().method, c.method);
  EXPECT_EQ(result.value().uri.text(), c.uri);
  // Order counts here: X-HTTP-Version, added for HTTP/1.0, comes before the received headers, and
  // trailer fields of a chunked body come after them.
  EXPECT_EQ(result.value().headers, c.headers);
  EXPECT_EQ(result.value().body, c.body);
}

INSTANTIATE_TEST_SUITE_P(Requests, RequestTable, ::testing::ValuesIn(requestCases()),
                         [](const auto& info) {
                           std::string n;
                           for (char ch : std::string(info.param.name)) n += std::isalnum((unsigned char)ch) ? ch : '_';
                           return n;
                         });

TEST(BrowserRequest, LineFeedInsideAHeaderValueIsRefusedToo) {
  // Read from a stream a line ends at LF; lines handed over directly may hold one.
  auto head = parseRequestHead({"GET / HTTP/1.1\r\n", "Cookie: a\nb\r\n", "\r\n"});
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.failure().text(), "parseRequestHead Invalid header value: \"Cookie\"");
}

TEST(BrowserRequest, ShortBodyIsAnError) {
  StringConn conn("POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  // Three of the ten announced bytes arrive. A request body cut short throws straight away; a
  // short response body would be returned.
  EXPECT_THROW(receiveHTTP(conn), EndOfStream);
}

TEST(BrowserRequest, EndInsideTheRequestLineIsAnEndInsideTheHead) {
  // Not "connection closed": part of a request did arrive.
  for (const char* raw : {"GET /main.p", "GET /main.php HTTP/1.1\r\nHost: x\r\n"}) {
    StringConn conn(raw);
    try {
      receiveHTTP(conn);
      ADD_FAILURE() << raw;
    } catch (const EndOfStream& e) {
      // Both texts must give this message: the first breaks off inside the request line, the
      // second after two whole lines but before the empty line that ends the head.
      EXPECT_STREQ(e.what(), "end of stream inside an HTTP head") << raw;
    }
  }
}

// The length is compared only where it describes bytes that were really due, so 5 of 10 bytes
// throws. Chunked framing overrides Content-Length, 304 and HEAD may announce a length without
// sending a body, and without any length there is nothing to compare with.
TEST(ResponseBody, ShorterThanItsLengthIsNoPage) {
  HttpRequest get{"GET", mkUri("/p"), {}, ""};
  HttpRequest head{"HEAD", mkUri("/p"), {}, ""};
  struct Case {
    HttpRequest request;
    HttpResponse response;
    bool complete;
  } cases[] = {
      {get, {200, "", {{"Content-Length", "10"}}, "0123456789"}, true},
      {get, {200, "", {{"Content-Length", "10"}}, "01234"}, false},
      {get, {200, "", {{"Content-Length", "0"}}, ""}, true},
      {get, {200, "", {}, "no length: ends with the connection"}, true},
      {get, {200, "", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "10"}}, "abc"}, true},
      {get, {304, "", {{"Content-Length", "10"}}, ""}, true},
      {head, {200, "", {{"Content-Length", "10"}}, ""}, true},
  };
  for (const Case& c : cases) {
    if (c.complete) {
      EXPECT_NO_THROW(checkBodyComplete(c.request, c.response)) << c.response.body;
    } else {
      EXPECT_THROW(checkBodyComplete(c.request, c.response), EndOfStream) << c.response.body;
    }
  }
}

TEST(BrowserResponse, RendersHeadThenBodyWithNothingAdded) {
  StringConn conn("");
  sendResponse(conn, HttpResponse{302, "", {{"Location", "game.php"}, {"Cache-Control", "no-cache"}}, "moved"});
  // An empty reason still leaves the blank after the status code. No Content-Length is added for
  // the five body bytes, so a caller that wants one has to put it into the headers. Finding the
  // text in flushed shows that sendResponse flushes by itself.
  EXPECT_EQ(conn.flushed, "HTTP/1.1 302 \r\nLocation: game.php\r\nCache-Control: no-cache\r\n\r\nmoved");
  EXPECT_EQ(renderResponseHead(HttpResponse{200, "OK", {}, "ignored"}), "HTTP/1.1 200 OK\r\n\r\n");
}

// ---- Building game requests ----------------------------------------------------------

TEST(MkRequest, PostCarriesEncodedFieldsAndHeadersInOrder) {
  // The last argument picks the form of the request line: true gives the absolute URI, the form
  // HTTP proxies expect, and false gives only path and query. The form fields make this a POST,
  // and the query "x=1" stays in the URI and does not move into the body.
  auto [uri, request] = mkRequest("agent/1", Text("PHPSESSID=abc"), Uri::parse("http://game.test:8080/login.php?x=1"),
                                  FormFields{{"a", "1"}, {"b", "2"}}, true);
  EXPECT_EQ(uri.text(), "http://game.test:8080/login.php?x=1");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.body, "a=1&b=2");
  // The length is that of the encoded body, since "a=1&b=2" has 7 bytes. Host includes the port
  // because the URI names one.
  Headers expected{{"Cookie", "PHPSESSID=abc"},
                   {"User-Agent", "agent/1"},
                   {"Content-Type", "application/x-www-form-urlencoded"},
                   {"Content-Length", "7"},
                   {"Host", "game.test:8080"}};
  EXPECT_EQ(request.headers, expected);
  EXPECT_EQ(renderRequestHead(request),
            "POST http://game.test:8080/login.php?x=1 HTTP/1.1\r\nCookie: PHPSESSID=abc\r\nUser-Agent: agent/1\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\nHost: game.test:8080\r\n\r\n");
}

TEST(MkRequest, GetWithoutCookieHasNoBody) {
  // The first nullopt leaves out the Cookie header. The second, for the form fields, gives a GET
  // without content headers. The fragment "#frag" must not appear in the request line, as it has
  // meaning only to the client.
  auto [uri, request] = mkRequest("ua", std::nullopt, Uri::parse("http://h/a.php?b=c#frag"), std::nullopt, false);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.body, "");
  EXPECT_EQ(request.headers, (Headers{{"User-Agent", "ua"}, {"Host", "h"}}));
  EXPECT_EQ(renderRequestHead(request), "GET /a.php?b=c HTTP/1.1\r\nUser-Agent: ua\r\nHost: h\r\n\r\n");
  // A URI without a path still needs one in the request line, so "/" is filled in. The 22
  // characters compared are exactly that line without its line break.
  auto [_, bare] = mkRequest("ua", std::nullopt, Uri::parse("http://h"), std::nullopt, true);
  EXPECT_EQ(renderRequestHead(bare).substr(0, 22), "GET http://h/ HTTP/1.1");
}

// Letters, digits and the marks - _ . * pass unchanged, a space becomes "+", and the other bytes
// here become "%" with two upper-case hexadecimal digits. A literal "+" therefore has to turn into
// "%2B", or it would be read back as a space. Encoding works on bytes, not characters: the two
// UTF-8 bytes C3 A9 give "%C3%A9". An empty name or value keeps its "=", and an empty field list
// gives an empty string.
TEST(FormEncode, EncodesByteByByte) {
  struct Case {
    FormFields fields;
    std::string encoded;
  } cases[] = {
      {{{"a", "1"}, {"b", "2"}}, "a=1&b=2"},
      {{{"text", "a b#c&d=e+f"}}, "text=a+b%23c%26d%3De%2Bf"},
      {{{"k", "-_.*~/?%"}}, "k=-_.*%7E%2F%3F%25"},
      {{{"na me", "\xC3\xA9\x01"}}, "na+me=%C3%A9%01"},
      {{{"empty", ""}, {"", "v"}}, "empty=&=v"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(formEncode(c.fields), c.encoded);
}

}  // namespace
}  // namespace quorvane
