/*
 * Gives a request's reference its accessors and gives the exceptions their display text. The
 * accessors reach through the optional and shared parts of a RefType and turn an absent part into
 * a std::logic_error that names it, instead of dereferencing nothing. Status reads go through the
 * callback stored in the reference, and the loaded-state cell is handed out only when the
 * reference says state is available. The exceptions compose their text at construction, so what()
 * just returns a stored string.
 */
#include "vyr/util_types.h"

#include "logging/printed_form.h"

namespace quorvane {

namespace {

// Being noreturn lets the placeholder callbacks below have result types and yet no return
// statement.
[[noreturn]] void placeholderRead(const char* what) {
  throw std::logic_error(std::string("placeholder read: ") + what);
}

const OtherRefStuff& otherOf(const RefType& ref) {
  if (!ref.otherRefStuff) placeholderRead("RefType.otherRefStuff");
  return *ref.otherRefStuff;
}

// Hands out a mutable object from a const reference: the constness covers the pointer, not what it
// points to.
GlobalRefStuff& globalOf(const RefType& ref) {
  if (!ref.globalRefStuff) placeholderRead("RefType.globalRefStuff");
  return *ref.globalRefStuff;
}

}  // namespace

// The failure comes when a callback is called, not when it is fetched: getProcessPage on a default
// RefType succeeds and returns a function that throws.
ProcessingRefStuff ProcessingRefStuff::placeholder() {
  ProcessingRefStuff p;
  p.processPage = [](const RefType&, const Uri&, const OptFormFields&) -> Waiter<PageResult> {
    placeholderRead("ProcessingRefStuff.processPage");
  };
  p.fetchPageAsync = [](const RefType&, const Uri&, const OptFormFields&) -> PageWaiters {
    placeholderRead("ProcessingRefStuff.fetchPageAsync");
  };
  p.requestPage = [](const RefType&, const Uri&, const OptFormFields&, bool) -> PageWaiters {
    placeholderRead("ProcessingRefStuff.requestPage");
  };
  p.getCachedStatus = [](const RefType&, const Text&) -> StatusWaiterAction {
    placeholderRead("ProcessingRefStuff.getCachedStatus");
  };
  return p;
}

const ConnectionType& getConnection(const RefType& ref) { return otherOf(ref).connection; }

const SessionDataPtr& getSessionData(const RefType& ref) {
  const SessionDataPtr& data = otherOf(ref).sessionData;
  if (!data) placeholderRead("OtherRefStuff.sessionData");
  return data;
}

const decltype(ProcessingRefStuff::processPage)& getProcessPage(const RefType& ref) {
  return ref.processingRefStuff.processPage;
}

const decltype(ProcessingRefStuff::fetchPageAsync)& getFetchPageAsync(const RefType& ref) {
  return ref.processingRefStuff.fetchPageAsync;
}

const decltype(ProcessingRefStuff::requestPage)& getRequestPage(const RefType& ref) {
  return ref.processingRefStuff.requestPage;
}

// Only builds the action; the status is waited for when a caller runs it and calls get() on the
// waiter.
StatusWaiterAction getStatusAction(const RefType& ref, const Text& label) {
  return ref.processingRefStuff.getCachedStatus(ref, label);
}

const LogQueuePtr& getLogChan(const RefType& ref) { return ref.logRefStuff.logChan; }

std::atomic<int>& getTimingDepthRef(const RefType& ref) { return globalOf(ref).timingDepth; }

std::atomic<bool>& getScriptBlockedRef(const RefType& ref) { return globalOf(ref).scriptDownloadsBlocked; }

bool canReadState(const RefType& ref) {
  if (!ref.stateAvailable) placeholderRead("RefType.stateAvailable");
  return *ref.stateAvailable;
}

Text readstatus(const RefType& ref) { return getStatusAction(ref, "readstatus")().get().first; }

void statecheck(const RefType& ref, const Text& label) { getStatusAction(ref, label)().get(); }

// The availability check comes first, so a placeholder reference fails with std::logic_error and a
// reference marked false with InternalError, before the session is touched.
Cell<std::shared_ptr<const LoadedState>>& getStateRef(const RefType& ref) {
  if (!canReadState(ref)) throw InternalError("Invalid state while trying to read");
  return getSessionData(ref)->loadedState;
}

InternalError::InternalError(Text message)
    : message_(std::move(message)), display_("InternalError " + showText(message_)) {}

UserError::UserError(Text message)
    : message_(std::move(message)), display_("user error (" + message_ + ")") {}

// The base is initialised before the members, so the text is composed from both arguments before
// they are moved from.
UrlMismatchException::UrlMismatchException(Text requested, Uri received)
    : ConnectionException("Error loading URL: " + requested + ", received: " + received.printed()),
      requested_(std::move(requested)),
      received_(std::move(received)) {}

NotLoggedInException::NotLoggedInException() : ConnectionException("Not logged in") {}

ApiPageException::ApiPageException(Text page)
    : ConnectionException("Error loading API, page returned: " + page), page_(std::move(page)) {}

// Failures show the path alone: no scheme, host or query.
HttpRequestException::HttpRequestException(const Uri& uri, const Text& underlying)
    : ConnectionException("Network connection error while loading " + uri.path() + " (exception: " + underlying +
                          ")") {}

Text displayText(const std::exception& e) { return e.what(); }

}  // namespace quorvane
