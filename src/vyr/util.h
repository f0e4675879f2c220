#pragma once
// Helpers every subsystem shares: version texts, MD5, regular-expression
// groups, the session id, environment lookup, the directory layout under the
// base directory, and the two SQLite helpers through which every statement
// of the system runs.
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "text.h"
#include "vyr/uri.h"

struct sqlite3;

namespace quorvane {

struct RefType;

inline constexpr const char* programVersion = "3.0-release-candidate-2-beta";
// "quorvane/" + programVersion: the User-Agent of the system's own downloads.
Text productToken();
// The API tag sent as the query key `for`: "quorvane+" + version + "+by+Orvelt".
Text apiTag();

// 32 lower-case hex digits of the MD5 of the bytes of `text`.
Text md5hex(const Text& text);

// Every non-overlapping match of the POSIX extended expression `regex` in
// `text`, left to right, each as the texts of groups 1..n (a group that took
// no part gives ""). Newline-sensitive: "." and [^...] do not match "\n", and
// ^ and $ match at line breaks. Matches across NUL bytes. Compiled patterns
// are cached; a bad pattern throws InternalError.
std::vector<std::vector<Text>> matchGroups(const Text& regex, const Text& text);
// The same without newline sensitivity: "." matches "\n", ^ and $ anchor the
// whole text.
std::vector<std::vector<Text>> matchGroupsWhole(const Text& regex, const Text& text);

// The session id of a Cookie header: md5hex of the one "PHPSESSID=([0-9a-z]+)"
// match; absent for no cookie, no match or several matches.
std::optional<Text> getSessionId(const std::optional<Text>& cookie);

// The value of the environment variable `name`, if set (even when empty).
std::optional<Text> lookupEnv(const Text& name);

// The directory of `kind` ("sqlite3 log" -> "logs/raw/", "state" -> "state/")
// under the base directory, created with its parents; ends in "/".
// InternalError "Invalid directory path type: " + kind for other kinds.
Text getDirectory(const Text& kind);
// getDirectory(kind) + fileName. The name is checked with checkFileName.
Text getFilePath(const Text& kind, const Text& fileName);
// Refuses (InternalError) a file name built from outside input that is empty
// or holds "/", "\", ":", NUL or "..".
void checkFileName(const Text& fileName);

// Opens (creating it when missing) the SQLite database at
// getFilePath(kind, fileName). The caller owns the handle (see DbHandle).
sqlite3* openDatabaseFile(const Text& kind, const Text& fileName);

// Owns an open SQLite handle; closes it when destroyed.
class DbHandle {
 public:
  explicit DbHandle(sqlite3* db = nullptr) : db_(db) {}
  DbHandle(DbHandle&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  DbHandle& operator=(DbHandle&& o) noexcept;
  DbHandle(const DbHandle&) = delete;
  DbHandle& operator=(const DbHandle&) = delete;
  ~DbHandle();
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_;
};

// The query's pairs decoded as form fields when its query begins with "?";
// absent without a query.
OptFormFields decodeUriQuery(const Uri& uri);
// Decodes an application/x-www-form-urlencoded text: split at "&", each part
// at its first "=", "+" as a blank, "%XX" escapes decoded.
FormFields decodeFormFields(const Text& encoded);
// The value of a hex digit of either case; -1 for any other byte.
int hexValue(char c);

// A failure reported by SQLite; its display text is SQLite's message.
class DbError : public std::runtime_error {
 public:
  explicit DbError(const Text& message);
};

using DbParams = std::vector<std::optional<Text>>;
using DbRow = std::vector<std::optional<Text>>;

// Runs one SQL statement with positional parameters (absent binds NULL) and
// returns its rows; INTEGER columns as decimal text, NULL as absent; REAL or
// BLOB columns throw InternalError "Unexpected database contents". Other
// failures print "db exception: " + display and "  for query: " + sql, then
// rethrow. The statement is finalized on every path.
std::vector<DbRow> dbQuery(sqlite3* db, const Text& sql, const DbParams& params);
// dbQuery with the rows discarded.
void dbExecute(sqlite3* db, const Text& sql, const DbParams& params);

// The whole content of the file at `path`; throws std::system_error (with
// the path in its text) when it cannot be opened or read.
Text readFileBytes(const Text& path);

// Prints one console line (with "\n") and flushes: the console is the user's
// view of the program, shared by every thread.
void consoleLine(const Text& line);

// Whether the texts are equal ignoring the case of ASCII letters (other bytes
// compare as they are). findHeader compares names with it.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace quorvane
