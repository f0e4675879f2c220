/*
 * Exercises the shared helpers one by one: digests, pattern matching, session ids, the environment
 * and data directories, SQLite access, form and URI parsing, headers, local time and console
 * output. Most tests run a table of inputs and print the failing input or its label. Tests that
 * depend on the environment set it through scoped guards and work in a temporary directory, so the
 * guards must outlive the calls they serve. The concurrency tests let threads collide on shared
 * state and judge the result after joining them.
 */
#include "vyr/util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "foundation/foundation_support.h"
#include "vyr/http_types.h"
#include "vyr/times.h"
#include "vyr/util_types.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using quorvane::testing::ScopedEnv;
using quorvane::testing::TempDir;
using Matches = std::vector<std::vector<Text>>;

// Both strings spell out the version, so a new version has to be entered in each.
TEST(Version, TokensCarryTheProgramVersion) {
  EXPECT_EQ(productToken(), "quorvane/3.0-release-candidate-2-beta");
  EXPECT_EQ(apiTag(), "quorvane+3.0-release-candidate-2-beta+by+Orvelt");
}

TEST(Md5hex, DigestsBytesAsLowerCaseHex) {
  EXPECT_EQ(md5hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // The explicit length keeps the bytes after the NUL; without it the text would end after its
  // first byte.
  EXPECT_EQ(md5hex(Text("\xe9\0A", 3)), "54d47b83b7bede66519f96374f619ae4");
}

// In expected, each inner list is one match and holds one entry for each group of the pattern.
struct MatchCase {
  const char* what;
  Text regex;
  Text text;
  Matches expected;
};

// An empty match must still move the search forward. "(x*)" on "ab" therefore matches before "a",
// before "b" and at the end, while "(a*)" on "baa" gives an empty match, "aa", and another empty
// match at the end. A group that took no part gives the same empty text as one that matched
// nothing, so callers can't tell them apart.
TEST(MatchGroups, FindsEveryMatchLeftToRightWithItsGroups) {
  const MatchCase cases[] = {
      {"groups only, not the whole match", "([0-9]+)-([a-z]+)", "x 1-ab 22-c", {{"1", "ab"}, {"22", "c"}}},
      {"an unused group is empty", "a(b)?c", "ac abc", {{""}, {"b"}}},
      {"no match", "(z)", "abc", {}},
      {"empty matches step on", "(x*)", "ab", {{""}, {""}, {""}}},
      {"empty and non-empty", "(a*)", "baa", {{""}, {"aa"}, {""}}},
      {"leftmost-longest, not first alternative", "(a+|a+b)", "aab", {{"aab"}}},
      {"dot stops at a line feed", "(.+)", "ab\ncd", {{"ab"}, {"cd"}}},
      {"negated bracket stops at a line feed", "([^x]+)", "ab\ncd", {{"ab"}, {"cd"}}},
      {"anchors at line breaks", "^([a-z]+)$", "ab\ncd\n12", {{"ab"}, {"cd"}}},
      {"caret only at line starts", "^(b)", "ab\nb", {{"b"}}},
      {"NUL bytes are ordinary", "(b+)", Text("a\0bb\0b", 6), {{"bb"}, {"b"}}},
      {"match after a NUL", "(c)$", Text("a\0c", 3), {{"c"}}},
      {"case-sensitive", "(abc)", "ABC abc", {{"abc"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(matchGroups(c.regex, c.text), c.expected) << c.what;
}

// In this form a line feed is an ordinary character and the anchors hold only at the two ends of
// the text, so "^(b)" no longer finds the "b" on the second line.
TEST(MatchGroups, WholeTextFormLetsDotAndAnchorsSpanLines) {
  EXPECT_EQ(matchGroupsWhole("(.+)", "ab\ncd"), (Matches{{"ab\ncd"}}));
  EXPECT_EQ(matchGroupsWhole("^(.*)(X)(.*)$", "a\nX\nb"), (Matches{{"a\n", "X", "\nb"}}));
  EXPECT_EQ(matchGroupsWhole("^(b)", "a\nb"), Matches{});
}

// One pattern has an unclosed group, the other a repeat whose minimum exceeds its maximum.
TEST(MatchGroups, BadPatternFailsWithInternalError) {
  EXPECT_THROW(matchGroups("(", "x"), InternalError);
  EXPECT_THROW(matchGroups("a{2,1}", "x"), InternalError);
}

TEST(MatchGroupsConcurrency, CachedPatternsServeManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 200; ++i) {
        // Starting at t makes the threads ask for different patterns at the same step, while all
        // of them share the same 16. A mixed-up pattern would show: "(x{2})" on five x's gives two
        // matches instead of one, and "(x{6})" gives none.
        const int k = (i + t) % 16;
        const Text pattern = "(x{" + std::to_string(k + 1) + "})";
        const Text text = Text(static_cast<size_t>(k + 1), 'x');
        if (matchGroups(pattern, text) != Matches{{text}}) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A value is a run of lower-case letters and digits directly after the name, and exactly one such
// value must exist. "abCd" is cut to "ab", and "Abc" gives no value at all. An empty value doesn't
// count, so "PHPSESSID=; PHPSESSID=x9" still has just one, but two real values give no id rather
// than a choice between them. The name may follow other letters, as in "XPHPSESSID".
TEST(GetSessionId, HashesTheOnePhpSessionValue) {
  const std::pair<std::optional<Text>, std::optional<Text>> cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"PHPSESSID=abc123", md5hex("abc123")},
      {"a=1; PHPSESSID=abc123; b=2", md5hex("abc123")},
      {"PHPSESSID=abc; PHPSESSID=def", std::nullopt},
      {"PHPSESSID=Abc", std::nullopt},
      {"PHPSESSID=abCd", md5hex("ab")},
      {"PHPSESSID=", std::nullopt},
      {"XPHPSESSID=abc", md5hex("abc")},
      {"phpsessid=abc", std::nullopt},
      {"PHPSESSID=PHPSESSID=abc", md5hex("abc")},
      {"PHPSESSID=; PHPSESSID=x9", md5hex("x9")},
      {"PHPSESSID=ab PHPSESSID=", md5hex("ab")},
  };
  for (const auto& [cookie, expected] : cases) EXPECT_EQ(getSessionId(cookie), expected) << cookie.value_or("(none)");
}

TEST(LookupEnv, GivesSetValuesEvenWhenEmpty) {
  ScopedEnv set("QV_TEST_VALUE", "x y");
  ScopedEnv empty("QV_TEST_EMPTY", "");
  ScopedEnv unset("QV_TEST_UNSET", nullptr);
  EXPECT_EQ(lookupEnv("QV_TEST_VALUE"), "x y");
  EXPECT_EQ(lookupEnv("QV_TEST_EMPTY"), "");
  EXPECT_EQ(lookupEnv("QV_TEST_UNSET"), std::nullopt);
  // The environment entry "QV_TEST_VALUE=x y" begins with this text, but a name holding "=" must
  // not match it.
  EXPECT_EQ(lookupEnv("QV_TEST_VALUE=x"), std::nullopt);
}

TEST(GetDirectory, BuildsKindsUnderTheBaseAndCreatesThem) {
  TempDir tmp;
  // A slash is added only when the base ends in neither "/" nor "\". The kind is appended to the
  // prefix as it stands, so where a backslash is an ordinary character the third base gives a
  // directory named "c\state".
  const std::pair<Text, Text> bases[] = {
      {tmp.str() + "/a", tmp.str() + "/a/"},
      {tmp.str() + "/b/", tmp.str() + "/b/"},
      {tmp.str() + "/c\\", tmp.str() + "/c\\"},
  };
  for (const auto& [base, prefix] : bases) {
    ScopedEnv env("QUORVANE_DIRECTORY", base.c_str());
    EXPECT_EQ(getDirectory("state"), prefix + "state/");
    EXPECT_EQ(getDirectory("sqlite3 log"), prefix + "logs/raw/");
    EXPECT_TRUE(fs::is_directory(prefix + "state/"));
    EXPECT_TRUE(fs::is_directory(prefix + "logs/raw/"));
    EXPECT_EQ(getDirectory("state"), prefix + "state/");  // existing: no error
  }
}

// Kinds are compared exactly: the name of a real subdirectory, another case and a trailing space
// are all refused. The last check shows that the kind is examined before the base is created.
TEST(GetDirectory, UnknownKindFailsBeforeCreatingAnything) {
  TempDir tmp;
  ScopedEnv env("QUORVANE_DIRECTORY", (tmp.str() + "/base").c_str());
  for (const char* kind : {"logs", "State", "sqlite3 log ", ""}) {
    try {
      getDirectory(kind);
      ADD_FAILURE() << kind;
    } catch (const InternalError& e) {
      EXPECT_EQ(e.message(), Text("Invalid directory path type: ") + kind);
    }
  }
  EXPECT_FALSE(fs::exists(tmp.str() + "/base"));
}

TEST(GetDirectory, BaseThatIsAFileFails) {
  TempDir tmp;
  // The unnamed stream closes at the end of the statement, so the file exists before the lookup.
  std::ofstream(tmp.str() + "/file") << "x";
  ScopedEnv env("QUORVANE_DIRECTORY", (tmp.str() + "/file").c_str());
  EXPECT_THROW(getDirectory("state"), std::filesystem::filesystem_error);
}

TEST(GetDirectory, DefaultBaseFollowsXdgDataHomeThenHome) {
  TempDir tmp;
  // A base set in the environment of whoever runs the tests would win over both defaults.
  ScopedEnv noBase("QUORVANE_DIRECTORY", nullptr);
  {
    ScopedEnv xdg("XDG_DATA_HOME", (tmp.str() + "/xdg").c_str());
    EXPECT_EQ(getDirectory("state"), tmp.str() + "/xdg/quorvane/state/");
  }
  ScopedEnv home("HOME", (tmp.str() + "/home").c_str());
  // Unset, empty and relative values all fall back to HOME. The cast gives the three list elements
  // one type, which the loop needs to deduce it.
  for (const char* xdgValue : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
    ScopedEnv xdg("XDG_DATA_HOME", xdgValue);
    EXPECT_EQ(getDirectory("state"), tmp.str() + "/home/.local/share/quorvane/state/");
  }
}

TEST(GetDirectoryConcurrency, ThreadsCreatingTheSameDirectoryAllSucceed) {
  TempDir tmp;
  ScopedEnv env("QUORVANE_DIRECTORY", (tmp.str() + "/deep/er/base").c_str());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Even threads create logs/raw and odd ones state, so they race on the missing parents
    // deep/er/base as well as on the last directory. An exception leaving a thread would end the
    // whole program, so it is counted instead.
    threads.emplace_back([&failures, i] {
      try {
        getDirectory(i % 2 ? "state" : "sqlite3 log");
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(fs::is_directory(tmp.str() + "/deep/er/base/logs/raw"));
}

TEST(GetFilePath, RefusesNamesThatLeaveTheDirectory) {
  TempDir tmp;
  ScopedEnv env("QUORVANE_DIRECTORY", tmp.str().c_str());
  EXPECT_EQ(getFilePath("state", "character-bob.state.sqlite3"), tmp.str() + "/state/character-bob.state.sqlite3");
  // Single dots are fine, as the accepted name shows, but ".." is refused anywhere, even inside
  // "a..b". The NUL case needs its length, or it would be the valid name "a".
  for (const Text& bad : {Text(""), Text("/"), Text("a/b"), Text("a\\b"), Text("c:x"), Text("a\0b", 3), Text(".."),
                          Text("../x"), Text("a..b")}) {
    EXPECT_THROW(getFilePath("state", bad), InternalError) << bad;
    EXPECT_THROW(checkFileName(bad), InternalError) << bad;
  }
}

TEST(OpenDatabaseFile, CreatesTheFileUnderItsKind) {
  TempDir tmp;
  ScopedEnv env("QUORVANE_DIRECTORY", tmp.str().c_str());
  {
    DbHandle db(openDatabaseFile("sqlite3 log", "bob-1.ascension-log.sqlite3"));
    ASSERT_NE(db.get(), nullptr);
    dbExecute(db.get(), "CREATE TABLE t(a)", {});
    // Moving must empty the source, so that two handles never own one connection. Both are gone at
    // the end of this block, so the row read below has to come from the file.
    DbHandle moved(std::move(db));
    EXPECT_EQ(db.get(), nullptr);
    dbExecute(moved.get(), "INSERT INTO t VALUES(?)", {Text("x")});
  }
  DbHandle again(openDatabaseFile("sqlite3 log", "bob-1.ascension-log.sqlite3"));
  EXPECT_EQ(dbQuery(again.get(), "SELECT a FROM t", {}), (std::vector<DbRow>{{Text("x")}}));
  EXPECT_TRUE(fs::exists(tmp.str() + "/logs/raw/bob-1.ascension-log.sqlite3"));
  EXPECT_THROW(openDatabaseFile("state", "../escape"), InternalError);
}

// Each test gets a new fixture and with it a new in-memory database, so no table carries over from
// one test to the next.
class DbQueryTest : public ::testing::Test {
 protected:
  DbQueryTest() {
    sqlite3* raw = nullptr;
    sqlite3_open(":memory:", &raw);
    db = DbHandle(raw);
  }
  // Asking for the statement after null gives the first one still open. A statement left
  // unfinalized would keep sqlite3_close from closing the connection, so the tests also check this
  // after failures.
  bool noOpenStatements() { return sqlite3_next_stmt(db.get(), nullptr) == nullptr; }
  DbHandle db;
};

TEST_F(DbQueryTest, ConvertsTextIntegerAndNullColumns) {
  EXPECT_EQ(dbQuery(db.get(), "SELECT 1, 'text', NULL, -42", {}),
            (std::vector<DbRow>{{Text("1"), Text("text"), std::nullopt, Text("-42")}}));
  EXPECT_EQ(dbQuery(db.get(), "SELECT ?, ?, ?", {Text("a"), std::nullopt, Text("n\0ul", 4)}),
            (std::vector<DbRow>{{Text("a"), std::nullopt, Text("n\0ul", 4)}}));
  dbExecute(db.get(), "CREATE TABLE t(a INTEGER, b TEXT)", {});
  // The INTEGER column turns the bound text "3" into a number, so ordering and "a > 5" compare
  // numerically, yet the query returns it as text again.
  for (const char* v : {"3", "1", "2"}) dbExecute(db.get(), "INSERT INTO t VALUES(?, ?)", {Text(v), Text("v") + v});
  EXPECT_EQ(dbQuery(db.get(), "SELECT a, b FROM t ORDER BY a DESC", {}),
            (std::vector<DbRow>{{Text("3"), Text("v3")}, {Text("2"), Text("v2")}, {Text("1"), Text("v1")}}));
  EXPECT_EQ(dbQuery(db.get(), "SELECT a FROM t WHERE a > 5", {}), std::vector<DbRow>{});
  EXPECT_TRUE(noOpenStatements());
}

TEST_F(DbQueryTest, RealOrBlobColumnFailsWithoutConsoleLines) {
  // In the second query the first column is convertible, and the whole call still fails instead of
  // returning part of a row.
  for (const char* sql : {"SELECT 1.5", "SELECT 'a', x'00'"}) {
    ::testing::internal::CaptureStdout();
    try {
      dbQuery(db.get(), sql, {});
      ADD_FAILURE() << sql;
    } catch (const InternalError& e) {
      EXPECT_EQ(e.message(), "Unexpected database contents");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << sql;
    EXPECT_TRUE(noOpenStatements()) << sql;
  }
}

TEST_F(DbQueryTest, DatabaseFailuresPrintTwoLinesAndPassOn) {
  dbExecute(db.get(), "CREATE TABLE u(a PRIMARY KEY)", {});
  dbExecute(db.get(), "INSERT INTO u VALUES('x')", {});
  // The syntax error and the missing table fail while the statement is prepared, the duplicate key
  // only when it runs. Both ways must print the same two lines and finalize whatever was prepared.
  const std::pair<Text, Text> cases[] = {
      {"SELEC 1", "near \"SELEC\": syntax error"},
      {"INSERT INTO u VALUES('x')", "UNIQUE constraint failed: u.a"},
      {"SELECT * FROM missing", "no such table: missing"},
  };
  for (const auto& [sql, message] : cases) {
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(dbExecute(db.get(), sql, {}), DbError) << sql;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "db exception: " + message + "\n  for query: " + sql + "\n");
    EXPECT_TRUE(noOpenStatements()) << sql;
  }
  // Too many parameters is a failure too, not a silent drop.
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(dbQuery(db.get(), "SELECT ?", {Text("a"), Text("b")}), DbError);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("  for query: SELECT ?\n"));
}

TEST(DecodeFormFields, SplitsAndDecodesLikeAFormBody) {
  // Splitting comes before decoding: at each "&", then at the first "=", so "a=b=c" has the value
  // "b=c". "+" becomes a space while "%2B" becomes a real plus. A broken escape such as "%zz"
  // stays as written, and "%e9" gives one raw byte. An empty part between two "&" is a field, but
  // an empty input has none.
  const std::pair<Text, FormFields> cases[] = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a+b=c%20d%2B", {{"a b", "c d+"}}},
      {"flag", {{"flag", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"%41%62=%e9", {{"Ab", "\xe9"}}},
      {"%zz=%4&x=%", {{"%zz", "%4"}, {"x", "%"}}},
      {"a=1&&b", {{"a", "1"}, {"", ""}, {"b", ""}}},
      {"", {}},
  };
  for (const auto& [encoded, fields] : cases) EXPECT_EQ(decodeFormFields(encoded), fields) << encoded;
}

TEST(DecodeUriQuery, DecodesOnlyAPresentQuery) {
  EXPECT_EQ(decodeUriQuery(mkUri("/p.php?x=1&y=a+b")), (OptFormFields{{{"x", "1"}, {"y", "a b"}}}));
  EXPECT_EQ(decodeUriQuery(mkUri("http://h/p.php?which=2#frag")), (OptFormFields{{{"which", "2"}}}));
  EXPECT_EQ(decodeUriQuery(mkUri("/p.php")), std::nullopt);
  // A bare "?" gives a present but empty list, unlike a URI without one.
  EXPECT_EQ(decodeUriQuery(mkUri("/p.php?")), OptFormFields(FormFields{}));
}

// Parts keep their delimiters, as in "http:", "u:p@", ":8080", "?x=1" and "#f"; only the "//"
// belongs to none of them. An empty string therefore means that the part is absent.
struct UriCase {
  Text text;
  Text scheme, userInfo, host, port, path, query, fragment;
};

TEST(Uri, SplitsIntoComponentsAndBack) {
  const UriCase cases[] = {
      {"http://u:p@example.com:8080/a/b.php?x=1#f", "http:", "u:p@", "example.com", ":8080", "/a/b.php", "?x=1", "#f"},
      {"/login.php?x=1", "", "", "", "", "/login.php", "?x=1", ""},
      {"https://[::1]:443/", "https:", "", "[::1]", ":443", "/", "", ""},
      {"http://host", "http:", "", "host", "", "", "", ""},
      {"game.php", "", "", "", "", "game.php", "", ""},
      {"", "", "", "", "", "", "", ""},
      {"?only=query", "", "", "", "", "", "?only=query", ""},
  };
  for (const auto& c : cases) {
    const Uri u = mkUri(c.text);
    EXPECT_EQ(u.scheme(), c.scheme) << c.text;
    EXPECT_EQ(u.userInfo(), c.userInfo) << c.text;
    EXPECT_EQ(u.host(), c.host) << c.text;
    EXPECT_EQ(u.port(), c.port) << c.text;
    EXPECT_EQ(u.path(), c.path) << c.text;
    EXPECT_EQ(u.query(), c.query) << c.text;
    EXPECT_EQ(u.fragment(), c.fragment) << c.text;
    EXPECT_EQ(u.text(), c.text);
    EXPECT_EQ(u.isAbsolute(), !c.scheme.empty()) << c.text;
  }
  // The query includes its "?", so setting it to empty removes the mark too.
  EXPECT_EQ(mkUri("http://h/p?q").withPath("/x").withQuery("").text(), "http://h/x");
}

// The same rejection comes in two forms: tryParse returns no value, and mkUri throws with the
// refused text in its message. "%zz" is an error here, though form decoding lets it pass.
TEST(Uri, RefusesTextsThatAreNoReference) {
  for (const char* bad : {"http://a b/", "/p q", "http://h/%zz", "<x>"}) {
    EXPECT_EQ(Uri::tryParse(bad), std::nullopt) << bad;
    try {
      mkUri(bad);
      ADD_FAILURE() << bad;
    } catch (const InternalError& e) {
      EXPECT_EQ(e.message(), Text("Invalid URI: ") + bad);
    }
  }
}

// The mask needs a non-empty password after the colon, and the query is printed unchanged.
TEST(Uri, PrintedFormMasksOnlyAPassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:secret@h/p", "http://user:...@h/p"},
      {"http://user@h/p", "http://user@h/p"},
      {"http://user:@h/p", "http://user:@h/p"},
      {"/p?password=x", "/p?password=x"},
  };
  for (const auto& [text, printed] : cases) EXPECT_EQ(mkUri(text).printed(), printed);
}

TEST(Uri, ResolvesReferencesAgainstABase) {
  const Uri base = mkUri("http://a/b/c/d;p?q");
  // For "../g" the base path loses its last segment, leaving /b/c/, and ".." then removes "c",
  // which gives /b/g. Surplus ".." segments stop at the root. An empty reference keeps the base
  // query, while "?y" replaces it.
  const std::pair<const char*, const char*> cases[] = {
      {"g", "http://a/b/c/g"},         {"/g", "http://a/g"},          {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},    {"g?y#s", "http://a/b/c/g?y#s"}, {"../g", "http://a/b/g"},
      {"../../../g", "http://a/g"},    {"", "http://a/b/c/d;p?q"},    {"https://x/y", "https://x/y"},
  };
  for (const auto& [ref, expected] : cases) EXPECT_EQ(mkUri(ref).relativeTo(base).text(), expected) << ref;
  EXPECT_THROW(mkUri("g").relativeTo(mkUri("/relative")), InternalError);
  // A resolved path starting with "//" stays a path, not an authority.
  const Uri odd = mkUri("..//a@b@c").relativeTo(mkUri("http:/x/y"));
  // "/x/y" and "..//a@b@c" merge to "/x/..//a@b@c", which reduces to "//a@b@c". Printed right
  // after "http:", that would read as a host, so "/." is put in front.
  EXPECT_EQ(odd, mkUri("http:/.//a@b@c"));
  EXPECT_FALSE(odd.hasAuthority());
}

TEST(FindHeader, FirstMatchIgnoringCase) {
  const Headers headers{{"Set-Cookie", "a=1"}, {"content-type", "text/html"}, {"SET-COOKIE", "b=2"}};
  EXPECT_EQ(findHeader(headers, "set-cookie"), "a=1");
  EXPECT_EQ(findHeader(headers, "Content-Type"), "text/html");
  EXPECT_EQ(findHeader(headers, "Location"), std::nullopt);
  // A prefix of a header name must not match.
  EXPECT_EQ(findHeader(headers, "Content-Typ"), std::nullopt);
}

TEST(NowZoned, CarriesTheZoneNameOrOnlyItsOffset) {
  {
    ScopedEnv tz("TZ", "UTC");
    // The C library keeps its zone settings until told to read TZ again.
    tzset();
    const ZonedTime z = nowZoned();
    EXPECT_EQ(z.offsetSeconds, 0);
    EXPECT_EQ(z.zoneName, "UTC");
    EXPECT_LT(std::chrono::abs(z.instant - nowUtc()), std::chrono::seconds(5));
  }
  {
    // POSIX counts offsets westward, so -4 means four hours east of UTC, or 14400 seconds. The
    // abbreviation "+04" only repeats the offset, so the zone name stays empty.
    ScopedEnv tz("TZ", "<+04>-4");
    tzset();
    const ZonedTime z = nowZoned();
    EXPECT_EQ(z.offsetSeconds, 4 * 3600);
    EXPECT_EQ(z.zoneName, "");
  }
  // By now the guards have put the old TZ back, so this call reloads it for later tests.
  tzset();
}

TEST(ConsoleConcurrency, LinesFromManyThreadsStayWhole) {
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t] {
      // Each thread writes its own letter, so a torn line shows up as a wrong length or a foreign
      // letter.
      for (int i = 0; i < 100; ++i) consoleLine(Text(150, static_cast<char>('a' + t)));
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream out(::testing::internal::GetCapturedStdout());
  int lines = 0;
  for (std::string line; std::getline(out, line); ++lines) {
    // The length is checked first, so line[0] exists in the next check.
    ASSERT_EQ(line.size(), 150u);
    ASSERT_EQ(line, Text(150, line[0]));
  }
  EXPECT_EQ(lines, 600);
}

}  // namespace
}  // namespace quorvane
