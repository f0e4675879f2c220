/*
 * Checks the conversion between JSON text and Lua values in both directions, and the strict JSON
 * reader and writer beneath it. Text goes through readJsonStrict and push_jsvalue to reach Lua,
 * and comes back through lua_to_jsvalue and writeJsonStrict. The fixture holds one Lua state per
 * test, so cases in a loop share its stack and globals and have to leave the stack balanced.
 * Failures are provoked by direct calls from C++, so they arrive as InternalError exceptions, not
 * as Lua errors.
 */
#include "lua/json_conversion.h"

#include <gtest/gtest.h>

#include "scripting/lua_operations.h"
#include "vyr/json_text.h"
#include "vyr/util_types.h"

namespace quorvane {
namespace {

// A Lua state with the standard libraries whose global `f` converts between
// JSON text and Lua values through the functions under test.
class LuaJson : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = newState();
    openLibraries(L());
  }
  LuaState L() const { return state_.get(); }

  // Runs `chunk`, which must leave one value, and writes that value as JSON.
  Text luaToJson(const Text& chunk) {
    // Prefixing "return" makes the chunk an expression, so a case that needs statements has to
    // wrap them in a function and call it.
    EXPECT_EQ(loadString(L(), "return " + chunk), 0) << toText(L(), -1);
    EXPECT_EQ(protectedCall(L(), 0, 1, 0), 0) << toText(L(), -1);
    int top = getTop(L());
    Text out = writeJsonStrict(lua_to_jsvalue(L()));
    // The conversion must consume its input: exactly one value leaves the stack.
    EXPECT_EQ(getTop(L()), top - 1);
    return out;
  }

  // Pushes the JSON text's value, stores it as the global `v` and runs
  // `check`, which must return true.
  void checkInLua(const Text& json, const Text& check) {
    push_jsvalue(L(), readJsonStrict(json));
    setGlobal(L(), "v");
    ASSERT_EQ(loadString(L(), "return " + check), 0) << toText(L(), -1);
    ASSERT_EQ(protectedCall(L(), 0, 1, 0), 0) << toText(L(), -1);
    EXPECT_TRUE(toBoolean(L(), -1)) << json << " :: " << check;
    pop(L(), 1);
  }

  OwnedLuaState state_;
};

// A null leaves a hole and does not shift later elements, so 3 stays at index 3; as an object
// member it is simply absent. The key "1" stays a string, and of duplicate keys the last wins.
// Numbers beyond the double range become infinities, tiny ones zero with the sign kept: 1 / v[4]
// is -inf only for a negative zero.
TEST_F(LuaJson, JsonBecomesLuaValues) {
  struct Case {
    const char* json;
    const char* check;
  } cases[] = {
      {"[1,null,3]", "v[1] == 1 and v[2] == nil and v[3] == 3"},
      {R"({"1":"a","x":null})", "v['1'] == 'a' and v[1] == nil and next(v, next(v)) == nil"},
      {R"({"k":1,"k":2})", "v.k == 2"},
      {R"([true,false,"s",-2.5,1e2])", "v[1] == true and v[2] == false and v[3] == 's' and v[4] == -2.5 and v[5] == 100"},
      {R"(["a\u0000b"])", "v[1] == 'a\\0b' and #v[1] == 3"},
      {R"(["\u00e9\ud83d\ude00"])", "v[1] == '\\195\\169\\240\\159\\152\\128'"},
      {"[[[]]]", "type(v[1][1]) == 'table'"},
      {"[1e400,-1E+999,1e-400,-1e-400,0.0001e312]",
       "v[1] == math.huge and v[2] == -math.huge and v[3] == 0 and 1 / v[4] == -math.huge and v[5] == 1e308"},
  };
  for (const Case& c : cases) checkInLua(c.json, c.check);
}

// A table with a value at index 1 becomes an array that ends at the first nil, so {1, nil, 3}
// gives [1]. Without index 1 it becomes an object whose number keys are written as text. A bare
// string or nil is wrapped in an array, and the byte 233 passes through although it is not valid
// UTF-8.
TEST_F(LuaJson, LuaValuesBecomeJson) {
  struct Case {
    const char* lua;
    const char* json;
  } cases[] = {
      {"{1, nil, 3}", "[1]"},
      {"{}", "[]"},
      {"'str'", R"(["str"])"},
      {"nil", "[null]"},
      {"{[2] = 'b'}", R"({"2":"b"})"},
      {"{[2.5] = 1}", R"({"2.5":1})"},
      {"{3.0, -0.0, 0.1, 1e20, -7}", "[3,0,0.1,100000000000000000000,-7]"},
      {"{'a\\0b', 'q\"\\\\\\n\\1'}", R"(["a\u0000b","q\"\\\n\u0001"])"},
      {"{'\\233'}", "[\"\xe9\"]"},
      {"{a = {b = {true, false}}}", R"({"a":{"b":[true,false]}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(luaToJson(c.lua), c.json) << c.lua;
}

TEST_F(LuaJson, NumberKeyTextDoesNotDisturbTheTraversal) {
  // Three number keys: taking their text must leave the keys numbers, or
  // next() fails with "invalid key to 'next'".
  Text json = luaToJson("{[2] = 'b', [3] = 'c', [4] = 'd'}");
  // Comparing the size and one member keeps the test free of the order in which the members were
  // written.
  Json back = readJsonStrict(json);
  EXPECT_EQ(back.size(), 3u);
  EXPECT_EQ(back["3"], "c");
}

TEST_F(LuaJson, UnconvertibleValuesFail) {
  struct Case {
    const char* lua;
    const char* message;
  } cases[] = {
      {"{print}", "Unhandled type for lua_to_jsvalue: TFUNCTION"},
      {"{a = {b = coroutine.create(function() end)}}", "Unhandled type for lua_to_jsvalue: TTHREAD"},
      {"(function() local t = {} t[1] = t return t end)()", "contains itself"},
      {"(function() local t = {} t.x = {y = t} return t end)()", "contains itself"},
      {"{[true] = 1}", "Unhandled key type"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(loadString(L(), Text("return ") + c.lua), 0);
    ASSERT_EQ(protectedCall(L(), 0, 1, 0), 0);
    try {
      lua_to_jsvalue(L());
      ADD_FAILURE() << c.lua;
    } catch (const InternalError& e) {
      EXPECT_NE(e.message().find(c.message), Text::npos) << e.message();
    }
    // A throw can leave the input and a half-walked table behind, so the stack is emptied before
    // the next case.
    lua_settop(L(), 0);
  }
}

TEST_F(LuaJson, DeepNestingFailsInsteadOfOverflowing) {
  // Brackets are balanced, so the text is well-formed and depth is the sole ground for rejecting
  // it.
  Text deep(kMaxJsonDepth + 5, '[');
  deep += Text(kMaxJsonDepth + 5, ']');
  EXPECT_THROW(readJsonStrict(deep), InternalError);
  // One empty table wrapped 300 times gives 301 levels, so this holds only while the depth limit
  // stays below that.
  ASSERT_EQ(loadString(L(), "local t = {} for i = 1, 300 do t = {t} end return t"), 0);
  ASSERT_EQ(protectedCall(L(), 0, 1, 0), 0);
  EXPECT_THROW(lua_to_jsvalue(L()), InternalError);
}

TEST(JsonTextReading, IsStrict) {
  struct Case {
    Text text;
    bool reads;
  } cases[] = {
      {"[1]", true},
      {"{}\n  \r\t", true},
      {" [1]", false},
      {"1", false},
      {"\"s\"", false},
      {"[1] x", false},
      {"[1,]", false},
      {"[01]", false},
      {"{\"a\" 1}", false},
      {"[\"unterminated]", false},
      {"[\"raw\ttab\"]", false},
      {"[\"\xff\xfe not utf-8\"]", true},
      {"", false},
  };
  for (const Case& c : cases) {
    bool reads = true;
    try {
      readJsonStrict(c.text);
    } catch (const InternalError&) {
      reads = false;
    }
    EXPECT_EQ(reads, c.reads) << c.text;
  }
  EXPECT_EQ(readJsonStrict("[\"\xff\"]")[0].get<std::string>(), "\xff");
}

TEST(JsonTextWriting, NumbersReadBackAsTheSameDouble) {
  // The comparison is exact. 4503599627370497 is 2^52 + 1, so a writer that drops its last digit
  // would give back another double.
  for (double d : {0.1, 1.0 / 3, -2.5e-300, 123456789.125, 4503599627370497.0, 1e300}) {
    Json back = readJsonStrict(writeJsonStrict(Json::array({d})));
    EXPECT_EQ(back[0].get<double>(), d);
  }
}

// Lists start at index 1 in Lua, and for the repeated key "k" the later value "2" replaces "1".
TEST_F(LuaJson, HostListBuilders) {
  push_text_array(L(), {"a", "b"});
  setGlobal(L(), "arr");
  push_text_pairs(L(), {{"k", "1"}, {"k", "2"}, {"z", "3"}});
  setGlobal(L(), "pairs_");
  ASSERT_EQ(loadString(L(), "return arr[1] == 'a' and arr[2] == 'b' and #arr == 2 and pairs_.k == '2' and "
                            "pairs_.z == '3'"),
            0);
  ASSERT_EQ(protectedCall(L(), 0, 1, 0), 0);
  EXPECT_TRUE(toBoolean(L(), -1));
}

}  // namespace
}  // namespace quorvane
