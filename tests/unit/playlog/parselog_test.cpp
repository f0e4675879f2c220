/*
 * Runs log-parsing Lua scripts against a small SQLite play log and checks what they return, record
 * and print. A test fills the pageloads table, run() writes the script to scripts/parselog.lua,
 * and runCapturing() hands the open database to run_parselog_script while stdout is captured. The
 * outcome arrives in three parts: JSON text, optional log info, and the console text in console_.
 * Files are found by relative path, so the fixture moves the whole process into a temporary
 * directory, and tests must not share a process in parallel. Each run overwrites console_, so
 * assertions on it belong before the next run.
 */
#include "lua/parselog.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "database/db_workers.h"
#include "json.h"
#include "logging/printed_form.h"
#include "lua/data_file_functions.h"
#include "vyr/util.h"
#include "vyr/util_types.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Lua helper put in front of the test scripts: the outcome of one protected
// call as {ok, count of results, first result}.
constexpr const char* kProbe = R"lua(
local function probe(f, ...)
  local function pack(...) return {n = select('#', ...), ...} end
  local r = pack(pcall(f, ...))
  return {ok = r[1], count = r.n - 1, value = r[2]}
end
)lua";

// A temporary working directory with scripts/ and cache/data/, a base
// directory, and a small play log made by the test.
class ParselogRun : public ::testing::Test {
 protected:
  // mkdtemp writes the chosen name into its argument, so the pattern has to be a writable array
  // and not a string literal. The directories and the database that follow use relative names and
  // depend on the change of directory coming first.
  void SetUp() override {
    char pattern[] = "/tmp/qv-parselog-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    previous_ = fs::current_path();
    fs::current_path(dir_);
    fs::create_directories("scripts");
    fs::create_directories("cache/data");
    fs::create_directories("base");
    ::setenv("QUORVANE_DIRECTORY", (dir_ / "base").c_str(), 1);
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open("log.sqlite3", &raw), SQLITE_OK);
    db_ = DbHandle(raw);
    dbExecute(db(), pageloadsTableSql, {});
  }
  // The order matters: the database handle goes before its file is deleted, and the process leaves
  // the temporary directory before that directory is removed.
  void TearDown() override {
    db_ = DbHandle();
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  sqlite3* db() const { return db_.get(); }

  // One row with the given idx; the ten other columns in table order.
  void addRow(int idx, const DbParams& values) {
    // The index is bound as text like the other values; the 'idx' case below expects INTEGER, so
    // the table's column turns it into a number. The caller must pass ten values to fill the
    // eleven placeholders, with nullopt standing for NULL.
    DbParams all{std::to_string(idx)};
    all.insert(all.end(), values.begin(), values.end());
    dbExecute(db(),
              "INSERT INTO pageloads(idx, time, statusbefore, statusafter, statebefore, stateafter, sessionid, "
              "requestedurl, parameters, retrievedurl, pagetext) VALUES(?,?,?,?,?,?,?,?,?,?,?);",
              all);
  }

  // Rows 1-5 and 7, each showing one shape the functions must handle.
  void addSampleRows() {
    // Parameter a differs in all three sources (1 requested, 2 retrieved, 3 stored), b is just in
    // the requested URL and c just in the retrieved one, so the merged result
    // {"a":"3","b":"x","c":"y"} shows the precedence. The leading space in stateafter is
    // deliberate: the JSON lookup is expected to reject it.
    addRow(1, {"t1", "sb1", "sa1", R"({"a":1,"b":[1,2]})", R"( {"a":1})", "s1", "/fight.php?a=1&b=x",
               showValue(FormFields{{"a", "3"}}), "http://vyr.test/fight.php?a=2&c=y", "<html>page one</html>"});
    // Covers NULL columns and a bare number as state: 42 is expected to fail as "Invalid JSON",
    // unlike an object or a list.
    addRow(2, {"t2", "sb2", std::nullopt, "42", std::nullopt, "s1", "/main.php", std::nullopt, "/main.php", "x"});
    // The parameters are bound as text, so the blob has to come from an SQL literal.
    dbExecute(db(), "UPDATE pageloads SET pagetext = X'00FF' WHERE idx = 2;", {});
    // With no retrieved URL the parameter lookup must fail, and the error is about the URL even
    // though the stored parameters are unreadable too.
    addRow(3, {"t3", "sb3", "sa3", "[1e400,-1e400,1e-400]", "{}", "s1", "/x.php?q=1", "garbage", std::nullopt, "p"});
    // The requested URL has an unclosed bracket, so the lookup fails although the retrieved URL is
    // well formed.
    addRow(4, {"t4", "sb4", "sa4", "{}", "{}", "s1", "http://[bad", std::nullopt, "/ok.php", "p"});
    // Unreadable stored parameters count as none here: the lookup still succeeds with which=2 from
    // the requested URL.
    addRow(5, {"t5", "sb5", "sa5", "{}", "{}", "s1", "/inv.php?which=2", "not a printed list", "/inv.php", "p"});
    // Index 6 is left out on purpose. The line list must show the gap, and lookups of row 6 must
    // give no result instead of an error.
    addRow(7, {"t7", "sb7", "sa7", "{}", "{}", "s1", "/last.php", std::nullopt, "/last.php", "p"});
  }

  // The stream is a temporary, so it is flushed and closed at the end of the statement, before a
  // run can read the file.
  static void writeFile(const fs::path& path, const Text& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  // Runs `script` as scripts/parselog.lua, keeping what it printed.
  ParselogResult run(const Text& script) {
    writeFile("scripts/parselog.lua", script);
    return runCapturing();
  }
  // Runs whatever scripts/parselog.lua holds now, for tests that prepare or remove the file
  // themselves.
  ParselogResult runCapturing() {
    ::testing::internal::CaptureStdout();
    try {
      ParselogResult result = run_parselog_script(db());
      console_ = ::testing::internal::GetCapturedStdout();
      return result;
    } catch (...) {
      // GoogleTest allows one stdout capture at a time, so it must end on this path too, or the
      // next run would abort. Saving the text first lets a test inspect the console after the
      // exception.
      console_ = ::testing::internal::GetCapturedStdout();
      throw;
    }
  }
  // The run's JSON result read back.
  Json runJson(const Text& script) {
    ParselogResult result = run(script);
    EXPECT_FALSE(result.json.empty()) << console_;
    // An empty text means the script failed. Parsing it would throw, so the failure is recorded
    // with the console text and a null value lets the test carry on.
    return result.json.empty() ? Json() : Json::parse(result.json);
  }

  fs::path dir_;
  fs::path previous_;
  DbHandle db_;
  // Stdout of the latest run, set whether that run returned or threw.
  Text console_;
};

// Lua tables have no member order; compare members as sets.
nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

// The text of call up to its first comma is also the function name expected on the console.
struct FunctionCase {
  const char* call;    // Lua arguments of probe(): the function and its arguments
  bool ok;             // the call succeeds
  // Zero means no results at all, which probe() tells apart from a single nil. Not checked when ok
  // is false.
  int count;           // results of a successful call
  const char* value;   // JSON of the first result ("" for none), or a part of the error text
};

// Every case is a separate run. probe() catches the error, so a failing function becomes data in
// the JSON and does not end the script.
TEST_F(ParselogRun, QueryFunctionsOverASmallLog) {
  addSampleRows();
  const FunctionCase cases[] = {
      {"get_log_lines", true, 1, "[1,2,3,4,5,7]"},
      {"get_line_text, 1, 'requestedurl'", true, 1, R"("/fight.php?a=1&b=x")"},
      {"get_line_text, '1', 'pagetext'", true, 1, R"("<html>page one</html>")"},
      {"get_line_text, 6, 'pagetext'", true, 0, ""},
      {"get_line_text, 2, 'statusafter'", false, 0, "statusafter of row 2 is not text but NULL"},
      {"get_line_text, 2, 'pagetext'", false, 0, "not text but BLOB"},
      {"get_line_text, 1, 'idx'", false, 0, "not text but INTEGER"},
      {"get_line_text, 1, 'requestedurl, pagetext'", false, 0, R"("requestedurl, pagetext")"},
      {"get_line_text, 1, 'PAGETEXT'", false, 0, R"("PAGETEXT")"},
      {"get_line_text, 1", false, 0, "argument 2 (column)"},
      {"get_line_text, 'one', 'pagetext'", false, 0, "argument 1 (index)"},
      {"get_line_text, {}, 'pagetext'", false, 0, "argument 1 (index)"},
      {"get_line_text, 2^40, 'pagetext'", false, 0, "argument 1 (index)"},
      {"get_line_text, 1, {}", false, 0, "argument 2 (column)"},
      {"get_line_json, 1, 'statebefore'", true, 1, R"({"a":1,"b":[1,2]})"},
      {"get_line_json, 1, 'stateafter'", false, 0, "Invalid JSON"},
      {"get_line_json, 2, 'statebefore'", false, 0, "Invalid JSON"},
      {"get_line_json, 2, 'stateafter'", false, 0, "not text but NULL"},
      {"get_line_json, 6, 'statebefore'", true, 0, ""},
      // Numbers out of range read as strtod reads them: the infinities,
      // which the result's JSON writes as null, and 0 for the tiny one.
      {"get_line_json, 3, 'statebefore'", true, 1, "[null,null,0]"},
      {"get_line_json, 1, 'statebefore --'", false, 0, "not accepted"},
      // Stored form fields over the retrieved query over the requested one.
      {"get_line_allparams, 1", true, 1, R"({"a":"3","b":"x","c":"y"})"},
      {"get_line_allparams, 5", true, 1, R"({"which":"2"})"},
      {"get_line_allparams, 2", true, 1, "[]"},
      {"get_line_allparams, 3", false, 0, "row 3 has no requested and retrieved URL"},
      {"get_line_allparams, 4", false, 0, "not a URI"},
      {"get_line_allparams, 6", true, 0, ""},
      {"get_line_allparams, 'x'", false, 0, "argument 1 (index)"},
      {"get_url_path, 'http://vyr.test/a/b.php?x=1#f'", true, 1, R"("/a/b.php")"},
      {"get_url_path, '/fight.php?x=1'", true, 1, R"("/fight.php")"},
      {"get_url_path, 'http://[bad'", true, 0, ""},
      {"get_url_path, {}", true, 0, ""},
      {"get_url_path", true, 0, ""},
  };
  for (const FunctionCase& c : cases) {
    SCOPED_TRACE(c.call);
    Json outcome = runJson(Text(kProbe) + "return probe(" + c.call + ")");
    ASSERT_TRUE(outcome.is_object()) << outcome.dump();
    EXPECT_EQ(outcome["ok"], c.ok) << outcome.dump();
    // Without a comma find() gives npos and substr() keeps the whole text, so "get_url_path" is
    // its own name.
    Text name = Text(c.call).substr(0, Text(c.call).find(','));
    if (c.ok) {
      EXPECT_EQ(outcome["count"], c.count);
      if (*c.value) {
        // Both sides become nlohmann::json, which keeps object members sorted by key, so the order
        // in which Lua walked the table does not matter.
        EXPECT_EQ(unordered(outcome["value"]), nlohmann::json::parse(c.value));
      }
      EXPECT_EQ(console_.find("lua error in"), Text::npos) << console_;
    } else {
      Text error = outcome.value("value", "");
      EXPECT_NE(error.find(c.value), Text::npos) << error;
      // The failure is also on the console, under the function's name.
      EXPECT_NE(console_.find("lua error in " + name + ": " + error + "\n"), Text::npos) << console_;
    }
  }
}

// An empty Lua table could be a list or an object; here it must be written as a list.
TEST_F(ParselogRun, EmptyLogGivesAnEmptyLineList) {
  EXPECT_EQ(runJson("return {lines = get_log_lines()}"), Json::parse(R"({"lines":[]})"));
}

// SQLite calls the authorizer while it compiles a statement, possibly several times for one, so
// the count is meaningful just as zero or more than zero. Returning SQLITE_OK lets the statement
// through.
int countCompiles(void* count, int, const char*, const char*, const char*, const char*) {
  ++*static_cast<int*>(count);
  return SQLITE_OK;
}

TEST_F(ParselogRun, RejectedColumnsNeverReachAStatement) {
  addSampleRows();
  int compiles = 0;
  // Installed after the sample rows, because their inserts would be counted as well.
  sqlite3_set_authorizer(db(), countCompiles, &compiles);
  Json rejected = runJson(R"lua(
    local bad = {"requestedurl, pagetext", "pagetext FROM pageloads; DROP TABLE pageloads; --",
                 "(SELECT 1)", "", "idx ", "pageloads.pagetext", "*"}
    local failures = 0
    for _, column in ipairs(bad) do
      if not pcall(get_line_text, 1, column) then failures = failures + 1 end
      if not pcall(get_line_json, 1, column) then failures = failures + 1 end
    end
    return {failures = failures})lua");
  // Seven names, each tried through two functions: 7 * 2 = 14.
  EXPECT_EQ(rejected["failures"], 14);
  EXPECT_EQ(compiles, 0);
  // The same path with an accepted column does compile a statement.
  runJson("return {get_line_text(1, 'time')}");
  EXPECT_GT(compiles, 0);
  // The connection holds the address of the local counter and outlives this function, so the hook
  // must be removed before the counter goes out of scope.
  sqlite3_set_authorizer(db(), nullptr, nullptr);
  // The six sample rows are still there, so the DROP TABLE text had no effect.
  EXPECT_EQ(dbQuery(db(), "SELECT count(*) FROM pageloads;", {}).at(0).at(0), "6");
}

TEST_F(ParselogRun, ItemRecordsAreReadOncePerRun) {
  using Records = std::vector<ItemRecord>;
  // Id 1 appears twice. The later record replaces the earlier one whole, which is why power is
  // absent from the expected result.
  writeFile("cache/data/items", showValue(Records{{{"id", "1"}, {"name", "club"}, {"power", "10"}},
                                                  {{"id", "2"}, {"name", "hat"}},
                                                  {{"id", "1"}, {"name", "better club"}}}));
  // Id 2 gets a new name, so a lookup tells which file answered: hat is the old one, cap the new
  // one. The text is pasted into a Lua [==[ bracket, where its quotes need no escaping.
  const Text replacement = showValue(Records{{{"id", "2"}, {"name", "cap"}}});
  // The script replaces the file between two lookups of one run.
  Json first = runJson(Text(kProbe) + R"lua(
    local result = {
      one = get_item_data_by_id(1),
      onetext = get_item_data_by_id("1"),
      missing = select('#', get_item_data_by_id(999)),
      word = select('#', get_item_data_by_id("club")),
      before = get_item_data_by_id(2).name,
    }
    local f = assert(io.open("cache/data/items", "w"))
    f:write([==[)lua" + replacement + R"lua(]==])
    f:close()
    result.after = get_item_data_by_id(2).name
    return result)lua");
  EXPECT_EQ(unordered(first["one"]), nlohmann::json::parse(R"({"id":"1","name":"better club"})"));
  EXPECT_EQ(first["onetext"], first["one"]);
  // select('#') gives 0 for a call without results but 1 for a returned nil, so these two checks
  // require no result at all.
  EXPECT_EQ(first["missing"], 0);
  EXPECT_EQ(first["word"], 0);
  EXPECT_EQ(first["before"], "hat");
  EXPECT_EQ(first["after"], "hat");
  // A new run starts with an empty cache.
  EXPECT_EQ(runJson("return {get_item_data_by_id(2).name, select('#', get_item_data_by_id(1))}"),
            Json::parse(R"(["cap",0])"));

  writeFile("cache/data/items", "not a list of records");
  // The file is read during the lookup, so pcall catches the failure and the run itself still
  // returns JSON.
  Json damaged = runJson(Text(kProbe) + "return probe(get_item_data_by_id, 1)");
  EXPECT_EQ(damaged["ok"], false);
  EXPECT_NE(damaged.value("value", "").find("Failed to read data file: cache/data/items"), Text::npos);
  EXPECT_NE(console_.find("=== ERROR ==="), Text::npos);
}

// The cases cover a later good call replacing an earlier one, a failed call leaving the earlier
// record as it was, and numbers and numeric strings converting both ways, as in '12' to 12 and 345
// to "345".
TEST_F(ParselogRun, SetLogInfoKeepsTheLastGoodCallAndOnlyTheSecretsDigest) {
  struct Case {
    const char* script;
    std::optional<std::tuple<int32_t, Text, int32_t, Text>> info;  // hash of the named secret
    // How many calls the script reports to note() as failed.
    int failures;
  } cases[] = {
      {"set_log_info(1, 'A', 2, 'S3CRET-one') set_log_info(-7, 'B b', 3, 'S3CRET-two')",
       std::make_tuple(-7, "B b", 3, "S3CRET-two"), 0},
      {"set_log_info(1, 'A', 2, 'S3CRET-one') note(pcall(set_log_info, 5, 'C', 6))",
       std::make_tuple(1, "A", 2, "S3CRET-one"), 1},
      {"note(pcall(set_log_info, 'x', 'A', 2, 'S3CRET-one'))", std::nullopt, 1},
      {"note(pcall(set_log_info, 1, {}, 2, 'S3CRET-one'))", std::nullopt, 1},
      {"note(pcall(set_log_info, 1, 'A', 'two', 'S3CRET-one'))", std::nullopt, 1},
      {"note(pcall(set_log_info, 1, 'A', 2, {'S3CRET-one'}))", std::nullopt, 1},
      {"set_log_info('12', 345, '6', 789)", std::make_tuple(12, "345", 6, "789"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ParselogResult result = run(Text("local errors = {} local function note(ok, e) if not ok then "
                                     "errors[#errors + 1] = e end end ") +
                                c.script + " return {errors = errors}");
    Json errors = Json::parse(result.json)["errors"];
    EXPECT_EQ(static_cast<int>(errors.size()), c.failures) << result.json;
    // rfind with position 0 can match just at the start, so this is a prefix test.
    for (const auto& e : errors) EXPECT_EQ(e.get<Text>().rfind("user error (set_log_info: argument ", 0), 0u);
    EXPECT_EQ(result.json.find("S3CRET"), Text::npos) << result.json;
    EXPECT_EQ(console_.find("S3CRET"), Text::npos) << console_;
    ASSERT_EQ(result.info.has_value(), c.info.has_value());
    if (c.info) {
      EXPECT_EQ(result.info->playerId, std::get<0>(*c.info));
      EXPECT_EQ(result.info->characterName, std::get<1>(*c.info));
      EXPECT_EQ(result.info->ascensionNumber, std::get<2>(*c.info));
      EXPECT_EQ(result.info->secretKeyHash, md5hex(std::get<3>(*c.info)));
      // The digest must stay off the console too; it is handed over in the result alone.
      EXPECT_EQ(console_.find(result.info->secretKeyHash), Text::npos);
    }
  }
}

// A plain value is wrapped in a list, so 'hello' becomes ["hello"], and of several results the
// last one is converted, so 1, {x = 1} gives {"x":1}.
TEST_F(ParselogRun, ResultsBecomeJsonText) {
  const struct {
    const char* script;
    const char* json;
  } cases[] = {
      {"return 'hello'", R"(["hello"])"},
      {"return 1, {x = 1}", R"({"x":1})"},
      {"return {}", "[]"},
      {"return {1, 'two', {three = true}}", R"([1,"two",{"three":true}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ParselogResult result = run(c.script);
    EXPECT_EQ(result.json, c.json);
    EXPECT_FALSE(result.info);
    // The printed length counts the bytes of the JSON text: ["hello"] gives 9.
    EXPECT_NE(console_.find("json length: " + std::to_string(result.json.size()) + "\n"), Text::npos) << console_;
  }
}

TEST_F(ParselogRun, LoadAndRunErrorsGiveAnEmptyTextAfterTheirConsoleLines) {
  // The unclosed table stops the whole chunk from compiling, so the call in front of it never
  // runs.
  ParselogResult syntax = run("set_log_info(1, 'A', 2, 'k') return {");
  EXPECT_EQ(syntax.json, "");
  EXPECT_FALSE(syntax.info);  // nothing ran
  EXPECT_EQ(console_.rfind("luaload error!\nluaload error, top = 2\nluaload error: [string ", 0), 0u) << console_;

  // The line break puts error() on the script's second line, which the ":2: boom" check below
  // relies on.
  ParselogResult runtime = run("set_log_info(1, 'A', 2, 'k')\nerror('boom')");
  EXPECT_EQ(runtime.json, "");
  ASSERT_TRUE(runtime.info);  // recorded before the error
  EXPECT_EQ(runtime.info->characterName, "A");
  EXPECT_EQ(console_.rfind("lua error!\nlua error, top = 2\nlua error: [string ", 0), 0u) << console_;
  EXPECT_NE(console_.find(":2: boom\ntraceback: \nstack traceback:"), Text::npos) << console_;

  // A host function's failure that the script does not catch ends it.
  ParselogResult uncaught = run("get_line_text(1, 'nope') return {}");
  EXPECT_EQ(uncaught.json, "");
  EXPECT_NE(console_.find("lua error in get_line_text: user error (Column name not accepted for the play log: "
                          "\"nope\")\nlua error!\n"),
            Text::npos)
      << console_;
}

TEST_F(ParselogRun, ResultsWithoutJsonFormAndAMissingScriptFailTheRun) {
  writeFile("scripts/parselog.lua", "local x = 1");
  try {
    runCapturing();
    ADD_FAILURE() << "a script that returns nothing must fail the run";
  } catch (const InternalError& e) {
    // The script returned nothing, yet the message names a function: the converter met a function
    // value in the slot it read.
    EXPECT_EQ(e.message(), "Unhandled type for lua_to_jsvalue: TFUNCTION");
  }
  writeFile("scripts/parselog.lua", "return function() return {} end");
  EXPECT_THROW(runCapturing(), InternalError);
  // A missing script throws, unlike a script with a syntax error, which gives an empty text.
  fs::remove("scripts/parselog.lua");
  EXPECT_THROW(runCapturing(), std::system_error);
}

TEST_F(ParselogRun, DefaultScriptGivesAnEmptyResultAndRecordsNothing) {
  // Three levels above this source file's directory is the root that holds scripts/.
  fs::path shipped = fs::path(__FILE__).parent_path() / "../../../scripts/parselog.lua";
  ASSERT_TRUE(fs::exists(shipped)) << shipped;
  fs::copy_file(shipped, "scripts/parselog.lua", fs::copy_options::overwrite_existing);
  // With rows in the log, the empty result comes from the script and not from an empty table.
  addSampleRows();
  ParselogResult result = runCapturing();
  EXPECT_EQ(result.json, "[]");
  EXPECT_FALSE(result.info);
}

}  // namespace
}  // namespace quorvane
