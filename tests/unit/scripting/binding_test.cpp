// The Lua binding: stack values, state operations, host functions and the
// C shim's failure protocol and misuse guards.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

#include "scripting/host_function.h"
#include "scripting/lua_operations.h"
#include "scripting/lua_state.h"
#include "scripting/stack_value.h"
#include "vyr/util_types.h"

namespace quorvane {
namespace {

// Gives each test a fresh Lua state with the libraries open. run(), callError() and eval() leave
// the stack as they found it, which lets tests compare getTop() with absolute numbers; push()
// leaves one value that the test must drop.
class LuaBinding : public testing::Test {
 protected:
  void SetUp() override { openLibraries(L); }

  // Pushes the value of a Lua expression.
  void push(const Text& expr) {
    // The fixed result count of 1 cuts several results down to the first and fills a missing one
    // with nil. A failed ASSERT leaves just this helper, so the calling test continues.
    ASSERT_EQ(loadString(L, "return " + expr), 0) << toText(L, -1);
    ASSERT_EQ(protectedCall(L, 0, 1, 0), 0) << toText(L, -1);
  }
  // Runs a chunk; its error message, or nullopt when it succeeded. The
  // chunk's results are dropped.
  std::optional<Text> run(const Text& code) {
    int top = getTop(L);
    std::optional<Text> error;
    // The short circuit keeps a chunk that did not load from being called. Either failure leaves
    // its message on top of the stack, where it must be read before lua_settop drops it.
    if (loadString(L, code) != 0 || protectedCall(L, 0, 0, 0) != 0) error = toBytes(L, -1);
    lua_settop(L, top);
    return error;
  }
  // The error that `pcall(<call>)` gives, checking that the call failed.
  Text callError(const Text& call) {
    // run() drops a chunk's results, so the caught error travels through the global "result". If
    // the call succeeds, the chunk itself fails with 'succeeded', which the check below reports.
    auto error = run("local ok, e = pcall(function() return " + call + " end) if ok then error('succeeded', 0) end "
                     "result = e");
    EXPECT_FALSE(error) << call << ": " << error.value_or("");
    getGlobal(L, "result");
    Text e = toBytes(L, -1);
    pop(L, 1);
    return e;
  }
  // Lua converts just strings and numbers to text, so expressions that give a boolean or nil are
  // wrapped in tostring() by the tests.
  Text eval(const Text& expr) {
    push(expr);
    Text t = toBytes(L, -1);
    pop(L, 1);
    return t;
  }

  // Must be declared before L, which is initialized from it. L is a borrowed pointer and is dead
  // once owned is closed.
  OwnedLuaState owned = newState();
  LuaState L = owned.get();
};

// ---- LuaValueType -------------------------------------------------------------

TEST(LuaValueTypeTest, NumbersAndTextForms) {
  // The numbers are the LUA_T* constants of lua.h, which lua_type returns.
  const std::pair<int, const char*> table[] = {
      {-1, "TNONE"},  {0, "TNIL"},      {1, "TBOOLEAN"},  {2, "TLIGHTUSERDATA"}, {3, "TNUMBER"},
      {4, "TSTRING"}, {5, "TTABLE"},    {6, "TFUNCTION"}, {7, "TUSERDATA"},      {8, "TTHREAD"},
  };
  LuaValueType previous = LuaValueType::TNONE;
  for (auto [code, text] : table) {
    LuaValueType t = luaValueTypeFromNumber(code);
    EXPECT_EQ(static_cast<int>(t), code);
    EXPECT_EQ(showLuaValueType(t), text);
    // Skips the first entry, since TNONE is not less than itself; from TNIL on, each type must
    // order after the one before it.
    if (code > -1) {
      EXPECT_LT(previous, t);
    }
    previous = t;
  }
  // 9 and -2 lie just outside the accepted range of -1 to 8.
  EXPECT_THROW(luaValueTypeFromNumber(9), InternalError);
  EXPECT_THROW(luaValueTypeFromNumber(-2), InternalError);
}

// ---- peekValue ------------------------------------------------------------------

struct PeekCase {
  const char* expr;
  LuaValueType type;
  // Absent for anything but strings and numbers.
  std::optional<Text> text;
  // Fractions are cut toward zero, so -3.75 gives -3, and strings are read by Lua's number rules,
  // so ' 0x10 ' gives 16.
  std::optional<int32_t> integer;
  // unit is true for nil, pointer for userdata, and cfunction for functions written in C, such as
  // print but not a Lua function.
  bool unit, pointer, cfunction;
};

TEST_F(LuaBinding, PeekValueByTypeOfSlot) {
  using T = LuaValueType;
  const auto none = std::nullopt;
  const PeekCase cases[] = {
      {"12", T::TNUMBER, "12", 12, false, false, false},
      {"3.75", T::TNUMBER, "3.75", 3, false, false, false},
      {"-3.75", T::TNUMBER, "-3.75", -3, false, false, false},
      {"2147483647", T::TNUMBER, "2147483647", std::numeric_limits<int32_t>::max(), false, false, false},
      {"-2147483648", T::TNUMBER, "-2147483648", std::numeric_limits<int32_t>::min(), false, false, false},
      // Out of the 32-bit range: absent, never wrapped (2^32 + 1 is not 1).
      {"2147483648", T::TNUMBER, "2147483648", none, false, false, false},
      {"-2147483649", T::TNUMBER, "-2147483649", none, false, false, false},
      {"4294967297", T::TNUMBER, "4294967297", none, false, false, false},
      {"1/0", T::TNUMBER, "inf", none, false, false, false},
      {"'42'", T::TSTRING, "42", 42, false, false, false},
      {"' 0x10 '", T::TSTRING, " 0x10 ", 16, false, false, false},
      {"'4294967297'", T::TSTRING, "4294967297", none, false, false, false},
      {"'abc'", T::TSTRING, "abc", none, false, false, false},
      {"''", T::TSTRING, "", none, false, false, false},
      {"'a\\0b'", T::TSTRING, Text("a\0b", 3), none, false, false, false},
      {"nil", T::TNIL, none, none, true, false, false},
      {"false", T::TBOOLEAN, none, none, false, false, false},
      {"{}", T::TTABLE, none, none, false, false, false},
      {"print", T::TFUNCTION, none, none, false, false, true},
      {"function() end", T::TFUNCTION, none, none, false, false, false},
      {"newproxy()", T::TUSERDATA, none, none, false, true, false},
      {"io.stdout", T::TUSERDATA, none, none, false, true, false},
      {"coroutine.create(function() end)", T::TTHREAD, none, none, false, false, false},
  };
  for (const PeekCase& c : cases) {
    SCOPED_TRACE(c.expr);
    push(c.expr);
    // Taken after the push, so the later comparison shows that no peek pushed or popped anything.
    int top = getTop(L);
    EXPECT_EQ(valueTypeAt(L, -1), c.type);
    // The integer test first: the text test converts a number in its slot.
    EXPECT_EQ(StackValue<int32_t>::peekValue(L, -1), c.integer);
    EXPECT_EQ(StackValue<Unit>::peekValue(L, -1).has_value(), c.unit);
    EXPECT_EQ(StackValue<void*>::peekValue(L, -1).has_value(), c.pointer);
    EXPECT_EQ(StackValue<lua_CFunction>::peekValue(L, -1).has_value(), c.cfunction);
    // The in-place conversion matters to callers that walk a table: a numeric key read as text is
    // changed, and lua_next then no longer finds its place.
    EXPECT_EQ(StackValue<Text>::peekValue(L, -1), c.text);
    EXPECT_EQ(getTop(L), top);
    if (c.text) {
      EXPECT_EQ(valueTypeAt(L, -1), T::TSTRING);  // converted in place
    }
    pop(L, 1);
  }
}

TEST_F(LuaBinding, PeekValueOfNanAndAboveTheTop) {
  // NaN compares false with everything, so a range check that looks for "too small or too large"
  // would let it through; the result must be absent.
  push("0/0");
  EXPECT_EQ(StackValue<int32_t>::peekValue(L, -1), std::nullopt);
  pop(L, 1);
  // Above the top the type is TNONE, which is not nil.
  int above = getTop(L) + 1;
  EXPECT_EQ(valueTypeAt(L, above), LuaValueType::TNONE);
  EXPECT_FALSE(isNil(L, above));
  EXPECT_FALSE(StackValue<Unit>::peekValue(L, above));
  EXPECT_FALSE(StackValue<Text>::peekValue(L, above));
  EXPECT_FALSE(StackValue<int32_t>::peekValue(L, above));
  EXPECT_FALSE(StackValue<void*>::peekValue(L, above));
}

// The pushed values are not popped, so the final count of 5 shows that each of the five pushes
// added exactly one slot.
TEST_F(LuaBinding, PushValueRoundTrips) {
  // The explicit length keeps the bytes after the embedded zero, which the plain constructor would
  // cut off.
  Text bytes("x\0y\xff", 4);
  StackValue<Text>::pushValue(L, bytes);
  EXPECT_EQ(lua_objlen(L, -1), 4u);
  EXPECT_EQ(StackValue<Text>::peekValue(L, -1), bytes);
  StackValue<int32_t>::pushValue(L, -7);
  EXPECT_EQ(valueTypeAt(L, -1), LuaValueType::TNUMBER);
  EXPECT_EQ(StackValue<int32_t>::peekValue(L, -1), -7);
  StackValue<Unit>::pushValue(L, Unit{});
  EXPECT_TRUE(isNil(L, -1));
  int marker = 0;
  StackValue<void*>::pushValue(L, &marker);
  EXPECT_EQ(valueTypeAt(L, -1), LuaValueType::TLIGHTUSERDATA);
  EXPECT_EQ(StackValue<void*>::peekValue(L, -1), static_cast<void*>(&marker));
  // The function serves just as an address to compare and is never called here.
  StackValue<lua_CFunction>::pushValue(L, hostmethod__gc);
  EXPECT_EQ(StackValue<lua_CFunction>::peekValue(L, -1), static_cast<lua_CFunction>(hostmethod__gc));
  EXPECT_EQ(getTop(L), 5);
}

// ---- State operations -------------------------------------------------------------

TEST_F(LuaBinding, LoadAndProtectedCallStatus) {
  // Lua's LUA_ERRSYNTAX is 3, and the runtime error further down is LUA_ERRRUN, 2.
  EXPECT_EQ(loadString(L, "x = = 1"), 3);
  EXPECT_EQ(toText(L, -1), "[string \"x = = 1\"]:1: unexpected symbol near '='");
  pop(L, 1);
  // This chunk leaves the message handler in slot 1; the last argument of the later protectedCall
  // is that slot's index.
  ASSERT_EQ(loadString(L, "return function(e) return 'handled: ' .. e end"), 0);
  ASSERT_EQ(protectedCall(L, 0, 1, 0), 0);
  // Level 0 keeps Lua from putting a position in front of the message.
  ASSERT_EQ(loadString(L, "error('boom', 0)"), 0);
  EXPECT_EQ(protectedCall(L, 0, LUA_MULTRET, 1), 2);
  EXPECT_EQ(toText(L, -1), "handled: boom");
  // The handler and the handled message remain; the failed chunk is gone.
  EXPECT_EQ(getTop(L), 2);
}

TEST_F(LuaBinding, StackAndTableOperations) {
  push("1");
  pop(L, 0);
  EXPECT_EQ(getTop(L), 1);
  newTable(L);
  // A nil key starts a traversal, and an empty table ends it at once.
  pushNil(L);
  EXPECT_FALSE(nextEntry(L, -2));  // pops the key, pushes nothing
  EXPECT_EQ(getTop(L), 2);
  EXPECT_TRUE(isTable(L, -1));
  pushText(L, "k");
  pushText(L, "v");
  // The table lies at -3, under the key and the value, and both of these are popped.
  setTable(L, -3);
  pushText(L, "k");
  // The value replaces the key on top, so the table is at -2 before and after.
  getTable(L, -2);
  EXPECT_EQ(toText(L, -1), "v");
  // Removes the value, the table and the initial 1.
  pop(L, 3);
  EXPECT_EQ(getTop(L), 0);
  getGlobal(L, "never_set");
  EXPECT_TRUE(isNil(L, -1));
  pushInteger(L, 5);
  setGlobal(L, "five");
  EXPECT_EQ(eval("five + 1"), "6");
}

TEST_F(LuaBinding, TextAndBytesReads) {
  push("'ab\\0cd'");
  // toText stops at the first zero byte, while toBytes takes the length from Lua and keeps all
  // five bytes.
  EXPECT_EQ(toText(L, -1), "ab");
  EXPECT_EQ(toBytes(L, -1), Text("ab\0cd", 5));
  push("{}");
  EXPECT_EQ(toBytes(L, -1), "");
  EXPECT_EQ(toText(L, -1), "");
  EXPECT_TRUE(toBoolean(L, -1));
  // A slot above the top reads as false, whereas the empty table counts as true.
  EXPECT_FALSE(toBoolean(L, getTop(L) + 1));
  push("'2.5'");
  EXPECT_EQ(toNumber(L, -1), 2.5);
  EXPECT_EQ(toInteger(L, -1), 2);
  EXPECT_EQ(typeName(L, LuaValueType::TNONE), "no value");
  EXPECT_EQ(typeName(L, LuaValueType::TTABLE), "table");
}

// Lua calls its panic function for an error that no pcall catches and ends the process if that
// function returns. Here the panic throws, so control arrives in the catch block.
TEST_F(LuaBinding, ErrorOutsideProtectedCallThrowsInsteadOfEndingTheProcess) {
  try {
    lua_pushliteral(L, "no pcall here");
    lua_error(L);
    FAIL() << "lua_error returned";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Lua error outside a protected call: no pcall here");
  }
}

// ---- Host functions ---------------------------------------------------------------

TEST_F(LuaBinding, ArgumentErrorsUseLuaWording) {
  // Counts entries into the bodies. It must stay 0, since arguments are checked before a body
  // runs.
  int calls = 0;
  registerHostFunction(L, "text1", [&](const Text& s) { ++calls; return s; });
  registerHostFunction(L, "num1", [&](int32_t n) { ++calls; return n; });
  registerHostFunction(L, "textnum", [&](Text s, int32_t n) { ++calls; return s + std::to_string(n); });
  // 4294967297 is a number but exceeds 32 bits, which gives the odd "number expected, got number".
  // With two bad arguments, as in textnum({}, 'x'), the first is the one reported.
  const std::pair<const char*, const char*> cases[] = {
      {"text1()", "bad argument #1 to '?' (string expected, got no value)"},
      {"text1(true)", "bad argument #1 to '?' (string expected, got boolean)"},
      {"num1({})", "bad argument #1 to '?' (number expected, got table)"},
      {"num1(nil)", "bad argument #1 to '?' (number expected, got nil)"},
      {"num1('x1')", "bad argument #1 to '?' (number expected, got string)"},
      {"num1(4294967297)", "bad argument #1 to '?' (number expected, got number)"},
      {"textnum('a')", "bad argument #2 to '?' (number expected, got no value)"},
      {"textnum({}, 'x')", "bad argument #1 to '?' (string expected, got table)"},
  };
  for (auto [call, message] : cases) EXPECT_EQ(callError(call), message) << call;
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(getTop(L), 0);
}

// Arguments convert as in Lua, so 12 arrives as "12" and '42' as 42, and surplus arguments are
// ignored. A body that returns Unit or void still yields one result, nil, hence "1nil".
TEST_F(LuaBinding, TypedFunctionsReadArgumentsAndPushOneResult) {
  registerHostFunction(L, "text1", [](const Text& s) { return "<" + s + ">"; });
  registerHostFunction(L, "textnum", [](Text s, int32_t n) { return s + std::to_string(n); });
  int unitCalls = 0;
  registerHostFunction(L, "unit", [&]() -> Unit { ++unitCalls; return {}; });
  registerHostFunction(L, "nothing", [&]() { ++unitCalls; });
  EXPECT_EQ(eval("text1(12)"), "<12>");
  EXPECT_EQ(eval("text1('a\\0b', 'extra', {})"), Text("<a\0b>", 5));
  EXPECT_EQ(eval("textnum(7, '42')"), "742");
  EXPECT_EQ(eval("select('#', unit()) .. tostring(unit())"), "1nil");
  EXPECT_EQ(eval("select('#', nothing()) .. tostring(nothing())"), "1nil");
  // Each of the two expressions calls its function twice.
  EXPECT_EQ(unitCalls, 4);
}

// Lua receives a message in each case: the display text for the two project exceptions and what()
// for a standard one.
TEST_F(LuaBinding, HostFailuresBecomeLuaErrorsWithTheirDisplayText) {
  registerHostFunction(L, "internal", []() -> Text { throw InternalError("boom"); });
  registerHostFunction(L, "user", []() -> Text { throw UserError("bad input"); });
  registerHostFunction(L, "plain", []() -> Text { throw std::runtime_error("plain failure"); });
  EXPECT_EQ(callError("internal()"), displayText(InternalError("boom")));
  EXPECT_EQ(callError("user()"), "user error (bad input)");
  EXPECT_EQ(callError("plain()"), "plain failure");
  // The state stays usable.
  EXPECT_EQ(eval("1 + 1"), "2");
  EXPECT_EQ(getTop(L), 0);
}

TEST_F(LuaBinding, LuaErrorsInsideABodyUnwindItsFrames) {
  // Counts destructor runs, to show whether an error raised by Lua still destroys the objects of
  // the body it leaves.
  struct Counted {
    int* count;
    ~Counted() { ++*count; }
  };
  int destroyed = 0;
  pushHostFunction(L, [&](LuaState S) -> int {
    Counted c{&destroyed};
    return luaL_error(S, "raised from the body");
  });
  setGlobal(L, "raising");
  pushHostFunction(L, [](LuaState S) -> int {
    newTable(S);  // a non-string error value passes unchanged
    // A return of -1 tells the shim to raise the value on top of the stack as the error.
    return -1;
  });
  setGlobal(L, "failing");
  // Lua names a chunk after its source text and shortens it, so a change to the wording of the
  // chunk in callError() also changes this expected string.
  EXPECT_EQ(callError("raising()"), "[string \"local ok, e = pcall(function() return raisi...\"]:1: raised from the body");
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(eval("select(2, pcall(failing)) ~= nil and type(select(2, pcall(failing)))"), "table");
}

TEST_F(LuaBinding, RawBodiesSeeTheirArgumentsFromIndexOne) {
  // The called userdata is not among the arguments: echo('a', 'b', 3) sees n = 3, inserts it in
  // front and returns four values.
  pushHostFunction(L, [](LuaState S) -> int {
    int n = getTop(S);
    pushInteger(S, n);
    lua_insert(S, 1);
    return n + 1;
  });
  setGlobal(L, "echo");
  EXPECT_EQ(eval("table.concat({echo('a', 'b', 3)}, ',')"), "3,a,b,3");
  EXPECT_EQ(eval("select('#', echo())"), "1");
  // Claims five results with none pushed. The shim must turn this into an error, as Lua would
  // otherwise read slots that were never filled.
  pushHostFunction(L, [](LuaState) { return 5; });
  setGlobal(L, "overcounts");
  EXPECT_EQ(callError("overcounts()"), "host function returned more results than it pushed");
}

TEST_F(LuaBinding, MetatableIsSharedAndReferencesAreReleasedOnClose) {
  auto token = std::make_shared<int>(0);
  HostBody body = [token](LuaState) { return 0; };
  pushHostFunction(L, body);
  setGlobal(L, "a");
  pushHostFunction(L, body);
  setGlobal(L, "b");
  registerHostFunction(L, "c", [token]() { return *token; });
  EXPECT_EQ(eval("tostring(getmetatable(a) == getmetatable(b) and getmetatable(b) == getmetatable(c)"
                 " and getmetatable(a) == debug.getregistry().HostImportedFunction)"),
            "true");
  EXPECT_EQ(eval("type(getmetatable(a).__gc) .. type(getmetatable(a).__call)"), "functionfunction");
  // The token here and the closure in body hold two references; the registered functions add the
  // rest.
  EXPECT_GT(token.use_count(), 3);
  // Drops the test's own copy, so that after the close just the token itself may remain.
  body = nullptr;
  // Closing the state runs the __gc of every remaining userdata, which releases the bodies.
  owned.close();
  EXPECT_EQ(token.use_count(), 1);
}

// The function that maker() returns is called at once and stored nowhere, so just the running call
// can keep its body alive. The sentinel it captures reports when the body is destroyed.
TEST_F(LuaBinding, BodyStaysAliveWhileItsTemporaryIsCollected) {
  struct Sentinel {
    explicit Sentinel(bool* d) : destroyed(d) {}
    ~Sentinel() { *destroyed = true; }
    bool* destroyed;
  };
  bool destroyed = false;
  bool aliveAfterCollect = false;
  pushHostFunction(L, [&](LuaState S) -> int {
    auto sentinel = std::make_shared<Sentinel>(&destroyed);
    pushHostFunction(S, [sentinel, &destroyed, &aliveAfterCollect](LuaState T) -> int {
      // Nothing refers to this function's userdata any more: it is collected now.
      lua_gc(T, LUA_GCCOLLECT, 0);
      // Lua may need two passes for a userdata with __gc: one to finalize it and one to free its
      // memory.
      lua_gc(T, LUA_GCCOLLECT, 0);
      aliveAfterCollect = !destroyed;
      pushText(T, "still here");
      return 1;
    });
    return 1;
  });
  setGlobal(L, "maker");
  EXPECT_EQ(eval("maker()()"), "still here");
  EXPECT_TRUE(aliveAfterCollect);
  // Once the call is over no reference may remain, so by the end of this collection the sentinel
  // must be gone.
  lua_gc(L, LUA_GCCOLLECT, 0);
  EXPECT_TRUE(destroyed);
}

TEST_F(LuaBinding, MisusedMetamethodsRaiseLuaErrors) {
  auto token = std::make_shared<int>(0);
  registerHostFunction(L, "f", [token]() { return 1; });
  // The first six cases pass a foreign userdata, nothing or a table. The last two carry the right
  // metatable, so the shim cannot rely on the metatable alone to recognize its own blocks.
  const std::pair<const char*, const char*> cases[] = {
      {"getmetatable(f).__call(io.stdout)", "not a host function"},
      {"getmetatable(f).__call()", "not a host function"},
      {"getmetatable(f).__call({})", "not a host function"},
      {"getmetatable(f).__gc(io.stdout)", "not a live host function"},
      {"getmetatable(f).__gc({})", "not a live host function"},
      {"getmetatable(f).__gc()", "not a live host function"},
      // Right metatable, wrong block: Lua's own userdata of other sizes.
      {"(function() local p = newproxy() debug.setmetatable(p, getmetatable(f)) return p() end)()",
       "not a host function"},
      {"(function() local h = io.open('/dev/null') debug.setmetatable(h, getmetatable(f)) return h() end)()",
       "not a host function"},
  };
  // A forged userdata that the collector finalizes with our "__gc" is left alone.
  EXPECT_FALSE(run("local p = newproxy() debug.setmetatable(p, getmetatable(f)) getmetatable(f).__gc(p) "
                   "p = nil collectgarbage() collectgarbage()"));
  for (auto [call, message] : cases) EXPECT_EQ(callError(call), message) << call;
  EXPECT_EQ(eval("f()"), "1");
  // Released once: the second release and later calls fail, nothing is freed twice.
  EXPECT_FALSE(run("local mt = getmetatable(f) g = f mt.__gc(f)"));
  // The body is released by the explicit __gc, although f and g still refer to the userdata.
  EXPECT_EQ(token.use_count(), 1);
  // Releasing also takes the metatable off, so a later call fails with Lua's own message and never
  // reaches the shim.
  EXPECT_EQ(eval("tostring(getmetatable(g))"), "nil");
  // Since g has lost its metatable, the finalizer has to be fetched from the registry for the
  // second attempt.
  EXPECT_EQ(callError("debug.getregistry().HostImportedFunction.__gc(g)"), "not a live host function");
  EXPECT_NE(callError("g()").find("attempt to call global 'g' (a userdata value)"), Text::npos);
  EXPECT_FALSE(run("f = nil g = nil collectgarbage() collectgarbage()"));
  // Closing here runs the finalizers that are left inside the test, after the released userdata
  // was collected.
  owned.close();
}

}  // namespace
}  // namespace quorvane
