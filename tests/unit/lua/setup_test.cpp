// Script set-up: the ready instance, and each way set-up fails with its
// console lines and ScriptFailure.
#include <gtest/gtest.h>

#include "lua/setup.h"
#include "lua_test_support.h"
#include "scripting/lua_operations.h"

namespace quorvane {
namespace {

using testing_support::containsRun;
using testing_support::lines;

class ScriptSetup : public testing_support::ScriptDir {};

// Drives the finished instance the way a caller would: fetch the stored function by its global
// name, push one table as the argument, call it. The script's first return value, 'ignored', must
// be gone from the stack.
TEST_F(ScriptSetup, ReadyInstanceHoldsOnlyTheHandlerAndTheEntryFunction) {
  writeFile("scripts/t.lua",
            "quorvane_debug_print('loading ' .. type(quorvane_debug_print))\n"
            "return 'ignored', function(p) return p.text end");
  ScriptResult<OwnedLuaState> made = setup_lua("printer", "scripts/t.lua", ref());
  ASSERT_TRUE(std::holds_alternative<OwnedLuaState>(made));
  LuaState L = std::get<OwnedLuaState>(made).get();
  EXPECT_EQ(getTop(L), 1);
  EXPECT_EQ(valueTypeAt(L, 1), LuaValueType::TFUNCTION);
  getGlobal(L, "quorvane_stored_wrapped_function");
  newTable(L);
  pushText(L, "text");
  pushText(L, "page");
  // Key at -2 and value at -1 are popped into the table at -3, so the table is back on top as the
  // single argument.
  setTable(L, -3);
  // One argument, one result; the last 1 is the stack index of the message handler, which is why
  // the handler has to stay at the bottom.
  ASSERT_EQ(protectedCall(L, 1, 1, 1), 0);
  EXPECT_EQ(toText(L, -1), "page");
  std::vector<std::string> log = luaLogLines();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "[     0.0ms] quorvane_debug_print: loading userdata");
}

TEST_F(ScriptSetup, EveryRunLevelSetsUpAndOthersAreRefused) {
  // quorvane_debug_print exists at every level, already for the top-level chunk.
  writeFile("scripts/t.lua", "quorvane_debug_print('x') return function() end");
  for (const char* level : {"automate", "intercept", "printer", "process", "whenever"})
    EXPECT_TRUE(std::holds_alternative<OwnedLuaState>(setup_lua(level, "scripts/t.lua", ref()))) << level;
  testing::internal::CaptureStdout();
  try {
    setup_lua("bogus", "scripts/t.lua", ref());
    // ADD_FAILURE does not leave the test, so the capture below is ended whether the level is
    // refused or accepted.
    ADD_FAILURE() << "an invalid level was accepted";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Invalid Lua run level: bogus");
  }
  testing::internal::GetCapturedStdout();
}

// Unlike a broken script, which comes back as a ScriptFailure value, an unreadable one is thrown
// as InternalError.
TEST_F(ScriptSetup, MissingFileIsAFailureOfTheSystem) {
  testing::internal::CaptureStdout();
  try {
    setup_lua("printer", "scripts/missing.lua", ref());
    ADD_FAILURE() << "a missing file was accepted";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Cannot read script file scripts/missing.lua: No such file or directory");
  }
  testing::internal::GetCapturedStdout();
}

struct FailureCase {
  const char* name;
  const char* script;
  // Lines expected next to each other on the console; empty means that nothing may be printed at
  // all.
  std::vector<std::string> console;
  Text message;
  bool traceback;
};

TEST_F(ScriptSetup, ScriptFailures) {
  // The chunk is named after its source text, hence [string "..."] in the Lua messages, while the
  // path stands in the prefix set-up adds. An error object that is a table gets no position, so
  // its type is described instead.
  const FailureCase cases[] = {
      {"syntax error", "return function(",
       {"luaload error!", "luaload error, top = 2",
        "luaload error: [string \"return function(\"]:1: <name> or '...' expected near '<eof>'"},
       "error 3 loading code (scripts/t.lua):\n[string \"return function(\"]:1: <name> or '...' expected near '<eof>'", false},
      {"error while loading", "error('boom')",
       {"lua error!", "lua error, top = 2", "lua error: [string \"error('boom')\"]:1: boom", "traceback: "},
       "error running loading code (scripts/t.lua):\n[string \"error('boom')\"]:1: boom", true},
      {"error object that is no text", "error({})",
       {"lua error!", "lua error, top = 2", "lua error: (error object is a table value)", "traceback: "},
       "error running loading code (scripts/t.lua):\n(error object is a table value)", true},
      {"no entry function", "x = 1", {}, "script returned no entry function", false},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile("scripts/t.lua", c.script);
    testing::internal::CaptureStdout();
    ScriptResult<OwnedLuaState> made = setup_lua("process", "scripts/t.lua", ref());
    std::vector<std::string> console = lines(testing::internal::GetCapturedStdout());
    // Has to be fatal: std::get on the other alternative would throw.
    ASSERT_TRUE(std::holds_alternative<ScriptFailure>(made));
    const ScriptFailure& failure = std::get<ScriptFailure>(made);
    EXPECT_EQ(failure.message, c.message);
    if (c.traceback) {
      // rfind with position 0 is a prefix test: it gives 0 on a match and npos otherwise. The
      // leading newline is also why the expected console line is a bare "traceback: ".
      EXPECT_EQ(failure.traceback.rfind("\nstack traceback:\n", 0), 0u) << failure.traceback;
    } else {
      EXPECT_EQ(failure.traceback, "");
    }
    // The traceback line carries the multi-line traceback after its label.
    if (c.console.empty()) {
      EXPECT_EQ(console, std::vector<std::string>{});
    } else {
      EXPECT_TRUE(containsRun(console, c.console)) << testing::PrintToString(console);
    }
  }
}

TEST_F(ScriptSetup, FailedSetUpClosesItsState) {
  for (const char* tail : {"error('boom')", "x = 1", "return function("}) {
    SCOPED_TRACE(tail);
    // Otherwise the marker of the previous round could pass for this one.
    std::remove("closed.txt");
    // The marker code comes before the failing tail, so it has run by the time 'boom' is raised or
    // the missing function is noticed.
    writeFile("scripts/t.lua", closeMarker("closed.txt") + tail);
    testing::internal::CaptureStdout();
    ScriptResult<OwnedLuaState> made = setup_lua("process", "scripts/t.lua", ref());
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::holds_alternative<ScriptFailure>(made));
    // A syntax error stops before the marker runs: nothing to close then.
    EXPECT_EQ(readFile("closed.txt"), Text(tail) == "return function(" ? "" : "closed\n");
  }
}

}  // namespace
}  // namespace quorvane
