// The call protocol: the parameter table, the results, failures of a call
// with their console lines, the traceback, and the script-log line.
#include <gtest/gtest.h>

#include "lua/instance_cache.h"
#include "lua_test_support.h"

namespace quorvane {
namespace {

using testing_support::containsRun;
using testing_support::lines;

// Calls go to one script path at one level, so runs within a test share the cached instance until
// the session's cache is cleared.
class RunLuaCode : public testing_support::ScriptDir {
 protected:
  ScriptResult<LuaResults> run(const FormFields& params = {}, const Text& text = "") {
    return run_lua_code("printer", "scripts/t.lua", ref(), params, text);
  }
  LuaResults results(const FormFields& params = {}, const Text& text = "") {
    ScriptResult<LuaResults> r = run(params, text);
    if (auto* f = std::get_if<ScriptFailure>(&r)) ADD_FAILURE() << f->message;
    // A failure is reported but does not stop the test; the caller goes on with an empty result
    // list.
    return std::holds_alternative<LuaResults>(r) ? std::get<LuaResults>(r) : LuaResults{};
  }
};

TEST_F(RunLuaCode, ResultsPerReturnedValue) {
  // Strings and numbers come back as text, while any other type listed here becomes nullopt in its
  // place, so later results keep their positions. Returning nothing gives an empty list, which
  // differs from returning nil.
  const std::pair<const char*, LuaResults> cases[] = {
      {"", {}},
      {"return 'a'", {"a"}},
      {"return 5", {"5"}},
      {"return 2.5, 'x\\0y'", {"2.5", Text("x\0y", 3)}},
      {"return {}", {std::nullopt}},
      {"return nil", {std::nullopt}},
      {"return 'a', nil, true, print, 'b'", {"a", std::nullopt, std::nullopt, std::nullopt, "b"}},
  };
  for (const auto& [body, expected] : cases) {
    SCOPED_TRACE(body);
    writeFile("scripts/t.lua", Text("return function(p) ") + body + " end");
    // Drops the instance built from the previous body, so that the rewritten file is loaded.
    session_->luaInstances->clear();
    EXPECT_EQ(results(), expected);
  }
}

TEST_F(RunLuaCode, ParameterTable) {
  // The keys are sorted because pairs visits them in no fixed order.
  writeFile("scripts/t.lua",
            "return function(p) local keys = {} for k in pairs(p) do keys[#keys + 1] = k end table.sort(keys) "
            "local out = {} for _, k in ipairs(keys) do out[#out + 1] = k .. '=' .. p[k] end "
            "return table.concat(out, ';') end");
  // The page text arrives under the key "text", and the later "dup" wins. The length 41 is 11 for
  // "dup=second;", 15 for "path=/main.php;", 5 for "text=" and 10 for the bytes, zero byte
  // included.
  EXPECT_EQ(results({{"path", "/main.php"}, {"dup", "first"}, {"dup", "second"}}, Text("page\0bytes", 10)),
            LuaResults{Text("dup=second;path=/main.php;text=page\0bytes", 41)});
  // The "text" entry exists even when nothing was passed.
  EXPECT_EQ(results(), LuaResults{"text="});
}

TEST_F(RunLuaCode, ScriptLogLine) {
  writeFile("scripts/t.lua", "return function(p) return 'x' end");
  // The logged param length is that of raw_input_params, here 11 characters, and not the number of
  // parameters. Without a path the line says Nothing, as in the second call.
  results({{"path", "/fight.php"}, {"raw_input_params", "[(\"a\",\"1\")]"}});
  results({{"query", "?a=1"}});
  std::vector<std::string> log = luaLogLines();
  EXPECT_TRUE(containsRun(log, {"[     0.0ms] run_lua_code:scripts/t.lua [Just \"/fight.php\", param length 11, no text]"}))
      << testing::PrintToString(log);
  EXPECT_TRUE(containsRun(log, {"[     0.0ms] run_lua_code:scripts/t.lua [Nothing, param length 0, no text]"}))
      << testing::PrintToString(log);
}

TEST_F(RunLuaCode, FailedCallLeavesTheInstanceClean) {
  // The counter n lives in the cached instance: it is 1 after the first call, 2 after the failed
  // one and 3 after the last, which shows that a failure does not discard the instance.
  writeFile("scripts/t.lua",
            "local n = 0 return function(p) n = n + 1 if p.fail then error('bad call') end return tostring(n) end");
  EXPECT_EQ(results(), LuaResults{"1"});
  testing::internal::CaptureStdout();
  ScriptResult<LuaResults> failed = run({{"fail", "yes"}});
  std::vector<std::string> console = lines(testing::internal::GetCapturedStdout());
  ASSERT_TRUE(std::holds_alternative<ScriptFailure>(failed));
  const ScriptFailure& f = std::get<ScriptFailure>(failed);
  // Lua names a chunk loaded from a string after the start of its source, so this text changes
  // with the script's opening words.
  Text error = "[string \"local n = 0 return function(p) n = n + 1 if...\"]:1: bad call";
  EXPECT_EQ(f.message, "error running code (scripts/t.lua):\n" + error);
  EXPECT_EQ(f.traceback.rfind("\nstack traceback:\n", 0), 0u) << f.traceback;
  EXPECT_TRUE(containsRun(console, {"lua-call error!", "lua-call error, top = 2", "lua-call error: " + error,
                                    "call-traceback: "}))
      << testing::PrintToString(console);
  testing::internal::CaptureStdout();
  EXPECT_EQ(results(), LuaResults{"3"});  // the same instance, its count kept
  // A failed call has to take its own values off the stack, or the next call would find them and
  // warn.
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("Warning: Lua top is"), std::string::npos);
}

TEST_F(RunLuaCode, TracebackOfAnEarlierFailureIsNeverReportedAgain) {
  // The second call breaks the handler itself (a global assignment that
  // fails), so it stores no traceback of its own.
  writeFile("scripts/t.lua",
            "local n = 0 return function(p) n = n + 1 if n == 1 then error('first') end "
            "setmetatable(_G, {__newindex = function() error('no new globals') end}) error('second') end");
  testing::internal::CaptureStdout();
  ScriptResult<LuaResults> first = run();
  ScriptResult<LuaResults> second = run();
  // The metatable set by the second call is still on _G in the shared instance, so the handler
  // fails here as well.
  ScriptResult<LuaResults> third = run();
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(std::holds_alternative<ScriptFailure>(first));
  EXPECT_NE(std::get<ScriptFailure>(first).traceback, "");
  for (const auto* later : {&second, &third}) {
    ASSERT_TRUE(std::holds_alternative<ScriptFailure>(*later));
    EXPECT_EQ(std::get<ScriptFailure>(*later).traceback, "");
  }
}

TEST_F(RunLuaCode, StrayValuesOnTheStackAreCutWithAWarning) {
  // A chunk's extra results are cut at set-up already.
  writeFile("scripts/t.lua", "return 1, 2, function(p) return 'ok' end");
  testing::internal::CaptureStdout();
  EXPECT_EQ(results(), LuaResults{"ok"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Values that host code left on the cached instance are cut before a call.
  ScriptResult<int> left = get_lua_instance<int>("printer", "scripts/t.lua", ref(), [](LuaState L) {
    lua_pushliteral(L, "stray");
    lua_pushliteral(L, "values");
    return 0;
  });
  EXPECT_TRUE(std::holds_alternative<int>(left));
  testing::internal::CaptureStdout();
  EXPECT_EQ(results(), LuaResults{"ok"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Warning: Lua top is 3\n");
}

}  // namespace
}  // namespace quorvane
