#pragma once
// The records that carry a request's whole context through the system, the
// play-log row, and the system's exceptions. Records are immutable values
// shared freely between threads; everything that changes lives in the cells
// of SessionDataType and GlobalRefStuff, which every copy of a record shares.
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "concurrency/cell.h"
#include "concurrency/one_slot_box.h"
#include "concurrency/queue.h"
#include "concurrency/waiter.h"
#include "text.h"
#include "vyr/times.h"
#include "vyr/uri.h"

struct sqlite3;

namespace quorvane {

// Defined by the modules that own them.
class ConnChan;          // vyr/connection_channel.h
class LogFile;           // logging/log_file.h
class LuaInstanceCache;  // lua/instance_cache.h
struct LoadedState;      // state/state_sets.h: (state key, state sets)
struct StateSets;        // state/state_sets.h
struct ItemTables;       // lua/data_file_functions.h

struct RefType;

// ---- Log queues -----------------------------------------------------------

using LogAction = std::function<void()>;
using LogQueue = Queue<LogAction>;
using LogQueuePtr = std::shared_ptr<LogQueue>;

struct LogRefStuff {
  LogQueuePtr logChan;      // timing, lua and fetched-URL lines (discard queue for chat)
  LogQueuePtr httpLogChan;  // http-log.txt lines; always the main queue
};

// ---- Pages and the status cell ----------------------------------------------

using StatusPair = std::pair<Text, Text>;  // (status text, label of the step that fetched it)
// The session's status cell: a locked box holding nothing or a status.
struct StatusCell : OneSlotBox<std::optional<StatusPair>> {
  using OneSlotBox::OneSlotBox;
  // Set, while the cell is held, when a status fetch into it has failed: the
  // page-load row then takes that failure instead of asking the game again.
  std::atomic<bool> fetchFailed{false};
};
using StatusCellPtr = std::shared_ptr<StatusCell>;

using Page = std::pair<Text, Uri>;  // a good page: (bytes, final URI)

// A good page, or a failed one whose bytes carry a red error block.
struct PageResult {
  bool failed = false;
  Text body;
  Uri uri;
  // Why a failed page could not be fetched or processed; null for a good
  // page and for a page whose process-page script failed. Scripts that
  // fetch a page fail with it rather than take the error page for the game's.
  std::exception_ptr fetchFailure;
};

using PageWaiters = std::pair<Waiter<Page>, Waiter<StatusCellPtr>>;
using StatusWaiterAction = std::function<Waiter<StatusPair>()>;

struct ProcessingRefStuff {
  std::function<Waiter<PageResult>(const RefType&, const Uri&, const OptFormFields&)> processPage;
  std::function<PageWaiters(const RefType&, const Uri&, const OptFormFields&)> fetchPageAsync;
  // (ref, relative URI, form fields, page flag)
  std::function<PageWaiters(const RefType&, const Uri&, const OptFormFields&, bool)> requestPage;
  std::function<StatusWaiterAction(const RefType&, const Text&)> getCachedStatus;

  // Callbacks that must never run: each throws std::logic_error.
  static ProcessingRefStuff placeholder();
};

// ---- Connection and session ---------------------------------------------------

struct ConnectionType {
  std::optional<Text> cookie;  // Cookie header value sent to the game
  Text userAgent;
  Uri serverUri;  // base that request paths are resolved against
  std::shared_ptr<ConnChan> connChan;
};

using DbAction = std::function<void(sqlite3*)>;
using DbSubmitter = std::function<void(const RefType&, DbAction)>;

// Per-session cells, created once per session; shared by every reference
// of the session.
struct SessionDataType {
  Cell<StatusCellPtr> statusVarRef;
  Cell<std::optional<Text>> lastStatus;
  Cell<UtcTime> lastRequestDone;
  Cell<std::shared_ptr<const ItemTables>> itemTables;  // null until first use
  DbSubmitter logDbAction;
  DbSubmitter stateDbAction;
  Cell<std::shared_ptr<const LoadedState>> loadedState;  // null: nothing loaded
  std::shared_ptr<LuaInstanceCache> luaInstances;
  Cell<std::optional<Text>> lastStoredState;
};
using SessionDataPtr = std::shared_ptr<SessionDataType>;

struct OtherRefStuff {
  ConnectionType connection;
  SessionDataPtr sessionData;
};

struct ServerSessionType {
  std::shared_ptr<ConnChan> chatConnChan;
  std::shared_ptr<ConnChan> pageConnChan;
  SessionDataPtr sessionData;
};

// Program-wide cells and handles, built once at server start.
struct GlobalRefStuff {
  std::atomic<int> timingDepth{0};
  std::atomic<bool> scriptDownloadsBlocked{false};
  std::shared_ptr<LogFile> downloadLogHandle;  // files-downloaded.txt
  std::shared_ptr<LogFile> timingLogHandle;    // timing-log.txt
  std::shared_ptr<LogFile> luaLogHandle;       // lua-log.txt
  std::shared_ptr<LogFile> httpLogHandle;      // http-log.txt
};
using GlobalRefPtr = std::shared_ptr<GlobalRefStuff>;

// The per-request context. The reference built per connection and the
// program-wide one hold placeholders (see the accessors) that must never be
// read: reading one throws std::logic_error.
struct RefType {
  LogRefStuff logRefStuff;
  ProcessingRefStuff processingRefStuff = ProcessingRefStuff::placeholder();
  std::optional<OtherRefStuff> otherRefStuff;  // absent only in the program-wide reference
  std::optional<bool> stateAvailable;          // absent only in the program-wide reference
  GlobalRefPtr globalRefStuff;
};

// ---- Play-log row ---------------------------------------------------------------

struct LogItem {
  ZonedTime time;
  Text statusbefore;
  Text statusafter;
  std::shared_ptr<const StateSets> statebefore;  // null: none
  std::shared_ptr<const StateSets> stateafter;
  Text sessionid;
  Uri requestedurl;
  OptFormFields parameters;
  Uri retrievedurl;
  Text pagetext;
};

// ---- Composed accessors -----------------------------------------------------------

const ConnectionType& getConnection(const RefType& ref);
const SessionDataPtr& getSessionData(const RefType& ref);
const decltype(ProcessingRefStuff::processPage)& getProcessPage(const RefType& ref);
const decltype(ProcessingRefStuff::fetchPageAsync)& getFetchPageAsync(const RefType& ref);
const decltype(ProcessingRefStuff::requestPage)& getRequestPage(const RefType& ref);
// The ref's status callback applied to (ref, label).
StatusWaiterAction getStatusAction(const RefType& ref, const Text& label);
const LogQueuePtr& getLogChan(const RefType& ref);
std::atomic<int>& getTimingDepthRef(const RefType& ref);
std::atomic<bool>& getScriptBlockedRef(const RefType& ref);
// RefType.stateAvailable; throws std::logic_error on the placeholder.
bool canReadState(const RefType& ref);

// The game status text of the request (label "readstatus").
Text readstatus(const RefType& ref);
// Makes sure the session's current status is fetched; drops the result.
void statecheck(const RefType& ref, const Text& label);
// The session's loaded-state cell; InternalError "Invalid state while
// trying to read" when the ref's state is not available.
Cell<std::shared_ptr<const LoadedState>>& getStateRef(const RefType& ref);

// ---- Exceptions -----------------------------------------------------------------
// what() is the display text shown on the console, in status-500 replies and
// in script errors.

class InternalError : public std::exception {
 public:
  explicit InternalError(Text message);
  const Text& message() const { return message_; }
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  Text message_;
  Text display_;
};

// A failure of the user's input or of a script bridge check: "user error (m)".
class UserError : public std::exception {
 public:
  explicit UserError(Text message);
  const Text& message() const { return message_; }
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  Text message_;
  Text display_;
};

class ConnectionException : public std::exception {
 public:
  const char* what() const noexcept override { return display_.c_str(); }

 protected:
  explicit ConnectionException(Text display) : display_(std::move(display)) {}

 private:
  Text display_;
};

class UrlMismatchException : public ConnectionException {
 public:
  UrlMismatchException(Text requested, Uri received);
  const Text& requested() const { return requested_; }
  const Uri& received() const { return received_; }

 private:
  Text requested_;
  Uri received_;
};

class NotLoggedInException : public ConnectionException {
 public:
  NotLoggedInException();
};

class ApiPageException : public ConnectionException {
 public:
  explicit ApiPageException(Text page);
  const Text& page() const { return page_; }

 private:
  Text page_;
};

class HttpRequestException : public ConnectionException {
 public:
  // `underlying` is the display text of the failure behind it.
  HttpRequestException(const Uri& uri, const Text& underlying);
};

// The display text of any failure caught at a boundary.
Text displayText(const std::exception& e);

}  // namespace quorvane
