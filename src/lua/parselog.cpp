/*
 * Runs the play-log parser script in a fresh Lua state and lends it functions backed by SQL
 * queries on the `pageloads` table. A run reads the script, opens the state, registers the
 * functions, leaves the message handler at stack index 1, then loads and calls the script above it
 * and turns its result into JSON text. The functions that read the log prepare a Statement per
 * call and check column types before using a value; what they throw becomes a Lua error in the
 * raw-function wrapper. Facts passed to set_log_info travel through a shared cell that is read
 * after the state is closed.
 */
#include "lua/parselog.h"

#include <sqlite3.h>

#include <array>
#include <map>
#include <memory>
#include <string_view>

#include "logging/printed_form.h"
#include "lua/data_file_functions.h"
#include "lua/json_conversion.h"
#include "lua/raw_functions.h"
#include "lua/setup.h"
#include "scripting/lua_operations.h"
#include "scripting/lua_state.h"
#include "scripting/stack_value.h"
#include "vyr/json_text.h"
#include "vyr/uri.h"
#include "vyr/util.h"
#include "vyr/util_types.h"

namespace quorvane {

namespace {

// The columns of `pageloads` that scripts may name.
constexpr std::array<std::string_view, 11> kPageloadsColumns = {
    "idx",          "time",       "statusbefore", "statusafter", "statebefore", "stateafter",
    "sessionid",    "requestedurl", "parameters", "retrievedurl", "pagetext"};

// The canonical spelling from the fixed list, so that the statement text is
// made of our own constants only.
std::string_view acceptedColumn(const Text& column) {
  // The match is exact, so "pagetext" passes and "PageText" is refused. The view returned points
  // into the static list, not into `column`, so it stays valid when the caller's temporary is
  // gone.
  for (std::string_view name : kPageloadsColumns)
    if (name == column) return name;
  throw UserError("Column name not accepted for the play log: " + showText(column));
}

// One prepared statement, finalized on every path (a Lua error unwinding
// through a host body included).
class Statement {
 public:
  Statement(sqlite3* db, const Text& sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size() + 1), &stmt_, nullptr) != SQLITE_OK) {
      // The message is copied before finalizing, since later SQLite calls may overwrite it. The
      // finalize is needed here because the destructor does not run for an object whose
      // constructor throws.
      Text message = sqlite3_errmsg(db);
      sqlite3_finalize(stmt_);
      throw DbError(message);
    }
  }
  // A copy would finalize the same handle a second time.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  // Positions count from 1, matching ?1 in the statement text.
  void bindInteger(int position, sqlite3_int64 value) {
    if (sqlite3_bind_int64(stmt_, position, value) != SQLITE_OK) throw DbError(sqlite3_errmsg(db_));
  }
  // Whether a row came; throws on a failed step.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw DbError(sqlite3_errmsg(db_));
  }
  int columnCount() const { return sqlite3_column_count(stmt_); }
  // To be asked before columnText on the same column: once SQLite has converted a value, the type
  // it reports is undefined.
  int columnType(int i) const { return sqlite3_column_type(stmt_, i); }
  // The text is fetched before its length because the fetch may convert the value, and the byte
  // count then describes the converted form. SQLite owns the bytes and may drop them at the next
  // step or finalize, so they are copied. NULL gives an empty text.
  Text columnText(int i) const {
    const unsigned char* bytes = sqlite3_column_text(stmt_, i);
    int length = sqlite3_column_bytes(stmt_, i);
    return bytes ? Text(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)) : Text();
  }
  // SQLite converts other types to a number without complaint, so getLogLines checks columnType
  // first.
  sqlite3_int64 columnInteger(int i) const { return sqlite3_column_int64(stmt_, i); }

 private:
  // Borrowed from the caller; kept for fetching the error message of a failed bind or step.
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

Text sqliteTypeName(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// With index 1 and `what` "index", a failure in get_line_text reads "get_line_text: argument 1
// (index) must be an integer".
int32_t integerArgument(LuaState L, int index, const Text& function, const Text& what) {
  std::optional<int32_t> value = StackValue<int32_t>::peekValue(L, index);
  if (!value) throw UserError(function + ": argument " + std::to_string(index) + " (" + what + ") must be an integer");
  return *value;
}

Text textArgument(LuaState L, int index, const Text& function, const Text& what) {
  std::optional<Text> value = StackValue<Text>::peekValue(L, index);
  if (!value) throw UserError(function + ": argument " + std::to_string(index) + " (" + what + ") must be text");
  return std::move(*value);
}

// The text of one column of row `index`; absent when there is no such row.
std::optional<Text> lineColumnText(sqlite3* db, const Text& function, LuaState L) {
  int32_t index = integerArgument(L, 1, function, "index");
  std::string_view column = acceptedColumn(textArgument(L, 2, function, "column"));
  // A column name cannot be a bound parameter, so it is spliced in, while the row number is bound.
  // For "pagetext" the statement reads "SELECT pagetext FROM pageloads WHERE idx = ?1;".
  Statement statement(db, "SELECT " + Text(column) + " FROM pageloads WHERE idx = ?1;");
  statement.bindInteger(1, index);
  if (!statement.step()) return std::nullopt;
  // The name check also admits columns that hold no text: asking for "idx" of a row whose idx is
  // the integer 5 ends here with "is not text but INTEGER".
  if (statement.columnType(0) != SQLITE_TEXT)
    throw InternalError(function + ": column " + Text(column) + " of row " + std::to_string(index) +
                        " is not text but " + sqliteTypeName(statement.columnType(0)));
  return statement.columnText(0);
}

// Builds a Lua array of idx values: rows 4, 7 and 9, delivered in that order, become {4, 7, 9}
// under keys 1 to 3. The query names no sort order, so positions follow whatever order SQLite
// delivers.
int getLogLines(sqlite3* db, LuaState L) {
  Statement statement(db, "SELECT idx FROM pageloads;");
  newTable(L);
  lua_Integer i = 1;
  while (statement.step()) {
    if (statement.columnCount() != 1 || statement.columnType(0) != SQLITE_INTEGER)
      throw InternalError("get_log_lines: a row without an integer idx");
    lua_pushinteger(L, i++);
    lua_pushinteger(L, static_cast<lua_Integer>(statement.columnInteger(0)));
    setTable(L, -3);
  }
  return 1;
}

int getLineText(sqlite3* db, LuaState L) {
  std::optional<Text> text = lineColumnText(db, "get_line_text", L);
  // Returning zero results makes a row that does not exist look like nil to the script, not like
  // an error.
  if (!text) return 0;
  pushText(L, *text);
  return 1;
}

int getLineJson(sqlite3* db, LuaState L) {
  std::optional<Text> text = lineColumnText(db, "get_line_json", L);
  if (!text) return 0;
  push_jsvalue(L, readJsonStrict(*text));
  return 1;
}

// A URI whose query does not decode contributes no pairs, while text that is no URI throws. The
// message can name get_line_allparams because that is the only caller.
FormFields uriQueryPairs(const Text& text) {
  std::optional<Uri> uri = Uri::tryParse(text);
  if (!uri) throw InternalError("get_line_allparams: not a URI: " + showText(text));
  return decodeUriQuery(*uri).value_or(FormFields{});
}

int getLineAllparams(sqlite3* db, LuaState L) {
  int32_t index = integerArgument(L, 1, "get_line_allparams", "index");
  Statement statement(db, "SELECT requestedurl, retrievedurl, parameters FROM pageloads WHERE idx = ?1;");
  statement.bindInteger(1, index);
  if (!statement.step()) return 0;
  if (statement.columnCount() != 3 || statement.columnType(0) != SQLITE_TEXT ||
      statement.columnType(1) != SQLITE_TEXT)
    throw InternalError("get_line_allparams: row " + std::to_string(index) + " has no requested and retrieved URL");
  // Pairs are appended, not merged: a=1 in the requested URL, a=2 in the retrieved one and a
  // stored b=3 give a=1, a=2, b=3.
  FormFields pairs = uriQueryPairs(statement.columnText(0));
  FormFields retrieved = uriQueryPairs(statement.columnText(1));
  pairs.insert(pairs.end(), retrieved.begin(), retrieved.end());
  // Stored parameters are optional: a value that is not text, or text that maybeRead cannot turn
  // into pairs, adds nothing.
  if (statement.columnType(2) == SQLITE_TEXT) {
    if (auto stored = maybeRead<FormFields>(statement.columnText(2)))
      pairs.insert(pairs.end(), stored->begin(), stored->end());
  }
  push_text_pairs(L, pairs);
  return 1;
}

using ItemsById = std::map<std::int64_t, ItemRecord>;

ItemsById readItemsById() {
  ItemsById byId;
  for (ItemRecord& record : read_data_file<std::vector<ItemRecord>>("cache/data/items")) {
    const Text* id = nullptr;
    // There is no early exit, so the last "id" field counts if there are several. The pointer
    // leads into `record`, which is why the key is read before the record is moved.
    for (const auto& [name, value] : record)
      if (name == "id") id = &value;
    if (!id) throw InternalError("Item record without id: " + showValue(record));
    std::int64_t key = read_e<std::int64_t>(*id);
    // A later record with the same id replaces the earlier one.
    byId[key] = std::move(record);
  }
  return byId;
}

// The first call with a usable id loads the data file and later calls reuse the map. If loading
// throws, the cache stays unset and the next call tries again. A bad argument or an unknown id
// gives no result instead of an error.
int getItemDataById(const std::shared_ptr<std::optional<ItemsById>>& cache, LuaState L) {
  std::optional<int32_t> id = StackValue<int32_t>::peekValue(L, 1);
  if (!id) return 0;
  if (!*cache) *cache = readItemsById();
  auto found = (*cache)->find(*id);
  if (found == (*cache)->end()) return 0;
  push_text_pairs(L, found->second);
  return 1;
}

// The messages name the arguments, never their values: the fourth is the
// player's secret.
int setLogInfo(const std::shared_ptr<std::optional<LogUploadInfo>>& cell, LuaState L) {
  // All four arguments are read before the cell is assigned, so a failing call leaves an earlier
  // record untouched, and a later good call replaces it.
  int32_t playerId = integerArgument(L, 1, "set_log_info", "player id");
  Text name = textArgument(L, 2, "set_log_info", "character name");
  int32_t ascension = integerArgument(L, 3, "set_log_info", "ascension number");
  Text secret = textArgument(L, 4, "set_log_info", "secret text");
  *cell = LogUploadInfo{playerId, std::move(name), ascension, md5hex(secret)};
  return 0;
}

// Text that does not parse as a URI gives the script no result, just like an argument that is not
// text.
int getUrlPath(LuaState L) {
  std::optional<Text> text = StackValue<Text>::peekValue(L, 1);
  if (!text) return 0;
  std::optional<Uri> uri = Uri::tryParse(*text);
  if (!uri) return 0;
  pushText(L, uri->path());
  return 1;
}

void registerFunctions(LuaState L, sqlite3* db, const std::shared_ptr<std::optional<LogUploadInfo>>& info) {
  // The bodies hold `db` as a plain pointer, so the database must stay open for as long as the
  // state can call them.
  register_raw_function(L, "get_log_lines", [db](LuaState S) { return getLogLines(db, S); });
  register_raw_function(L, "get_line_text", [db](LuaState S) { return getLineText(db, S); });
  register_raw_function(L, "get_line_json", [db](LuaState S) { return getLineJson(db, S); });
  register_raw_function(L, "get_line_allparams", [db](LuaState S) { return getLineAllparams(db, S); });
  // Created per registration, so the item map is shared by the calls of one run and not between
  // runs.
  auto items = std::make_shared<std::optional<ItemsById>>();
  register_raw_function(L, "get_item_data_by_id", [items](LuaState S) { return getItemDataById(items, S); });
  register_raw_function(L, "set_log_info", [info](LuaState S) { return setLogInfo(info, S); });
  register_raw_function(L, "get_url_path", [](LuaState S) { return getUrlPath(S); });
}

// Runs the loaded chunk above the handler; the JSON text of its last
// result, or "" after the console lines of a run-time error.
Text runChunk(LuaState L) {
  // The handler is at index 1 with the chunk above it; the call takes no arguments and keeps
  // whatever number of results comes back.
  if (protectedCall(L, 0, LUA_MULTRET, 1) != 0) {
    reportLuaError(L, "lua error", "traceback: ");
    return "";
  }
  Text json = writeJsonStrict(lua_to_jsvalue(L));
  consoleLine("json length: " + std::to_string(json.size()));
  return json;
}

}  // namespace

ParselogResult run_parselog_script(sqlite3* db) {
  // Read first, so a missing script throws before a Lua state exists.
  const Text script = readFileBytes("scripts/parselog.lua");
  OwnedLuaState owned = newState();
  LuaState L = owned.get();
  openLibraries(L);
  auto info = std::make_shared<std::optional<LogUploadInfo>>();
  registerFunctions(L, db, info);

  // The handler chunk is called for one result, which stays at index 1, where runChunk expects it.
  if (loadString(L, messageHandlerChunk) != 0 || protectedCall(L, 0, 1, 0) != 0)
    throw InternalError("Cannot set up the Lua message handler: " + luaErrorText(L, -1));

  ParselogResult result;
  // On a load error `json` keeps its empty default, and the facts below are still copied although
  // no script has run.
  if (loadString(L, script) != 0) {
    consoleLine("luaload error!");
    consoleLine("luaload error, top = " + std::to_string(getTop(L)));
    consoleLine("luaload error: " + toText(L, -1));
  } else {
    result.json = runChunk(L);
  }
  owned.close();
  // Still valid after the close, because this function holds its own share of the cell.
  result.info = *info;
  return result;
}

}  // namespace quorvane
