// Raw host functions: the failure protocol with its console line, the
// parameter-table reader and the argument rules of the page functions.
#include <gtest/gtest.h>

#include "lua/raw_functions.h"
#include "lua/script_functions.h"
#include "lua_test_support.h"
#include "scripting/lua_operations.h"

namespace quorvane {
namespace {

using testing_support::lines;

// Works on its own Lua state, apart from the session's cached instances, so a test registers just
// the functions it needs.
class RawFunctions : public testing_support::ScriptDir {
 protected:
  void SetUp() override {
    ScriptDir::SetUp();
    openLibraries(L);
  }
  // Runs `return <expr>` under pcall: "ok:" + the result, or "error:" + the error.
  Text call(const Text& expr) {
    // tostring lets errors and nil results be compared as text. Only the first result of the
    // expression is kept.
    Text code = "local ok, r = pcall(function() return " + expr + " end) return (ok and 'ok:' or 'error:') .. tostring(r)";
    EXPECT_EQ(loadString(L, code), 0) << toText(L, -1);
    EXPECT_EQ(protectedCall(L, 0, 1, 0), 0) << toText(L, -1);
    // Reads by length, so a zero byte inside a result is not taken for its end.
    Text result = toBytes(L, -1);
    lua_settop(L, 0);
    return result;
  }

  // Must stay declared before L, which is initialised from it.
  OwnedLuaState owned = newState();
  LuaState L = owned.get();
};

// Keeps a missing table ("absent") apart from an empty one ("[]"), a difference the argument rules
// depend on.
Text describe(const OptFormFields& params) {
  if (!params) return "absent";
  Text out = "[";
  for (const auto& [k, v] : *params) out += k + "=" + v + ";";
  return out + "]";
}

TEST_F(RawFunctions, ParamTables) {
  register_raw_function(L, "params", [](LuaState S) {
    pushText(S, describe(read_param_table(S, 1)));
    return 1;
  });
  // Reading stops at the first nil, so in the first case the entry for 'c' is dropped without an
  // error. Other string fields such as note are ignored, but a field whose key or value is not a
  // string fails the whole table: {'a'} has the number key 1 and reports (TNUMBER,TSTRING). The
  // explicit length 11 keeps the zero byte in the expected text.
  const std::pair<const char*, Text> cases[] = {
      {"params({{key='a', value='1'}, {value='2', key='b'}, nil, {key='c', value='3'}})", "ok:[a=1;b=2;]"},
      {"params({})", "ok:[]"},
      {"params({{key='a', value='1', note='ignored'}})", "ok:[a=1;]"},
      {"params({{key='k', value='x\\0y'}})", Text("ok:[k=x\0y;]", 11)},
      {"params({'str'})", "error:user error (Wrong types for params table)"},
      {"params({{key='a', value='1'}, 5})", "error:user error (Wrong types for params table)"},
      {"params({{'a'}})", "error:user error (Table keys/values are not strings: (TNUMBER,TSTRING))"},
      {"params({{key='a', value=5}})", "error:user error (Table keys/values are not strings: (TSTRING,TNUMBER))"},
      {"params({{key='a', value=true}})", "error:user error (Table keys/values are not strings: (TSTRING,TBOOLEAN))"},
      {"params({{key='a'}})", "error:user error (key or value missing from param table)"},
      {"params({{value='a'}})", "error:user error (key or value missing from param table)"},
  };
  // The failing cases print console lines; they are captured and dropped here because the next
  // test checks them.
  testing::internal::CaptureStdout();
  for (const auto& [expr, expected] : cases) EXPECT_EQ(call(expr), expected) << expr;
  testing::internal::GetCapturedStdout();
}

// An InternalError and a UserError take the same path but differ in text: the second is shown as
// "user error (...)". The console line appears even though pcall catches the error in the script.
TEST_F(RawFunctions, FailuresPrintTheirNameAndRaiseTheDisplayText) {
  register_raw_function(L, "internal", [](LuaState) -> int { throw InternalError("broken"); });
  register_raw_function(L, "user", [](LuaState) -> int { throw UserError("Scripted file downloads blocked."); });
  testing::internal::CaptureStdout();
  Text internal = call("internal()");
  Text user = call("user()");
  std::vector<std::string> console = lines(testing::internal::GetCapturedStdout());
  Text internalDisplay = displayText(InternalError("broken"));
  EXPECT_EQ(internal, "error:" + internalDisplay);
  EXPECT_EQ(user, "error:user error (Scripted file downloads blocked.)");
  EXPECT_EQ(console, (std::vector<std::string>{"lua error in internal: " + internalDisplay,
                                               "lua error in user: user error (Scripted file downloads blocked.)"}));
  // The state stays usable, and a wrapped function can hand back another.
  register_raw_function(L, "maker", [](LuaState S) {
    // The callback carries a name of its own, so its console line says maker_callback and not
    // maker.
    push_wrapped_function(S, [](LuaState) -> int { throw UserError("from callback"); }, "maker_callback");
    return 1;
  });
  testing::internal::CaptureStdout();
  EXPECT_EQ(call("maker()()"), "error:user error (from callback)");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "lua error in maker_callback: user error (from callback)\n");
  EXPECT_EQ(call("1 + 1"), "ok:2");
}

TEST_F(RawFunctions, PageFunctionArguments) {
  // Builds a host function that echoes what readParamTableArguments made of its arguments: the
  // texts, each ended by "|", then the table. The name and count are captured by value because the
  // function runs after this call has returned.
  auto reader = [](Text name, int textCount) {
    return [name, textCount](LuaState S) {
      ParamTableArguments args = readParamTableArguments(S, name, textCount);
      Text out;
      for (const Text& t : args.texts) out += t + "|";
      pushText(S, out + describe(args.params));
      return 1;
    };
  };
  register_raw_function(L, "submit_page", reader("submit_page", 2));
  register_raw_function(L, "make_href", reader("make_href", 1));
  testing::internal::CaptureStdout();
  // The number of arguments is checked before their types: submit_page('GET') has too few, while
  // submit_page('GET', {}) has the wrong ones. Numbers pass as text. The table comes right after
  // the texts, at position 3 for submit_page and 2 for make_href; nil there counts as absent, and
  // a further argument is ignored.
  const std::pair<const char*, const char*> cases[] = {
      {"submit_page('GET')", "error:user error (Not enough parameters to submit_page)"},
      {"submit_page()", "error:user error (Not enough parameters to submit_page)"},
      {"submit_page('GET', {})", "error:user error (Wrong parameters to submit_page)"},
      {"submit_page(nil, '/x')", "error:user error (Wrong parameters to submit_page)"},
      {"submit_page('GET', '/x', 'a=b')", "error:user error (submit_page parameter 3 is not a table)"},
      {"submit_page('GET', '/x', {'bad'})", "error:user error (Wrong types for params table)"},
      {"submit_page(1, 2)", "ok:1|2|absent"},
      {"submit_page('GET', '/x', nil)", "ok:GET|/x|absent"},
      {"submit_page('GET', '/x', {})", "ok:GET|/x|[]"},
      {"submit_page('POST', '/x', {{key='a', value='b'}}, 'extra')", "ok:POST|/x|[a=b;]"},
      {"make_href('/x')", "ok:/x|absent"},
      {"make_href('/x', {{key='a', value='b'}})", "ok:/x|[a=b;]"},
      {"make_href('/x', 5)", "error:user error (make_href parameter 2 is not a table)"},
      {"make_href()", "error:user error (Not enough parameters to make_href)"},
  };
  for (auto [expr, expected] : cases) EXPECT_EQ(call(expr), expected) << expr;
  std::vector<std::string> console = lines(testing::internal::GetCapturedStdout());
  EXPECT_EQ(console.front(), "lua error in submit_page: user error (Not enough parameters to submit_page)");
}

TEST_F(RawFunctions, DebugPrintWritesAScriptLogLine) {
  registerDebugPrint(L, ref());
  // The "1" is the number of values the first call returns and "nil" is the value of the second,
  // so the function returns one explicit nil, not nothing.
  EXPECT_EQ(call("select('#', quorvane_debug_print('hello')) .. tostring(quorvane_debug_print(12))"), "ok:1nil");
  EXPECT_EQ(call("quorvane_debug_print()"), "error:bad argument #1 to '?' (string expected, got no value)");
  // Log lines are queued, and luaLogLines runs the queue before it reads the file. The failed call
  // above added no line, which leaves two.
  std::vector<std::string> log = luaLogLines();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "[     0.0ms] quorvane_debug_print: hello");
  EXPECT_EQ(log[1], "[     0.0ms] quorvane_debug_print: 12");
}


TEST_F(RawFunctions, RegistryKindsKeepTheirRefAndFailureReporting) {
  // The factory receives the ref at registration and the returned function keeps a copy, so
  // ref(false) below decides the "no" in the result. A typed function takes and returns C++
  // values; a raw one works on the Lua state itself.
  ScriptFunction typed = typedScriptFunction("typed_state", [](const RefType& r) {
    return [r](const Text& prefix) -> Text {
      if (prefix.empty()) throw UserError("empty prefix");
      return prefix + (canReadState(r) ? "yes" : "no");
    };
  });
  ScriptFunction raw = rawScriptFunction("raw_fail", [](const RefType&) {
    return HostBody([](LuaState) -> int { throw UserError("raw failure"); });
  });
  registerScriptFunction(L, typed, ref(false));
  registerScriptFunction(L, raw, ref(true));
  // Captures the output of all three calls, so the exact comparison at the end also shows that the
  // typed failure printed nothing.
  testing::internal::CaptureStdout();
  EXPECT_EQ(call("typed_state('state: ')"), "ok:state: no");
  EXPECT_EQ(call("typed_state('')"), "error:user error (empty prefix)");
  EXPECT_EQ(call("raw_fail()"), "error:user error (raw failure)");
  // Only the raw kind prints its failure on the console.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "lua error in raw_fail: user error (raw failure)\n");
}

}  // namespace
}  // namespace quorvane
