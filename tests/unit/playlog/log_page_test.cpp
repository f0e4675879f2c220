/*
 * Runs the custom-logs page from request to result against real files, a real parser script and a
 * log service on the loopback interface. Without a key the page lists the logs; with one it copies
 * or unpacks that log into the working directory, runs scripts/parselog.lua on it, uploads the
 * JSON and stores the answer page. The tests judge each step by the files left behind, the console
 * text and the requests the service has recorded. The fixture changes the working directory and
 * environment variables, which belong to the whole process, so its tests cannot share a process at
 * the same time.
 */
#include "playlog/log_page.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "database/db_workers.h"
#include "playlog/compression.h"
#include "support/loopback_server.h"
#include "vyr/util.h"
#include "vyr/util_types.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testsupport::LoopbackServer;
using testsupport::TestConn;
using testsupport::TestRequest;

const Text kHead =
    "<html><body>Click on a log to parse it. Parsing a log takes several minutes, and the format and features are "
    "still being developed.<table>\n";
const Text kTail = "</table></body></html>";
const Text kId = "0123456789abcdefghijklmnopqrstuvwxyz0123";  // 40 lower-case letters and digits

// A missing file reads as empty text, so tests that care about the difference ask fs::exists as
// well.
Text readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& path, const Text& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

Text gunzip(const Text& gz) {
  z_stream z{};
  // 15 is the largest window size; adding 16 makes zlib accept the gzip wrapper and nothing else.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  Text out;
  char buffer[4096];
  int rc;
  // Each round offers the whole buffer again and appends what was filled, 4096 minus the space
  // left. Truncated input ends the loop too: inflate can make no progress, returns something other
  // than Z_OK, and the check for Z_STREAM_END fails.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u);  // nothing after the gzip member
  return out;
}

// The maker's log service: records each request and answers with the
// configured status line and body.
class FakeLogService {
 public:
  void answer(const Text& status, const Text& body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = body;
  }
  // Returns a copy made under the lock, so a test can look through it while the service goes on.
  std::vector<TestRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int port() const { return server_.port(); }
  void stop() { server_.stopListening(); }

 private:
  void handle(TestConn& conn) {
    auto request = conn.readRequest();
    // A connection without a readable request is dropped and not counted.
    if (!request) return;
    Text reply;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the reply goes out, so once a page call has its answer the request is sure
      // to be in the list.
      requests_.push_back(*request);
      // The reply is put together under the lock, so status and body come from the same answer()
      // call; sending happens after the lock is released.
      reply = "HTTP/1.1 " + status_ + "\r\nContent-Length: " + std::to_string(body_.size()) +
              "\r\nConnection: close\r\n\r\n" + body_;
    }
    conn.send(reply);
  }

  std::mutex mutex_;
  Text status_ = "200 OK";
  Text body_;
  std::vector<TestRequest> requests_;
  // Declared last: it starts when the members that handle() uses already exist, and is destroyed
  // before them.
  LoopbackServer server_{[this](TestConn& conn) { handle(conn); }};
};

// A temporary working directory (scripts/, the temporary copy, the result
// files), a base directory with the play-log directory, and the fake service
// as the maker's server.
class LogPage : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/qv-logpage-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    previous_ = fs::current_path();
    // The script, the log copy and the parsed-log files are named by relative paths; from here on
    // they land in dir_.
    fs::current_path(dir_);
    fs::create_directories("scripts");
    fs::create_directories("base/logs/raw");
    ::setenv("QUORVANE_DIRECTORY", (dir_ / "base").c_str(), 1);
    ::unsetenv("QUORVANE_USE_PROXY_SERVER");
    ::setenv("QUORVANE_MAKER_SERVER", ("127.0.0.1:" + std::to_string(service_.port())).c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QUORVANE_MAKER_SERVER");
    // Leave the directory before deleting it, or the process would be left standing in one that no
    // longer exists.
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  fs::path logDir() const { return dir_ / "base/logs/raw"; }
  Text serviceAddress() const { return "http://127.0.0.1:" + std::to_string(service_.port()); }

  // A play log with `rows` rows at `path`; its bytes.
  static Text makePlayLog(const fs::path& path, int rows) {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    {
      // The inner block ends the handle's life before the file is read, so the returned bytes are
      // those of the finished database.
      DbHandle db(raw);
      dbExecute(db.get(), pageloadsTableSql, {});
      // The rows are all alike; what counts is their number, which scripts see as
      // #get_log_lines().
      for (int i = 0; i < rows; ++i)
        dbExecute(db.get(),
                  "INSERT INTO pageloads(time, statusbefore, sessionid, requestedurl) VALUES('t', 's', 'id', "
                  "'/main.php');",
                  {});
    }
    return readFile(path);
  }
  static Text bzip2(const Text& plain) {
    auto producer = bzip2Compressor(plain);
    return throttleChunks(*producer, std::chrono::microseconds{0});
  }

  void setScript(const Text& lua) { writeFile("scripts/parselog.lua", lua); }

  // The page, with what was printed meanwhile in console_.
  Text page(const std::optional<Text>& which, const Text& pwd = "PW") {
    ::testing::internal::CaptureStdout();
    try {
      Text text = customLogsPage(which, pwd);
      console_ = ::testing::internal::GetCapturedStdout();
      return text;
    } catch (...) {
      // The capture must end on this path too: gtest allows one stdout capture at a time, and
      // tests inspect console_ after a refused key.
      console_ = ::testing::internal::GetCapturedStdout();
      throw;
    }
  }

  std::vector<Text> workingDirFiles() const {
    std::vector<Text> names;
    // Looks at dir_ itself and not below it, so changes under scripts/ or base/ do not show up
    // here.
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.is_regular_file()) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  FakeLogService service_;
  fs::path dir_;
  fs::path previous_;
  Text console_;
};

TEST_F(LogPage, EmptyDirectoryGivesOnlyTheFrame) { EXPECT_EQ(page(std::nullopt), kHead + kTail); }

TEST_F(LogPage, ListingSortsGroupsAndMarksCompressedLogs) {
  // Four of these names must not be listed: x-3X has no dot after the number, x-. has no number,
  // notes.txt is no log, and the z-4 name goes on after .bz2. In a-b-3 the last hyphen separates
  // name and number.
  for (const char* name :
       {"x-2.ascension-log.sqlite3", "x-10.ascension-log.sqlite3", "x-1.ascension-log.sqlite3.bz2",
        "a-b-3.ascension-log.sqlite3", "x-3Xascension-log.sqlite3", "x-.ascension-log.sqlite3",
        "y-5.ascension-log.sqlite3.bz2", "y-5.ascension-log.sqlite3", "notes.txt", "z-4.ascension-log.sqlite3.bz2.tmp",
        "Zed-99999999999999999999999.ascension-log.sqlite3", "Zed-100.ascension-log.sqlite3"})
    writeFile(logDir() / name, "");
  auto link = [](const Text& key, const Text& number) {
    return "<a href=\"custom-logs?which=" + key + "&pwd=PW\">" + number + "</a>";
  };
  // Upper case sorts before lower case; numbers have no bound.
  const Text zed = "<tr><td>Zed</td><td>" + link("Zed-99999999999999999999999", "99999999999999999999999") + ", " +
                   link("Zed-100", "100") + "</td></tr>\n";
  const Text ab = "<tr><td>a-b</td><td>" + link("a-b-3", "3") + "</td></tr>\n";
  // Highest number first, compared as numbers: as text, 2 would come before 10. A log stored in
  // compressed form is set in small type.
  const Text x = "<tr><td>x</td><td>" + link("x-10", "10") + ", " + link("x-2", "2") + ", <small>" + link("x-1", "1") +
                 "</small></td></tr>\n";
  // The plain and compressed y-5 keep the directory's order.
  const Text y1 = "<tr><td>y</td><td><small>" + link("y-5", "5") + "</small>, " + link("y-5", "5") + "</td></tr>\n";
  const Text y2 = "<tr><td>y</td><td>" + link("y-5", "5") + ", <small>" + link("y-5", "5") + "</small></td></tr>\n";
  Text listing = page(std::nullopt);
  EXPECT_TRUE(listing == kHead + zed + ab + x + y1 + kTail || listing == kHead + zed + ab + x + y2 + kTail) << listing;
}

TEST_F(LogPage, ListingEscapesNamesAndEncodesLinkValues) {
  const Text name = "<i>Bob & \"Al\" 'o'";
  writeFile(logDir() / (name + "-1.ascension-log.sqlite3"), "");
  const Text pwd = "p&w\"d<x> +%";
  Text listing = page(std::nullopt, pwd);
  // Form encoding: a space becomes +, so a real + must be %2B and a real % must be %25, or they
  // would not survive the way back.
  const Text href = "custom-logs?which=%3Ci%3EBob+%26+%22Al%22+%27o%27-1&pwd=p%26w%22d%3Cx%3E+%2B%25";
  // Name and link are treated differently: the cell text has HTML entities, the link values are
  // percent-encoded.
  EXPECT_EQ(listing, kHead + "<tr><td>&lt;i&gt;Bob &amp; &quot;Al&quot; &#39;o&#39;</td><td><a href=\"" + href +
                         "\">1</a></td></tr>\n" + kTail);
  // What the browser sends back for that link names the same log and pwd.
  FormFields back = decodeFormFields(href.substr(href.find('?') + 1));
  EXPECT_EQ(back, (FormFields{{"which", name + "-1"}, {"pwd", pwd}}));
}

TEST_F(LogPage, RefusedKeysTouchNothing) {
  // Log and script are both usable, so a key that slipped through would leave traces: console
  // text, new files or a request.
  makePlayLog(logDir() / "x-1.ascension-log.sqlite3", 1);
  setScript("set_log_info(1, 'x', 1, 'k') return {}");
  const std::vector<Text> before = workingDirFiles();
  // The length 4 keeps the trailing NUL in the last key; without it the text would be "x-1", a key
  // that exists.
  for (const Text& key : {Text("../x-1"), Text("..\\x-1"), Text("a/b"), Text("a\\b"), Text("c:x-1"), Text(".."),
                          Text(""), Text("x-1\0", 4)}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(page(key), InternalError);
    EXPECT_EQ(console_, "");
    EXPECT_EQ(workingDirFiles(), before);
  }
  // The later step is called directly, to show that it checks the key on its own account.
  EXPECT_THROW(parseAndUploadLog("x.sqlite3", "../x-1"), InternalError);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(LogPage, CompressedLogIsPreferredAndUnpackedForTheParse) {
  makePlayLog(logDir() / "x-1.ascension-log.sqlite3", 1);
  // Three rows against one in the plain log, so the two differ and the copy shows which was taken.
  const Text packed = makePlayLog("packed.sqlite3", 3);
  writeFile(logDir() / "x-1.ascension-log.sqlite3.bz2", bzip2(packed));
  setScript("return {rows = #get_log_lines()}");  // records no upload facts
  EXPECT_EQ(page("x-1"), "Log parsing error: No ascension turns found");
  EXPECT_EQ(readFile(logCopyPath), packed);
  const Text path = (logDir() / "x-1.ascension-log.sqlite3.bz2").string();
  // The JSON is {"rows":3}, ten characters. "Nothing" stands where the upload test has "Just
  // (...)": no facts were recorded.
  EXPECT_EQ(console_, "processing compressed " + path + "\n  parsing log\njson length: 10\nNothing\nlog parsing done!\n");
  EXPECT_EQ(readFile("parsed-log-x-1.html"), "Log parsing error: No ascension turns found");
  EXPECT_FALSE(fs::exists("parsed-log-x-1.json"));
  EXPECT_TRUE(service_.requests().empty());

  // Without the compressed form, the plain log is copied as it is.
  fs::remove(logDir() / "x-1.ascension-log.sqlite3.bz2");
  // The same key now falls back to the plain log, and the copy of the earlier page is overwritten.
  page("x-1");
  EXPECT_EQ(readFile(logCopyPath), readFile(logDir() / "x-1.ascension-log.sqlite3"));
  EXPECT_EQ(console_.rfind("processing " + (logDir() / "x-1.ascension-log.sqlite3").string() + "\n", 0), 0u);
}

TEST_F(LogPage, MissingOrDamagedLogsFailThePage) {
  setScript("set_log_info(1, 'x', 1, 'k') return {}");
  EXPECT_THROW(page("x-1"), std::system_error);
  // Begins like a bzip2 header, so it takes more than a look at the first bytes to refuse it.
  writeFile(logDir() / "x-2.ascension-log.sqlite3.bz2", "BZh9 but not really");
  EXPECT_THROW(page("x-2"), InternalError);
  EXPECT_TRUE(service_.requests().empty());
  // The failure comes before a result exists, so no result page may be written.
  EXPECT_FALSE(fs::exists("parsed-log-x-1.html"));
  EXPECT_FALSE(fs::exists("parsed-log-x-2.html"));
  // SQLite reads lazily: a copy that is no database fails the script's
  // first query, so the parse fails and nothing is uploaded.
  writeFile(logDir() / "x-3.ascension-log.sqlite3", "not a database at all, just some text");
  // The facts are recorded before the query fails; otherwise the page would say that no ascension
  // turns were found.
  setScript("set_log_info(1, 'x', 1, 'k') return get_log_lines()");
  EXPECT_EQ(page("x-3").rfind("Log parsing error: The parser script failed", 0), 0u);
  EXPECT_NE(console_.find("lua error in get_log_lines: file is not a database"), Text::npos) << console_;
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(LogPage, UploadSendsTheFormInOrderWithTheGzippedJson) {
  makePlayLog(logDir() / "Hero Name-7.ascension-log.sqlite3", 2);
  // Sets every upload fact and returns a small array: with two rows in the log the JSON is
  // [2,"Hero Name"].
  setScript("set_log_info(-1234, 'Hero Name', 7, 'the secret') return {#get_log_lines(), 'Hero Name'}");
  const Text reply = "stored\nlogid: " + kId + "\n";
  service_.answer("200 OK", reply);

  Text result = page("Hero Name-7");
  const Text link = serviceAddress() + "/vyr/viewlog?logid=" + kId;
  EXPECT_EQ(result, "<html><body><p>Log ID: " + kId + "</p><p>Log parse link: <a href=\"" + link + "\">" + link +
                        "</a></p></body></html>");
  EXPECT_EQ(readFile("parsed-log-Hero Name-7.html"), result);
  const Text json = readFile("parsed-log-Hero Name-7.json");
  EXPECT_EQ(json, R"([2,"Hero Name"])");

  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const TestRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  // The request line carries the absolute address, not just the path.
  EXPECT_EQ(request.target, serviceAddress() + "/quorvane/ascension-log");
  EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(request.header("User-Agent"), productToken());
  FormFields form = decodeFormFields(request.body);
  ASSERT_EQ(form.size(), 6u);
  // The gzipped field is compared with itself, so here only its name and its place at the end are
  // checked; its content follows below.
  const FormFields expected{{"action", "store"},          {"playerid", "-1234"},
                            {"secretkey", md5hex("the secret")}, {"charactername", "Hero Name"},
                            {"ascensionnumber", "7"},     {"gzippedjsonlog", form[5].second}};
  EXPECT_EQ(form, expected);
  EXPECT_EQ(form[5].second.substr(0, 2), "\x1f\x8b");
  // Unpacked, the upload equals the JSON file on disk to the byte.
  EXPECT_EQ(gunzip(form[5].second), json);

  // The console shows the facts and the reply, never the secret's hash.
  EXPECT_NE(console_.find("\nJust (-1234,\"Hero Name\",7)\nret: " + reply + "\nlog parsing done!\n"), Text::npos)
      << console_;
  EXPECT_EQ(console_.find(md5hex("the secret")), Text::npos);
  EXPECT_EQ(console_.find("the secret"), Text::npos);
}

TEST_F(LogPage, OnlyOneLowerCaseLogIdCountsAsAnUpload) {
  makePlayLog(logDir() / "x-1.ascension-log.sqlite3", 1);
  setScript("set_log_info(1, 'x', 1, 'k') return {}");
  const Text failed = "??? Failed to upload parsed log ???";
  // Index 10 of kId is its 'a', so the ID keeps its length and differs in one upper-case letter.
  Text upper = kId;
  upper[10] = 'A';
  // A page counts as uploaded when the body holds exactly one well-formed ID: the same ID twice
  // fails, and so do 39 characters or "log id:" with a space.
  const struct {
    Text status;
    Text body;
    bool uploaded;
  } cases[] = {
      {"200 OK", "logid: " + kId, true},
      {"500 Internal Server Error", "oops but logid: " + kId, true},  // the status is not looked at
      {"200 OK", "logid: " + kId + "\nlogid: " + kId, false},
      {"200 OK", "logid: " + kId + "\nlogid: " + Text(40, 'b'), false},
      {"200 OK", "logid: " + upper, false},
      {"200 OK", "logid: " + kId.substr(0, 39), false},
      {"200 OK", "log id: " + kId, false},
      {"200 OK", "", false},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Removed each round, so its presence afterwards proves that this round wrote it, even when
    // the upload is then turned down.
    fs::remove("parsed-log-x-1.json");
    service_.answer(c.status, c.body);
    Text result = page("x-1");
    // The service keeps its list across rounds, so the total must grow by exactly one per page: no
    // retry after a bad answer.
    EXPECT_EQ(service_.requests().size(), ++sent);
    EXPECT_TRUE(fs::exists("parsed-log-x-1.json"));
    if (c.uploaded) {
      EXPECT_EQ(result.rfind("<html><body><p>Log ID: " + kId + "</p>", 0), 0u) << result;
    } else {
      EXPECT_EQ(result, failed);
      EXPECT_NE(console_.find("ret: " + c.body + "\n"), Text::npos);
    }
    EXPECT_EQ(readFile("parsed-log-x-1.html"), result);
  }
}

TEST_F(LogPage, NothingIsUploadedWithoutUploadFactsOrJson) {
  makePlayLog(logDir() / "x-1.ascension-log.sqlite3", 1);
  const Text noTurns = "Log parsing error: No ascension turns found";
  const Text parseFailed =
      "Log parsing error: The parser script failed (its error is on the console). Nothing was uploaded.";
  // What decides the wording is whether set_log_info ran before the failure, not the kind of
  // failure.
  const struct {
    const char* script;
    const Text& page;
  } cases[] = {
      // No upload facts: whatever the script did, the game's own words.
      {"return {turns = 0}", noTurns},
      {"error('parser broke early')", noTurns},
      {"set_log_info(1, 'x', 1, 'k') return {", noTurns},  // never loads, so records nothing
      // Facts recorded, then the run failed: the empty parse is not uploaded.
      {"set_log_info(1, 'x', 1, 'k') error('parser broke')", parseFailed},
      {"set_log_info(1, 'x', 1, 'k') local t = nil return t.x", parseFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // A good result of an earlier parse must survive a failed one.
    writeFile("parsed-log-x-1.json", "earlier result");
    setScript(c.script);
    EXPECT_EQ(page("x-1"), c.page);
    EXPECT_EQ(readFile("parsed-log-x-1.json"), "earlier result");
    // The HTML result, unlike the JSON, is replaced on each parse, so it shows the latest failure
    // beside the older JSON.
    EXPECT_EQ(readFile("parsed-log-x-1.html"), c.page);
    EXPECT_NE(console_.find("log parsing done!\n"), Text::npos);
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(LogPage, UnreachableServiceFailsThePageAndKeepsTheJson) {
  makePlayLog(logDir() / "x-1.ascension-log.sqlite3", 1);
  setScript("set_log_info(1, 'x', 1, 'k') return {1}");
  // The address stays configured but nothing listens there any more, so the connection itself
  // fails.
  service_.stop();
  EXPECT_THROW(page("x-1"), std::exception);
  // The JSON is written before the upload is tried and the HTML after it, so the parse is not lost
  // when the service is away.
  EXPECT_EQ(readFile("parsed-log-x-1.json"), "[1]");
  EXPECT_FALSE(fs::exists("parsed-log-x-1.html"));
}

TEST(Gzip, RoundTripsEmptyAndLargeTexts) {
  Text large;
  unsigned x = 7;
  // Bytes that hardly compress, and far more than the 4096 of gunzip's buffer, so unpacking has to
  // go round its loop many times.
  for (int i = 0; i < 300000; ++i) large.push_back(static_cast<char>((x = x * 1103515245 + 12345) >> 24));
  for (const Text& text : {Text(), Text("{\"a\":[1,2,3]}"), large}) {
    Text gz = gzipCompress(text);
    EXPECT_EQ(gz.substr(0, 2), "\x1f\x8b");
    EXPECT_EQ(gunzip(gz), text);
  }
}

}  // namespace
}  // namespace quorvane
