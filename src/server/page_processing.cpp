#include "server/page_processing.h"

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "concurrency/spawn.h"
#include "concurrency/waiter.h"
#include "logging/form_fields.h"
#include "logging/logging.h"
#include "logging/printed_form.h"
#include "lua/runners.h"
#include "responses/responses.h"
#include "server/page_load_log.h"
#include "state/state_sets.h"
#include "vyr/api.h"
#include "vyr/command.h"
#include "vyr/http.h"
#include "vyr/util.h"

namespace quorvane {

namespace {

// The loaded state sets of `ref`, or null when its state is not available.
std::shared_ptr<const StateSets> stateOf(const RefType& ref) {
  if (!canReadState(ref)) return nullptr;
  std::shared_ptr<const LoadedState> loaded = getStateRef(ref).get();
  if (!loaded) return nullptr;
  return std::shared_ptr<const StateSets>(loaded, &loaded->sets);
}

// Fetches the status into the held, empty `slot` of `cell`. A failure
// leaves the slot empty and marks the cell.
StatusPair fetchIntoCell(const RefType& ref, StatusCell& cell, std::optional<StatusPair>& slot, const Text& label) {
  Text text;
  try {
    text = getStatus(ref);
  } catch (...) {
    cell.fetchFailed = true;
    throw;
  }
  getSessionData(ref)->lastStatus.set(text);
  slot = StatusPair{text, label};
  return *slot;
}

// The status after a page. Holding the cell waits while the prefetch fills
// it; when the prefetch has not begun yet the row fills it itself, but a
// prefetch that failed is not repeated: that would ask the game once more
// and hide the first failure.
Text readStatusAfterPage(const RefType& ref, StatusCell& cell) {
  auto held = cell.lock();
  if (*held) return (*held)->first;
  if (cell.fetchFailed) throw InternalError("Error getting after-page-load status");
  return fetchIntoCell(ref, cell, *held, "processpage:after").first;
}

void appendFields(FormFields& to, const OptFormFields& from) {
  if (from) to.insert(to.end(), from->begin(), from->end());
}

// The page-load row of one processed page; runs on a thread of its own so
// the reply never waits for it.
void writePageLoadRow(const RefType& ref, const StatusWaiterAction& statusBefore, const ZonedTime& time,
                      const std::shared_ptr<const StateSets>& stateBefore, const Uri& requestUri,
                      const OptFormFields& params, const Uri& finalUri, Text body,
                      const Waiter<StatusCellPtr>& statusCellWaiter,
                      const std::shared_ptr<const StateSets>& stateAfter) {
  try {
    Text statusBeforeText = statusBefore().get().first;
    StatusCellPtr cell = statusCellWaiter.get();
    if (!cell) throw InternalError("Error getting after-page-load status");
    Text statusAfterText = readStatusAfterPage(ref, *cell);
    log_page_result(ref, statusBeforeText, time, stateBefore, requestUri, params, finalUri, std::move(body),
                    statusAfterText, stateAfter);
  } catch (const std::exception& e) {
    consoleLine("processpage logging error: " + displayText(e));
  }
}

PageResult goodPage(Text body, Uri uri) { return PageResult{false, std::move(body), std::move(uri), nullptr}; }

// `why` is set when the page could not be fetched or processed at all.
PageResult failedPage(Text body, Uri uri, std::exception_ptr why = nullptr) {
  return PageResult{true, std::move(body), std::move(uri), std::move(why)};
}

}  // namespace

FormFields pageScriptParams(const Uri& requestUri, const Uri* finalUri, const OptFormFields& params) {
  FormFields out;
  appendFields(out, decodeUriQuery(requestUri));
  if (finalUri) appendFields(out, decodeUriQuery(*finalUri));
  appendFields(out, params);
  return out;
}

ProcessingRefStuff pageProcessingCallbacks() {
  return ProcessingRefStuff{processpage, fetchPageAsync, serverRequest, get_cached_status};
}

RefType make_ref(const RefType& ref) {
  RefType ref1 = ref;
  ref1.processingRefStuff = pageProcessingCallbacks();
  try {
    statecheck(ref1, "proxy:statecheck");
    loadState(ref1);
    ref1.stateAvailable = true;
  } catch (const std::exception& e) {
    consoleLine("loadstate exception: " + displayText(e));
    ref1.stateAvailable = false;
  }
  return ref1;
}

PageWaiters fetchPageAsync(const RefType& ref, const Uri& requestUri, const OptFormFields& params) {
  logRetrieveFilePrinted(ref, showValue(requestUri), showFormFieldsMasked(params));
  // No thread of its own waits for the page: the request's reply waiter
  // already runs whether or not anyone asks, and a second one would only
  // cost a thread hand-off on every page.
  return getRequestPage(ref)(ref, requestUri, params, true);
}

Waiter<PageResult> fetch_page_raw(const RefType& ref, const Uri& requestUri, const OptFormFields& params) {
  PageWaiters waiters = getFetchPageAsync(ref)(ref, requestUri, params);
  return waiters.first.then([](const Page& page) { return goodPage(page.first, page.second); });
}

namespace {

// What processpage records before the fetch, for the page-load row.
struct BeforeFetch {
  StatusWaiterAction status;  // bound to the previous page's status cell
  ZonedTime time;
  std::shared_ptr<const StateSets> state;
};

// The processing thread's work: waits for the page, runs the process-page
// script over it and starts the page-load row. Never fails.
PageResult processFetchedPage(const RefType& ref, const Uri& requestUri, const OptFormFields& params,
                              const BeforeFetch& before, const PageWaiters& waiters) {
  const Text uriText = requestUri.text();
  try {
    Page fetched = logTimeInterval(ref, "fetchpage: " + uriText, [&] { return waiters.first.get(); });
    Text& body = fetched.first;
    Uri& finalUri = fetched.second;
    auto outcome = logTimeInterval(ref, "processing: " + uriText, [&] {
      return run_process_page_script(ref, requestUri, finalUri, body, pageScriptParams(requestUri, &finalUri, params));
    });
    std::shared_ptr<const StateSets> stateAfter = stateOf(ref);
    const ScriptFailure* failure = std::get_if<ScriptFailure>(&outcome);
    const Text report = failure ? failure->report() : Text();
    // Built before the fetched page moves on to the page-load row.
    PageResult result = failure ? failedPage(insert_error_message("process-page.lua error: " + report, body), finalUri)
                                : goodPage(std::get<Text>(std::move(outcome)), finalUri);
    spawn("processpage log", [ref, before, requestUri, params, finalUri = std::move(finalUri), body = std::move(body),
                              statusCellWaiter = waiters.second, stateAfter]() mutable {
      writePageLoadRow(ref, before.status, before.time, before.state, requestUri, params, finalUri, std::move(body),
                       statusCellWaiter, stateAfter);
    });
    if (failure) consoleLine("Error processing page[" + uriText + "]: " + report);
    return result;
  } catch (const std::exception& e) {
    const Text text = displayText(e);
    consoleLine("Exception while processing page[" + uriText + "]: " + text);
    return failedPage(insert_error_message("process-page.lua exception: " + text, "{ Quorvane page processing. }"),
                      Uri::parse("/error"), std::current_exception());
  }
}

}  // namespace

Waiter<PageResult> processpage(const RefType& ref, const Uri& requestUri, const OptFormFields& params) {
  BeforeFetch before{getStatusAction(ref, "process"), nowZoned(), stateOf(ref)};
  PageWaiters waiters = getFetchPageAsync(ref)(ref, requestUri, params);
  return spawnWaiter("processpage", [ref, requestUri, params, before = std::move(before), waiters] {
    return processFetchedPage(ref, requestUri, params, before, waiters);
  });
}

StatusPair readStatusCell(const RefType& ref, StatusCell& cell, const Text& label) {
  auto held = cell.lock();  // taken: being fetched by another reader, who puts it back
  if (*held) return **held;
  return fetchIntoCell(ref, cell, *held, label);
}

StatusWaiterAction get_cached_status(const RefType& ref, const Text& label) {
  StatusCellPtr cell = getSessionData(ref)->statusVarRef.get();
  return [ref, cell, label] {
    return Waiter<StatusPair>::lazy([ref, cell, label] { return readStatusCell(ref, *cell, label); });
  };
}

}  // namespace quorvane
