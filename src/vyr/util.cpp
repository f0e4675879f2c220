/*
 * Implements the shared helpers, which build on one another in a few chains. A session id is cut
 * out of the cookie by hand and hashed with md5hex. Database files go from the environment to a
 * base directory, then a checked file name, then an open handle, and statements run through
 * dbQuery, which reports its failures with consoleLine. The regex cache and the console are shared
 * by all threads, each behind a mutex of its own.
 */
#include "vyr/util.h"

#include <openssl/evp.h>
#include <pwd.h>
#include <regex.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#include "logging/printed_form.h"
#include "vyr/http_types.h"
#include "vyr/times.h"
#include "vyr/util_types.h"

namespace quorvane {

// ---- Version texts ----------------------------------------------------------

Text productToken() { return Text("quorvane/") + programVersion; }

Text apiTag() { return Text("quorvane+") + programVersion + "+by+Orvelt"; }

// ---- MD5 -------------------------------------------------------------------

Text md5hex(const Text& text) {
  // Fetched once: looking the digest up again on every call cost more than
  // hashing a session id.
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  // The deleter releases the context on the throwing path as well.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!md5 || !ctx || EVP_DigestInit_ex(ctx.get(), md5, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    throw InternalError("MD5 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  Text out;
  out.reserve(length * 2);
  // High half first: the byte 0x3f becomes "3f", so the 16 bytes of an MD5 give 32 digits.
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// ---- Regular expressions ------------------------------------------------------

namespace {

// One compiled pattern; regexec on it may run in several threads at once.
class CompiledRegex {
 public:
  // When this throws, the destructor does not run, so regfree is called only for patterns that
  // compiled.
  CompiledRegex(const Text& pattern, int flags) {
    const int rc = regcomp(&re_, pattern.c_str(), flags);
    if (rc != 0) {
      char buf[256];
      regerror(rc, &re_, buf, sizeof buf);
      throw InternalError("Invalid regular expression " + showText(pattern) + ": " + buf);
    }
  }
  CompiledRegex(const CompiledRegex&) = delete;
  CompiledRegex& operator=(const CompiledRegex&) = delete;
  ~CompiledRegex() { regfree(&re_); }
  const regex_t* get() const { return &re_; }

 private:
  regex_t re_;
};

// The lock is held while compiling, so threads asking for the same new pattern compile it once. A
// pattern that fails to compile throws before it is stored, and the next call tries it again.
// Stored patterns stay for the life of the process.
std::shared_ptr<const CompiledRegex> compiledPattern(const Text& pattern, int flags) {
  // One map per flags value: a cached lookup copies no pattern.
  static std::mutex mutex;
  static std::map<int, std::map<Text, std::shared_ptr<const CompiledRegex>, std::less<>>> cache;
  std::lock_guard lock(mutex);
  auto& byPattern = cache[flags];
  if (auto it = byPattern.find(pattern); it != byPattern.end()) return it->second;
  auto compiled = std::make_shared<const CompiledRegex>(pattern, flags);
  byPattern.emplace(pattern, compiled);
  return compiled;
}

// Searches again from the end of each match until none is left. For "([a-z])=([0-9])" on "a=1
// b=2", start goes 0, 3, 7 and the result is {a, 1}, {b, 2}. The whole match, group 0, is not
// returned, so a pattern without groups gives one empty list per match.
std::vector<std::vector<Text>> allMatches(const Text& pattern, int flags, const Text& text) {
  const auto compiled = compiledPattern(pattern, flags);
  const regex_t* re = compiled->get();
  const size_t groups = re->re_nsub;
  std::vector<regmatch_t> m(groups + 1);
  std::vector<std::vector<Text>> result;
  const auto length = static_cast<regoff_t>(text.size());
  regoff_t start = 0;
  // The end position is included, because a pattern can still match the empty text there.
  while (start <= length) {
    // REG_STARTEND: the match runs over [start, length) of the whole text,
    // NUL bytes included, with the text before `start` as context for "^".
    m[0].rm_so = start;
    m[0].rm_eo = length;
    if (regexec(re, text.c_str(), groups + 1, m.data(), REG_STARTEND) != 0) break;
    std::vector<Text> match;
    match.reserve(groups);
    for (size_t g = 1; g <= groups; ++g) {
      // An offset of -1 marks a group that took no part; its empty text keeps the later groups at
      // their positions.
      if (m[g].rm_so < 0) {
        match.emplace_back();
      } else {
        match.emplace_back(text, static_cast<size_t>(m[g].rm_so), static_cast<size_t>(m[g].rm_eo - m[g].rm_so));
      }
    }
    result.push_back(std::move(match));
    // An empty match would be found again at the same place: step past it.
    start = m[0].rm_eo > m[0].rm_so ? m[0].rm_eo : m[0].rm_eo + 1;
  }
  return result;
}

}  // namespace

std::vector<std::vector<Text>> matchGroups(const Text& regex, const Text& text) {
  return allMatches(regex, REG_EXTENDED | REG_NEWLINE, text);
}

std::vector<std::vector<Text>> matchGroupsWhole(const Text& regex, const Text& text) {
  return allMatches(regex, REG_EXTENDED, text);
}

// ---- Session id ----------------------------------------------------------------

std::optional<Text> getSessionId(const std::optional<Text>& cookie) {
  // The matches of "PHPSESSID=([0-9a-z]+)", found by hand: this runs several
  // times for every page, and a regular-expression search was among the
  // costliest steps of the page worker.
  if (!cookie) return std::nullopt;
  static constexpr std::string_view kName = "PHPSESSID=";
  auto inClass = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); };
  const std::string_view text = *cookie;
  // A view into the cookie's text, copied only once it is known to be the single match.
  std::optional<std::string_view> found;
  size_t from = 0;
  for (size_t at; (at = text.find(kName, from)) != std::string_view::npos;) {
    size_t end = at + kName.size();
    while (end < text.size() && inClass(text[end])) ++end;
    // In "PHPSESSID=PHPSESSID=ab" the first name is followed by "P", which is outside the class.
    // The search resumes at index 1, finds the second name at 10 and takes "ab".
    if (end == at + kName.size()) {
      from = at + 1;  // no value here; a later name may still have one
      continue;
    }
    if (found) return std::nullopt;  // several matches
    found = text.substr(at + kName.size(), end - at - kName.size());
    from = end;
  }
  if (!found) return std::nullopt;
  return md5hex(Text(*found));
}

// ---- Environment and directories ---------------------------------------------------

std::optional<Text> lookupEnv(const Text& name) {
  // getenv takes a C string, so a name holding NUL would be cut short and look up a different
  // variable.
  if (name.empty() || name.find('=') != Text::npos || name.find('\0') != Text::npos) return std::nullopt;
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return Text(value);
}

namespace {

// An empty HOME counts as unset, and the user database is asked instead.
Text homeDirectory() {
  if (auto home = lookupEnv("HOME"); home && !home->empty()) return *home;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  // getpwuid_r also returns 0 when the user has no entry; only a non-null result tells the two
  // apart. The directory points into buf and is copied into the returned text before buf goes
  // away.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) return found->pw_dir;
  throw InternalError("Cannot find the home directory");
}

// The per-user data directory, as the XDG base directory rules give it.
Text baseDirectory() {
  if (auto dir = lookupEnv("QUORVANE_DIRECTORY")) return *dir;
  // A relative XDG_DATA_HOME is ignored, and the default under the home directory is used.
  if (auto xdg = lookupEnv("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
    return *xdg + "/quorvane";
  }
  return homeDirectory() + "/.local/share/quorvane";
}

}  // namespace

// With only HOME=/home/u set, "state" gives "/home/u/.local/share/quorvane/state/". An unknown
// kind throws before anything is created on disk.
Text getDirectory(const Text& kind) {
  Text base = baseDirectory();
  if (base.empty() || (base.back() != '/' && base.back() != '\\')) base += '/';
  const char* sub = nullptr;
  if (kind == "sqlite3 log") {
    sub = "logs/raw/";
  } else if (kind == "state") {
    sub = "state/";
  } else {
    throw InternalError("Invalid directory path type: " + kind);
  }
  const Text dir = base + sub;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Another thread may have made it meanwhile; only a missing directory fails.
  if (ec && !std::filesystem::is_directory(dir)) {
    throw std::filesystem::filesystem_error("cannot create directory", dir, ec);
  }
  return dir;
}

void checkFileName(const Text& fileName) {
  // The explicit length 4 keeps the NUL in the set; without it the literal would end before it.
  if (fileName.empty() || fileName.find_first_of(Text("/\\:\0", 4)) != Text::npos ||
      fileName.find("..") != Text::npos) {
    throw InternalError("Invalid file name: " + fileName);
  }
}

Text getFilePath(const Text& kind, const Text& fileName) {
  // Checked first, so a refused name creates no directory.
  checkFileName(fileName);
  return getDirectory(kind) + fileName;
}

// ---- SQLite --------------------------------------------------------------------

sqlite3* openDatabaseFile(const Text& kind, const Text& fileName) {
  const Text path = getFilePath(kind, fileName);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and the message belongs to it.
    // The text is therefore copied before the handle is closed; closing a null handle does
    // nothing.
    const Text message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw DbError(message + " (" + path + ")");
  }
  // Another reader of the file (a player's SQLite browser, say) may hold a
  // lock for a moment; wait for it instead of losing the row.
  sqlite3_busy_timeout(db, 10000);
  return db;
}

// Closes the handle held so far and empties the source, so each handle has one owner and is closed
// once. Without the self check, a move onto itself would close the handle and lose it.
DbHandle& DbHandle::operator=(DbHandle&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

DbHandle::~DbHandle() {
  if (db_) sqlite3_close_v2(db_);
}

namespace {

// Owns a prepared statement: finalized on every path out of the query.
class Statement {
 public:
  Statement(sqlite3* db, const Text& sql) {
    // Only the first statement of the text is compiled, since no tail pointer is asked for. On
    // failure SQLite sets stmt_ to null, so the throw leaks nothing.
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
      throw DbError(sqlite3_errmsg(db));
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

std::optional<Text> columnValue(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_column_int64(stmt, column));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      // The byte count keeps text after an embedded NUL. It is read after sqlite3_column_text,
      // which settles the encoding that the count refers to.
      return Text(text, static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
    }
    case SQLITE_NULL:
      return std::nullopt;
    default:
      throw InternalError("Unexpected database contents");
  }
}

}  // namespace

DbError::DbError(const Text& message) : std::runtime_error(message) {}

// Prepares, binds, then steps until the statement is done, collecting all rows before returning. A
// failure midway throws, and the rows read so far are dropped.
std::vector<DbRow> dbQuery(sqlite3* db, const Text& sql, const DbParams& params) {
  std::vector<DbRow> rows;
  try {
    Statement stmt(db, sql);
    sqlite3_stmt* s = stmt.get();
    if (!s) return rows;  // nothing but white space or comments
    for (size_t i = 0; i < params.size(); ++i) {
      // SQLite numbers parameters from 1. Passing more values than the statement has parameters
      // fails in the bind; parameters left without a value read as NULL.
      const int index = static_cast<int>(i) + 1;
      // SQLITE_STATIC makes SQLite read the parameter texts in place. That holds because params
      // outlives the statement, which is finalized when the try block ends.
      const int rc = params[i] ? sqlite3_bind_text(s, index, params[i]->data(), static_cast<int>(params[i]->size()),
                                                   SQLITE_STATIC)
                               : sqlite3_bind_null(s, index);
      if (rc != SQLITE_OK) throw DbError(sqlite3_errmsg(db));
    }
    const int columns = sqlite3_column_count(s);
    for (;;) {
      const int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) throw DbError(sqlite3_errmsg(db));
      DbRow row;
      row.reserve(static_cast<size_t>(columns));
      for (int c = 0; c < columns; ++c) row.push_back(columnValue(s, c));
      rows.push_back(std::move(row));
    }
  } catch (const DbError& e) {
    // Reached only for DbError; the InternalError of columnValue passes through without these
    // lines. The statement is already finalized here, but the exception carries its own copy of
    // the message.
    consoleLine("db exception: " + displayText(e));
    consoleLine("  for query: " + sql);
    throw;
  }
  return rows;
}

void dbExecute(sqlite3* db, const Text& sql, const DbParams& params) { dbQuery(db, sql, params); }

// ---- Form fields -----------------------------------------------------------------

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

Text formDecode(std::string_view part) {
  Text out;
  out.reserve(part.size());
  for (size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < part.size() && hexValue(part[i + 1]) >= 0 && hexValue(part[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter "A". The two digits are skipped here and the "%"
      // by the loop.
      out += static_cast<char>(hexValue(part[i + 1]) * 16 + hexValue(part[i + 2]));
      i += 2;
    } else {
      out += c;  // a stray "%" stays as it is
    }
  }
  return out;
}

}  // namespace

// Splits before decoding, so an escaped "%26" or "%3D" stays inside its name or value. Empty parts
// are kept: "a=1&&b" gives (a, 1), two empty texts, then b with an empty value. Only a wholly
// empty input gives no fields.
FormFields decodeFormFields(const Text& encoded) {
  FormFields fields;
  if (encoded.empty()) return fields;
  size_t start = 0;
  for (;;) {
    size_t end = encoded.find('&', start);
    if (end == Text::npos) end = encoded.size();
    const std::string_view part(encoded.data() + start, end - start);
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      fields.emplace_back(formDecode(part), Text());
    } else {
      fields.emplace_back(formDecode(part.substr(0, eq)), formDecode(part.substr(eq + 1)));
    }
    if (end == encoded.size()) break;
    start = end + 1;
  }
  return fields;
}

OptFormFields decodeUriQuery(const Uri& uri) {
  const Text& query = uri.query();
  if (query.empty() || query[0] != '?') return std::nullopt;
  // A query of just "?" gives an empty list, which differs from the absent result for no query.
  return decodeFormFields(query.substr(1));
}

// ---- Console ---------------------------------------------------------------------

void consoleLine(const Text& line) {
  static std::mutex mutex;
  // Held over the text, the line break and the flush, so lines from different threads do not mix.
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// ---- Times and headers (declared in vyr/times.h and vyr/http_types.h) ---------------

ZonedTime nowZoned() {
  const UtcTime now = nowUtc();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  // If the conversion fails, the instant is still returned, labelled as UTC with offset 0.
  if (!localtime_r(&seconds, &local)) return ZonedTime{now, 0, "UTC"};
  ZonedTime z;
  z.instant = now;
  // Seconds east of UTC, so a zone one hour ahead gives 3600.
  z.offsetSeconds = static_cast<int>(local.tm_gmtoff);
  // Zones without an abbreviation carry their offset as the name ("+04").
  if (local.tm_zone && local.tm_zone[0] != '\0' && local.tm_zone[0] != '+' && local.tm_zone[0] != '-') {
    z.zoneName = local.tm_zone;
  }
  return z;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Maps only A to Z, so the result does not depend on the locale.
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The first matching pair wins; later headers of the same name are not seen through this call.
std::optional<Text> findHeader(const Headers& headers, const Text& name) {
  for (const auto& [n, v] : headers)
    if (equalsIgnoringCase(n, name)) return v;
  return std::nullopt;
}

Text readFileBytes(const Text& path) {
  // The "e" flag closes the descriptor on exec, so a started program does not inherit it.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!file) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  Text text;
  char buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, got);
  // fread returns 0 both at the end and on an error. This check tells them apart, so a partly read
  // file is not returned as if it were whole.
  if (std::ferror(file.get())) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
  return text;
}

}  // namespace quorvane
