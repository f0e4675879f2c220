// The six runners: each script's parameter table, and the result checks.
#include <gtest/gtest.h>

#include <functional>

#include "lua/runners.h"
#include "lua_test_support.h"

namespace quorvane {
namespace {

// A script that returns its parameter table as "k=v;" pairs in key order,
// followed by `tail` (more return values).
Text echoScript(const Text& tail = "") {
  // The tail is put straight after the first return value, so it has to start with a comma.
  // Sorting the keys gives the output a fixed order to compare with.
  return "return function(p) local keys = {} for k in pairs(p) do keys[#keys + 1] = k end table.sort(keys) "
         "local out = {} for _, k in ipairs(keys) do out[#out + 1] = k .. '=' .. p[k] end "
         "return table.concat(out, ';')" + tail + " end";
}

// A table row that hides the runners' differing signatures behind one call, so the same checks can
// loop over them.
struct Runner {
  const char* name;
  const char* file;
  const char* checkMessage;
  // Runs the runner: the text it returns, or "failure: " + the message.
  std::function<Text(const RefType&, const Uri&, const Uri&, const Text&, const FormFields&)> run;
};

// Lists the entries in the sorted order that echoScript prints; a new parameter has to go in at
// its alphabetical place.
Text pageParams(const Text& path, const Text& query, const Text& raw, const Text& requestPath,
                      const Text& requestQuery, const Text& text) {
  return "path=" + path + ";query=" + query + ";raw_input_params=" + raw + ";requestpath=" + requestPath +
         ";requestquery=" + requestQuery + ";text=" + text;
}

class ScriptRunners : public testing_support::ScriptDir {
 protected:
  // The runners that expect a single string. Intercept is left out because it returns a page
  // together with a URI, and has its own test.
  static std::vector<Runner> oneStringRunners() {
    // Flattens both outcomes to text so that one comparison covers success and failure.
    auto show = [](const ScriptResult<Text>& r) -> Text {
      if (auto* f = std::get_if<ScriptFailure>(&r)) return "failure: " + f->message;
      return std::get<Text>(r);
    };
    return {
        {"process-page", "scripts/process-page.lua", "Lua process call error, return values = ",
         [show](auto& ref, auto& req, auto& page, auto& text, auto& params) {
           return show(run_process_page_script(ref, req, page, text, params));
         }},
        {"printer", "scripts/printer.lua", "Lua printer call error, return values = ",
         [show](auto& ref, auto& req, auto& page, auto& text, auto& params) {
           return show(run_printer_script(ref, req, page, text, params));
         }},
        {"chat", "scripts/chat.lua", "Lua chat call error, return values = ",
         [show](auto& ref, auto& req, auto& page, auto& text, auto& params) {
           return show(run_chat_script(ref, req, page, text, params));
         }},
        {"automate", "scripts/automate.lua", "Lua automate call error, return values = ",
         [show](auto& ref, auto& req, auto& page, auto& text, auto& params) {
           return show(run_automate_script(ref, req, page, text, params));
         }},
        {"sendchat", "scripts/sendchat.lua", "Lua chat call error, return values = ",
         [show](auto& ref, auto& req, auto&, auto&, auto& params) {
           // Sendchat has no page behind it, so the page URI and text are dropped. Its check
           // message is the same as chat's.
           return show(run_sendchat_script(ref, req, params));
         }},
    };
  }

  // Differs from pageUri in both path and query, so mixing up the request and the page would show
  // in the results.
  const Uri requestUri = Uri::parse("/inv_use.php?which=3&pwd=abc");
  const Uri pageUri = Uri::parse("http://game.example/fight.php?ireallymeanit=1");
  const FormFields params{{"which", "3"}, {"say", "a \"quote\""}};
  // The form in which raw_input_params reaches a script: a printed list of pairs with inner quotes
  // escaped.
  const Text printedParams = "[(\"which\",\"3\"),(\"say\",\"a \\\"quote\\\"\")]";
};

TEST_F(ScriptRunners, ParameterTables) {
  const Text page = "<html>page</html>";
  const Text pageLike = pageParams("/fight.php", "?ireallymeanit=1", printedParams, "/inv_use.php",
                                   "?which=3&pwd=abc", page);
  for (const Runner& r : oneStringRunners()) {
    SCOPED_TRACE(r.name);
    writeFile(r.file, echoScript());
    // Sendchat gets neither path nor query, and its text is empty although the loop passes a page.
    Text expected = Text(r.name) == "sendchat"
                        ? "raw_input_params=" + printedParams + ";requestpath=/inv_use.php;requestquery=?which=3&pwd=abc;text="
                        : pageLike;
    EXPECT_EQ(r.run(ref(), requestUri, pageUri, page, params), expected);
  }
}

TEST_F(ScriptRunners, ResultChecks) {
  // Anything but exactly one string is refused, and the message prints all returned values: a
  // string as Just, a nil or a table as Nothing, and no values as [].
  const std::pair<Text, Text> cases[] = {
      {"return 'a', 'b'", "[Just \"a\",Just \"b\"]"},
      {"return nil", "[Nothing]"},
      {"", "[]"},
      {"return {}, 'x'", "[Nothing,Just \"x\"]"},
  };
  for (const Runner& r : oneStringRunners()) {
    for (const auto& [body, printed] : cases) {
      SCOPED_TRACE(Text(r.name) + ": " + body);
      writeFile(r.file, "return function(p) " + body + " end");
      // Without this the runner would go on using the instance made from the previous body.
      session_->luaInstances->clear();
      EXPECT_EQ(r.run(ref(), requestUri, pageUri, "", {}), "failure: " + Text(r.checkMessage) + printed);
    }
    writeFile(r.file, "return function(p) return 42 end");
    session_->luaInstances->clear();
    EXPECT_EQ(r.run(ref(), requestUri, pageUri, "", {}), "42") << r.name;  // a number is a string here
  }
}

TEST_F(ScriptRunners, PageBytesAndEmptyQueries) {
  writeFile("scripts/process-page.lua", "return function(p) return p.text end");
  // The length is given because the page holds a zero byte; the last byte is not valid UTF-8. Both
  // must come back unchanged.
  Text page("a\0b\xff", 4);
  EXPECT_EQ(run_process_page_script(ref(), requestUri, pageUri, page, {}), (ScriptResult<Text>(page)));
  writeFile("scripts/printer.lua", "return function(p) return '[' .. p.requestquery .. '|' .. p.query .. '|' .. "
                                   "p.raw_input_params .. ']' end");
  // Absent queries arrive as empty strings, not nil, or the script's concatenation would fail. The
  // inner [] is the printed empty parameter list.
  EXPECT_EQ(run_printer_script(ref(), Uri::parse("/main.php"), Uri::parse("/main.php"), "", {}),
            (ScriptResult<Text>(Text("[||[]]"))));
}

TEST_F(ScriptRunners, SetUpFailuresPassThroughUnchanged) {
  // The unfinished function header makes loading fail with Lua's syntax error status, 3. That
  // message must come through as it is, without the runner's own "call error" prefix.
  writeFile("scripts/printer.lua", "return function(");
  testing::internal::CaptureStdout();
  ScriptResult<Text> r = run_printer_script(ref(), requestUri, pageUri, "", {});
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(std::holds_alternative<ScriptFailure>(r));
  EXPECT_EQ(std::get<ScriptFailure>(r).message.rfind("error 3 loading code (scripts/printer.lua):\n", 0), 0u);
}

TEST_F(ScriptRunners, Intercept) {
  // The tail adds the second result: intercept scripts return the page and the URI it counts as.
  writeFile("scripts/intercept.lua", echoScript(", '/result.php?x=1'"));
  ScriptResult<Page> r = run_intercept_script(ref(), requestUri, params, "POST");
  // The message is read only when the assertion fails, so std::get is not reached for a good
  // result.
  ASSERT_TRUE(std::holds_alternative<Page>(r)) << std::get<ScriptFailure>(r).message;
  EXPECT_EQ(std::get<Page>(r).first, "raw_input_params=" + printedParams +
                                         ";request_type=POST;requestpath=/inv_use.php;requestquery=?which=3&pwd=abc;text=");
  EXPECT_EQ(std::get<Page>(r).second, Uri::parse("/result.php?x=1"));

  // Two strings are needed. A nil in second place counts as a returned value but not as a string,
  // and a third value is refused rather than dropped.
  const std::pair<Text, Text> failures[] = {
      {"return 'page'", "[Just \"page\"]"},
      {"return 'page', nil", "[Just \"page\",Nothing]"},
      {"return 'page', '/a', '/b'", "[Just \"page\",Just \"/a\",Just \"/b\"]"},
  };
  for (const auto& [body, printed] : failures) {
    SCOPED_TRACE(body);
    writeFile("scripts/intercept.lua", "return function(p) " + body + " end");
    session_->luaInstances->clear();
    ScriptResult<Page> bad = run_intercept_script(ref(), requestUri, {}, "GET");
    ASSERT_TRUE(std::holds_alternative<ScriptFailure>(bad));
    // The traceback is empty because the script itself ran without an error; its results were
    // refused afterwards.
    EXPECT_EQ(std::get<ScriptFailure>(bad), (ScriptFailure{"Lua intercept call error, return values = " + printed, ""}));
  }
  writeFile("scripts/intercept.lua", "return function(p) return 'page', 'not a uri' end");
  session_->luaInstances->clear();
  // The two strings pass the result check, and the bad URI then surfaces as a thrown
  // InternalError, not as a ScriptFailure.
  EXPECT_THROW(run_intercept_script(ref(), requestUri, {}, "GET"), InternalError);
}

}  // namespace
}  // namespace quorvane
