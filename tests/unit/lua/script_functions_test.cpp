/*
 * Runs small Lua snippets through run_lua_code at the different script levels and checks what they
 * return, which errors they raise and which page requests they make. A test first builds a ref
 * with pageRef, whose callbacks point back into the fixture. Then run writes the snippet to a
 * file, executes it and flattens the outcome to a list of texts, and errorOf cuts a failure down
 * to its bare message. Requests collect in the fixture's fetch list, while session state and data
 * files carry over from one run to the next within a test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "lua/data_file_functions.h"
#include "lua/instance_cache.h"
#include "lua/page_requests.h"
#include "lua/script_functions.h"
#include "lua_test_support.h"
#include "state/state_sets.h"

namespace quorvane {
namespace {

using testing_support::ScriptDir;

// Every page request a script makes, as the page processor saw it.
struct Fetch {
  // The address as it reaches the page processor, after the script's own address and parameters
  // were combined: a GET with a parameter table arrives with its query already encoded.
  Text uri;
  // Empty optional for a GET. A POST holds a list here even when it has no fields, so the two stay
  // distinguishable.
  OptFormFields fields;
};

class ScriptFunctions : public ScriptDir {
 protected:
  // A ref whose page processor records each fetch and answers with a page
  // whose body names the URI, or with `failure` when it is set.
  RefType pageRef(bool stateAvailable = true) {
    // The callbacks set below capture the fixture by pointer, so the ref must not be used once the
    // test has ended.
    RefType r = ref(stateAvailable);
    r.processingRefStuff.processPage = [this](const RefType&, const Uri& uri, const OptFormFields& fields) {
      {
        // The lock covers just the push, so the processor may be called from another thread. The
        // tests read the list without the lock, after run has returned.
        std::lock_guard lock(mutex_);
        fetches_.push_back({uri.text(), fields});
      }
      // The body repeats the requested URI while the final URI is fixed, so a test can tell the
      // address asked for from the address the page ended at.
      PageResult result{false, "page of " + uri.text(), mkUri("/final.php"), nullptr};
      // The request is recorded before this point, so a failing fetch still counts as made. The
      // failure replaces the whole result, with the exception in its last field.
      if (failure_) {
        result = PageResult{true, "{ Quorvane page processing. }", mkUri("/error"), failure_};
      }
      return Waiter<PageResult>::ready(result);
    };
    r.processingRefStuff.getCachedStatus = [this](const RefType&, const Text& label) -> StatusWaiterAction {
      // The status is looked up when the returned action runs, not when the ref is built, so a
      // test may set lastStatus after calling pageRef. With no status stored, the text is empty.
      return [this, label] { return Waiter<StatusPair>::ready({session_->lastStatus.get().value_or(""), label}); };
    };
    return r;
  }

  // Runs `body` as the entry function of a `level` script; its results, or
  // the failure's message.
  std::vector<Text> run(const Text& level, const Text& body, const RefType& r) {
    writeFile("scripts/t.lua", "return function(p) " + body + " end");
    // Each run reuses the same script path, so a cached instance could answer with the previous
    // body. This also means Lua globals don't survive between runs; what does carry over lives in
    // the session, the ref or files.
    clearLuaInstances(*session_);
    auto result = run_lua_code(level, "scripts/t.lua", r, {}, "");
    std::vector<Text> out;
    if (auto* failure = std::get_if<ScriptFailure>(&result)) {
      out.push_back("FAILURE: " + failure->message);
      return out;
    }
    // A nil result keeps its place as a marker text, so the count and positions of the results
    // still match what the script returned.
    for (const auto& v : std::get<LuaResults>(result)) out.push_back(v.value_or("<nil>"));
    return out;
  }

  // The error text of a failed call, without the script's location prefix.
  static Text errorOf(const std::vector<Text>& results) {
    // A call that succeeded, or returned nothing, gives this fixed text, which then fails the
    // comparison in the test with a readable message.
    if (results.empty() || results[0].rfind("FAILURE: ", 0) != 0) return "no failure";
    Text m = results[0];
    // The location prefix ends with a colon and a line break; cutting after them also drops the
    // FAILURE marker that run put in front.
    return m.substr(m.find(":\n") + 2);
  }

  std::mutex mutex_;
  std::vector<Fetch> fetches_;
  // Null at the start of each test, since the fixture is built anew; once set, each later fetch
  // through pageRef fails with it.
  std::exception_ptr failure_;
};

TEST_F(ScriptFunctions, EachRunLevelHasExactlyItsFunctions) {
  // Functions that depend on the level. Those a case doesn't list as present must be nil there, so
  // a name belongs in this list as soon as one level has it.
  const std::vector<Text> own = {"set_state", "get_state", "submit_page", "async_submit_page",
                                 "get_api_itemid_info", "reset_fight_state", "get_character_name",
                                 "get_player_id", "set_chat_state", "get_chat_state"};
  const std::vector<Text> common = {
      "make_href", "get_semirare_encounters", "get_inventory_counts", "get_status_info", "json_to_table",
      "table_to_json", "get_item_data_by_id", "get_item_data_by_name", "get_fallback_choicespoilers",
      "get_pulverize_groups", "get_faxbot_monsterlist", "get_current_quorvane_version",
      "get_latest_quorvane_version", "quorvane_log_time_interval", "can_read_state", "block_lua_scripting",
      "parse_table_string", "get_recipes", "get_raw_charpane_text", "quorvane_debug_print"};
  struct Case {
    Text level;
    std::vector<Text> present;
  } cases[] = {
      {"automate", {"set_state", "get_state", "submit_page", "async_submit_page", "get_api_itemid_info"}},
      {"intercept", {"set_state", "get_state", "submit_page", "async_submit_page", "get_api_itemid_info"}},
      {"printer", {"get_state", "reset_fight_state", "get_api_itemid_info"}},
      {"process", {"set_state", "get_state", "reset_fight_state", "get_api_itemid_info"}},
      {"whenever", {"get_character_name", "get_player_id", "set_chat_state", "get_chat_state"}},
  };
  // Both lists become one Lua table constructor; the comma left after the last name is legal
  // there.
  Text list;
  for (const Text& name : own) list += "'" + name + "',";
  for (const Text& name : common) list += "'" + name + "',";
  for (const Case& c : cases) {
    // The script walks the names in list order and joins those that exist, so the expected text
    // must follow the order of the lists, not of the case. For printer it starts "get_state
    // get_api_itemid_info reset_fight_state make_href ", although the case names reset_fight_state
    // second.
    auto results = run(c.level,
                       "local out = '' for _, n in ipairs({" + list + "}) do "
                       "if _G[n] ~= nil then out = out .. n .. ' ' end end return out",
                       pageRef());
    Text expected;
    for (const Text& name : own)
      if (std::find(c.present.begin(), c.present.end(), name) != c.present.end()) expected += name + " ";
    for (const Text& name : common) expected += name + " ";
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], expected) << c.level;
  }
}

TEST_F(ScriptFunctions, PageRequestAddressesAndMessages) {
  struct Case {
    Text call;
    Text result;  // the first result, or the error text
    std::optional<Text> fetched;
    // Left out for GET, whose parameters travel in the URI: 'a b&c' becomes a+b%26c, and an empty
    // table still adds the question mark. For POST the URI stays bare and the pairs arrive here
    // unencoded.
    OptFormFields fields = std::nullopt;
  } cases[] = {
      {"make_href('/p.php')", "/p.php", std::nullopt},
      {"make_href('/p.php', {})", "/p.php?", std::nullopt},
      {"make_href('/p.php', nil)", "/p.php", std::nullopt},
      {"make_href('/p.php', {{key='a', value='x=y#z'}})", "/p.php?a=x%3Dy%23z", std::nullopt},
      {"make_href('http://h.example/x.php')", "http://h.example/x.php", std::nullopt},
      {"make_href('/p.php?q=1')", "user error (make_href error: unknown url /p.php?q=1)", std::nullopt},
      {"make_href('p.php')", "user error (make_href error: unknown url p.php)", std::nullopt},
      {"make_href('/a b')", "user error (make_href error: unknown url \"/a b\")", std::nullopt},
      {"make_href('/p.php', 3)", "user error (make_href parameter 2 is not a table)", std::nullopt},
      {"make_href()", "user error (Not enough parameters to make_href)", std::nullopt},
      {"submit_page('GET', '/p.php')", "page of /p.php", "/p.php"},
      {"submit_page('GET', '/p.php', nil)", "page of /p.php", "/p.php"},
      {"submit_page('GET', '/p.php', {})", "page of /p.php?", "/p.php?"},
      {"submit_page('GET', '/p.php', {{key='n[]', value='a b&c'}})", "page of /p.php?n%5B%5D=a+b%26c",
       "/p.php?n%5B%5D=a+b%26c"},
      {"submit_page('GET', 'http://other.example/x.php')", "page of /x.php", "/x.php"},
      {"submit_page('POST', '/p.php', {})", "page of /p.php", "/p.php", FormFields{}},
      {"submit_page('POST', '/p.php', {{key='a', value='1'}})", "page of /p.php", "/p.php",
       FormFields{{"a", "1"}}},
      {"submit_page('POST', '/p.php')", "user error (submit_page error: parameters Nothing not recognized.)",
       std::nullopt},
      {"submit_page('get', '/p.php')",
       "user error (submit_page error: unknown method \"get\", should be GET or POST)", std::nullopt},
      {"submit_page(7, '/p.php')", "user error (submit_page error: unknown method \"7\", should be GET or POST)",
       std::nullopt},
      {"submit_page({}, '/p.php')", "user error (Wrong parameters to submit_page)", std::nullopt},
      {"submit_page('GET')", "user error (Not enough parameters to submit_page)", std::nullopt},
      {"submit_page('GET', '/p.php', 3)", "user error (submit_page parameter 3 is not a table)", std::nullopt},
      {"submit_page('GET', '/p.php?x=1')", "user error (submit_page error: unknown url /p.php?x=1)", std::nullopt},
  };
  for (const Case& c : cases) {
    // The fetch list grows through the whole test, so it is emptied for the count below to concern
    // this case alone.
    fetches_.clear();
    auto results = run("intercept", "return " + c.call, pageRef());
    Text got = results[0].rfind("FAILURE: ", 0) == 0 ? errorOf(results) : results[0];
    EXPECT_EQ(got, c.result) << c.call;
    if (c.fetched) {
      // A fatal check, because the next lines index the first fetch; a failure here ends the
      // remaining cases too.
      ASSERT_EQ(fetches_.size(), 1u) << c.call;
      EXPECT_EQ(fetches_[0].uri, *c.fetched) << c.call;
      EXPECT_EQ(fetches_[0].fields, c.fields) << c.call;
      // The second result is where the page ended up, as told by the processor, not the address
      // requested.
      EXPECT_EQ(results.at(1), "/final.php");
    } else {
      EXPECT_TRUE(fetches_.empty()) << c.call;
    }
  }
}

TEST_F(ScriptFunctions, AsyncCallbackWaitsOnceAndGivesTheSameResultTwice) {
  // The returned function is called twice within one script, and the single recorded fetch shows
  // that the second call reuses the first answer instead of requesting the page again.
  auto results = run("automate",
                     "local f = async_submit_page('GET', '/a.php') local b1, u1 = f() local b2, u2 = f() "
                     "return b1, u1, tostring(b1 == b2 and u1 == u2)",
                     pageRef());
  EXPECT_EQ(results, (std::vector<Text>{"page of /a.php", "/final.php", "true"}));
  EXPECT_EQ(fetches_.size(), 1u);
}

TEST_F(ScriptFunctions, FailedFetchFailsTheScriptsCall) {
  failure_ = std::make_exception_ptr(NotLoggedInException());
  EXPECT_EQ(errorOf(run("intercept", "return submit_page('GET', '/p.php')", pageRef())), "Not logged in");
  // The returned function is called as well, so the failure is seen whether it is raised on
  // starting the request or on waiting for it.
  EXPECT_EQ(errorOf(run("intercept", "return async_submit_page('GET', '/p.php')()", pageRef())), "Not logged in");
}

TEST_F(ScriptFunctions, BlockStopsScriptedDownloadsButNotMakeHref) {
  RefType r = pageRef();
  // The block is set by a script of one level and felt by scripts of another. It outlives the
  // clearing of Lua instances in run, and the same ref is kept so that later calls see the same
  // flag.
  run("whenever", "block_lua_scripting()", r);
  EXPECT_EQ(errorOf(run("intercept", "return submit_page('GET', '/p.php')", r)),
            "user error (Scripted file downloads blocked.)");
  // The nil argument would be an error of its own; getting the block message shows that the block
  // is checked before the arguments.
  EXPECT_EQ(errorOf(run("intercept", "return async_submit_page(nil)", r)),
            "user error (Scripted file downloads blocked.)");
  EXPECT_EQ(run("intercept", "return make_href('/p.php')", r)[0], "/p.php");
  EXPECT_TRUE(fetches_.empty());
  getScriptBlockedRef(r).store(false);
  EXPECT_EQ(run("intercept", "return submit_page('GET', '/p.php')", r)[0], "page of /p.php");
}

TEST_F(ScriptFunctions, StateFunctionsCheckAvailabilityAndSets) {
  struct Case {
    bool available;
    Text call;
    Text error;
  } cases[] = {
      {false, "get_state('character', 'x')", "user error (Error: Trying to get state \"x\" before state is available.)"},
      {false, "get_state('bogus', 'x')", "user error (Error: Trying to get state \"x\" before state is available.)"},
      {false, "set_state('day', 'y', '1')", "user error (Error: Trying to set state \"y\" before state is available.)"},
      {true, "get_state('Day', 'x')", "user error (cannot read stateset \"Day\")"},
      {true, "get_state('request', 'x')", "user error (cannot read stateset \"request\")"},
      {true, "set_state('character', 'x', '1')", "user error (cannot write to stateset \"character\")"},
  };
  // Availability is checked before the set's name: 'bogus' gets the message about unavailable
  // state, not one about an unreadable set. Names are case-sensitive, so 'Day' is refused, and
  // 'character' can be read but not written.
  for (const Case& c : cases) EXPECT_EQ(errorOf(run("process", "return " + c.call, pageRef(c.available))), c.error);
}

TEST_F(ScriptFunctions, FightValuesLiveInTheDaySet) {
  auto loaded = std::make_shared<LoadedState>();
  loaded->key = StateKey{"Hero", 1, 1, Text(32, 'a')};
  loaded->sets.character["keep"] = "k";
  session_->loadedState.set(loaded);
  // The database side is the state module's; here only the loaded maps count.
  session_->stateDbAction = [](const RefType&, DbAction) {};
  // The status callback from pageRef hands out this text when the state functions ask for the
  // status.
  session_->lastStatus.set(
      Text(R"({"status":{"name":"Hero","ascensions":0,"daysthisrun":1,"turnsplayed":5,"pwd":"p"},"inventory":{}})"));
  RefType r = pageRef();
  auto results = run("process",
                     "set_state('fight', 'hp', '10') local a = get_state('day', 'fight.hp') "
                     "set_state('day', 'fight.hp', '') local b = get_state('fight', 'hp') "
                     "return a, b, get_state('character', 'keep'), get_state('session', 'none')",
                     r);
  // The value written as hp in the fight set reads back as fight.hp from the day set, and emptying
  // it there empties it in the fight set. A name that was never set reads as an empty text, not
  // nil.
  EXPECT_EQ(results, (std::vector<Text>{"10", "", "k", ""}));
}

TEST_F(ScriptFunctions, ParseTableStringReadsBackToTheSameBytesInLua) {
  EXPECT_EQ(parse_table_string("[]"), "return {  }");
  EXPECT_EQ(parse_table_string("[(\"a\",\"b\")]"), "return { [1] = { key = \"a\", value = \"b\" } }");
  ::testing::internal::CaptureStdout();
  // One trailing space makes the text unreadable as a whole: the result is empty and the complaint
  // goes to the console, which is why output is captured around this call.
  EXPECT_EQ(parse_table_string("[] "), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "parse_table_string error: \"[] \"\n");

  // Hostile texts: each must come back from Lua as exactly its bytes.
  const std::vector<Text> values = {"q\"uote", "back\\slash", "new\nline", "\") os.execute(\"x", Text("nul\0z", 5),
                                    "\x01\x7f\xe9\xff", "\\SOH\\&", "]]", "[=["};
  std::vector<std::pair<Text, Text>> pairs;
  // Each text serves as both key and value, so the quoting of both places is tested.
  for (const Text& v : values) pairs.push_back({v, v});
  Text printed = showValue(pairs);
  // The text goes through a file read in binary mode, so its bytes don't depend on how the script
  // source itself is quoted.
  writeFile("printed.txt", printed);
  auto results = run("whenever",
                     "local f = io.open('printed.txt', 'rb') local s = f:read('*a') f:close() "
                     "local t = loadstring(parse_table_string(s))() local out = {} "
                     "for i, r in ipairs(t) do out[#out + 1] = r.key out[#out + 1] = r.value end "
                     "return unpack(out)",
                     pageRef());
  // The script returns key and value for each record in order, so nine texts give eighteen
  // results.
  std::vector<Text> expected;
  for (const Text& v : values) {
    expected.push_back(v);
    expected.push_back(v);
  }
  EXPECT_EQ(results, expected);
}

TEST_F(ScriptFunctions, DataFilesAreReadLoudlyAndItemsOncePerSession) {
  std::filesystem::create_directories("cache/data");
  writeFile("cache/data/items",
            showValue(std::vector<ItemRecord>{{{"id", "1"}, {"name", "spoon"}}, {{"id", "2"}, {"name", "fork"}}}) +
                "\n");
  RefType r = pageRef();
  EXPECT_EQ(run("process", "return get_item_data_by_id('2').name, get_item_data_by_name('spoon').id", r),
            (std::vector<Text>{"fork", "1"}));
  // With the file gone, the next lookups can succeed only from what the session kept, as run has
  // already dropped the Lua instance. They also show that a number works as an id, and that a
  // table as id gives no result at all rather than nil.
  std::filesystem::remove("cache/data/items");
  EXPECT_EQ(run("process", "return get_item_data_by_id(1).name, select('#', get_item_data_by_id({}))", r),
            (std::vector<Text>{"spoon", "0"}));

  writeFile("cache/data/semirares", "[\"a\" broken");
  ::testing::internal::CaptureStdout();
  auto results = run("process", "return get_semirare_encounters()", r);
  Text out = ::testing::internal::GetCapturedStdout();
  // A damaged file is reported twice: the script gets a short error naming the file, and the
  // console gets the file's contents between marker lines.
  EXPECT_EQ(errorOf(results), "InternalError \"Failed to read data file: cache/data/semirares\"");
  EXPECT_NE(out.find("=== ERROR ===\nError reading data file: cache/data/semirares\n[\"a\" broken\n=== ERROR ===\n"),
            Text::npos);
}

TEST_F(ScriptFunctions, ChoiceSpoilersNeedBothFields) {
  std::filesystem::create_directories("cache/data");
  using Record = std::vector<std::pair<Text, Text>>;
  writeFile("cache/data/choice-spoilers",
            showValue(std::vector<Record>{{{"choice number", "12"}, {"spoilers", "[\"x\",\"y\"]"}}}));
  // The choice number is text in the file but a numeric key in the Lua table, and the spoilers
  // field is itself a printed list, so entry 12 holds "x" and "y" and its second element is "y".
  EXPECT_EQ(run("process", "local t = get_fallback_choicespoilers() return t[12][2]", pageRef())[0], "y");
  // The first record is good, yet the second one's non-numeric id fails the whole call. Unlike the
  // items, this file is read again within the same session, or the new contents would go unseen.
  writeFile("cache/data/choice-spoilers", showValue(std::vector<Record>{
                                              {{"choice number", "12"}, {"spoilers", "[\"x\"]"}},
                                              {{"choice number", "twelve"}, {"spoilers", "[]"}}}));
  EXPECT_NE(errorOf(run("process", "return get_fallback_choicespoilers()", pageRef())).find("Invalid choice spoiler, id: "),
            Text::npos);
}

TEST_F(ScriptFunctions, JsonFunctionsAndTimedIntervals) {
  RefType r = pageRef();
  // Of two arguments the last is converted, and a JSON array is indexed from 1 in Lua: element 2
  // of [1, 2] is 2.
  EXPECT_EQ(run("whenever", "return table_to_json({1}, {a = json_to_table('[1, 2]')[2]})", r)[0], "{\"a\":2}");
  EXPECT_EQ(errorOf(run("whenever", "return json_to_table({})", r)),
            "user error (Pattern match failure in do expression at Lua:481:33-44)");
  EXPECT_NE(errorOf(run("whenever", "return json_to_table(' [1]')", r)).find("Invalid JSON"), Text::npos);
  EXPECT_EQ(run("whenever", "return quorvane_log_time_interval('step', function() return 'a', 'b' end)", r),
            (std::vector<Text>{"a", "b"}));
  // Level 0 keeps Lua from adding a position to the message, so the text inside the parentheses is
  // exactly the one raised.
  EXPECT_EQ(errorOf(run("whenever", "return quorvane_log_time_interval('step', function() error('boom', 0) end)", r)),
            "user error (boom)");
  // The answer is the text "yes" or "no", not a boolean; in Lua both texts count as true, so
  // scripts have to compare it.
  EXPECT_EQ(run("whenever", "return can_read_state()", pageRef(false))[0], "no");
  luaLogLines();  // runs the queued log actions, the timing lines among them
  EXPECT_NE(readFile("timing-log.txt").find(" lua:step ("), Text::npos);
}

// Every registered function of every level, called with no argument, one
// number or one string: each call returns or raises a Lua error in the
// script, the same error with and without pcall, and none reaches the
// call shim's slot below its own frame.
TEST_F(ScriptFunctions, EveryFunctionSurvivesEveryShortCall) {
  // The version check must not leave this machine.
  const char* maker = std::getenv("QUORVANE_MAKER_SERVER");
  // Copied into a string because the pointer from getenv may stop being valid once setenv changes
  // the variable.
  const std::optional<Text> previousMaker = maker ? std::optional<Text>(maker) : std::nullopt;
  setenv("QUORVANE_MAKER_SERVER", "127.0.0.1:1", 1);
  ::testing::internal::CaptureStdout();
  const Text argumentLists[] = {"", "5", "'s'"};
  RefType r = pageRef();
  for (const Text level : {"automate", "intercept", "printer", "process", "whenever"}) {
    std::vector<Text> names{"quorvane_debug_print"};
    // The names come from the registration tables themselves, so a newly registered function is
    // covered here without changing the test.
    for (const ScriptFunction& f : commonScriptFunctions()) names.push_back(f.name);
    for (const ScriptFunction& f : *levelScriptFunctions(level)) names.push_back(f.name);
    for (const Text& name : names) {
      for (const Text& args : argumentLists) {
        const Text call = name + "(" + args + ")";
        SCOPED_TRACE(level + ": " + call);
        // The leading 'returned' marks success even for a function that gives back nothing.
        auto direct = run(level, "return 'returned', " + call, r);
        // The state is still sound after the failed call: a later call works.
        auto guarded = run(level,
                           "local ok, e = pcall(" + name + (args.empty() ? "" : ", ") + args +
                               ") local after = make_href('/after.php') "
                               "if ok then return 'returned', after end return 'error', tostring(e), after",
                           r);
        if (direct.empty() || direct[0] == "returned") {
          EXPECT_EQ(guarded, (std::vector<Text>{"returned", "/after.php"}));
          continue;
        }
        Text error = errorOf(direct);
        // The message must be the same whether it ends the script or is caught by pcall, and the
        // make_href call after the caught error must still work.
        EXPECT_EQ(guarded, (std::vector<Text>{"error", error, "/after.php"}));
        for (const char* internal : {"not a host function", "TFUNCTION", "more results than it pushed"})
          EXPECT_EQ(error.find(internal), Text::npos) << error;
      }
    }
  }
  ::testing::internal::GetCapturedStdout();
  // The functions called above include block_lua_scripting, so the flag is cleared again before
  // the test ends.
  getScriptBlockedRef(r).store(false);
  // A variable that was unset before is removed rather than set to an empty text, since getenv
  // tells the two apart.
  if (previousMaker)
    setenv("QUORVANE_MAKER_SERVER", previousMaker->c_str(), 1);
  else
    unsetenv("QUORVANE_MAKER_SERVER");
}

TEST_F(ScriptFunctions, MissingOrWrongArgumentsAreArgumentErrors) {
  // Builds the expected message for argument k, counted from 1. A number passes where a string is
  // expected, so calling with 5 alone complains about argument 2.
  auto intervalError = [](int k, const Text& detail) {
    return "bad argument #" + std::to_string(k) + " to 'quorvane_log_time_interval' (" + detail + ")";
  };
  const std::pair<Text, Text> cases[] = {
      {"quorvane_log_time_interval()", intervalError(1, "string expected, got no value")},
      {"quorvane_log_time_interval({}, print)", intervalError(1, "string expected, got table")},
      {"quorvane_log_time_interval('x')", intervalError(2, "function expected, got no value")},
      {"quorvane_log_time_interval(5)", intervalError(2, "function expected, got no value")},
      {"table_to_json()", "bad argument #1 to 'table_to_json' (value expected, got no value)"},
      {"get_state('day')", "bad argument #2 to '?' (string expected, got no value)"},
  };
  for (const auto& [call, error] : cases)
    EXPECT_EQ(errorOf(run("process", "return " + call, pageRef())), error) << call;
  // An explicit nil is a value and converts to [null], whereas leaving the argument out is an
  // error, as in the cases above.
  EXPECT_EQ(run("process", "return table_to_json(nil)", pageRef())[0], "[null]");
}

// The last argument of a timed interval is called as it is: a value that
// cannot be called fails as that call does, and every callable runs.
TEST_F(ScriptFunctions, TimedIntervalCallsItsLastArgument) {
  // A table that can be called through its metatable, written as Lua source to be pasted into the
  // cases.
  const Text callableTable = "setmetatable({}, {__call = function() return 'c' end})";
  const struct {
    Text args;
    // Arguments between the label and the last one come back ahead of the call's own results: 'x',
    // 1 and the callable table give "1" and then "c".
    std::vector<Text> results;  // or the error text, after "FAILURE"
  } cases[] = {
      {"'x', 5", {"FAILURE", "user error (attempt to call a number value)"}},
      {"'x', 's'", {"FAILURE", "user error (attempt to call a string value)"}},
      {"'x', {}", {"FAILURE", "user error (attempt to call a table value)"}},
      {"'x', nil", {"FAILURE", "user error (attempt to call a nil value)"}},
      {"'x', print, {}", {"FAILURE", "user error (attempt to call a table value)"}},
      {"'x', setmetatable({}, {__call = 5})", {"FAILURE", "user error (attempt to call a table value)"}},
      {"'x', " + callableTable, {"c"}},
      {"'x', 1, " + callableTable, {"1", "c"}},
      {"'x', can_read_state", {"yes"}},  // a host function
      {"'x', function() return 'f' end", {"f"}},
  };
  for (const auto& c : cases) {
    auto results = run("process", "return quorvane_log_time_interval(" + c.args + ")", pageRef());
    if (c.results[0] == "FAILURE")
      EXPECT_EQ(errorOf(results), c.results[1]) << c.args;
    else
      EXPECT_EQ(results, c.results) << c.args;
  }
}

}  // namespace
}  // namespace quorvane
