#pragma once
// The per-request reference of a page request and the page callbacks behind
// it: the processed fetch (process-page script and page-load row), the raw
// fetch used for chat, and the session's status cache.
//
// The status cell (SessionDataType.statusVarRef) is a one-slot box with
// three states: full with nothing (empty), taken (being fetched: a reader
// waits until it is put back), full with a status (filled). One status fetch
// serves every reader of one cell.
#include "concurrency/waiter.h"
#include "text.h"
#include "vyr/uri.h"
#include "vyr/util_types.h"

namespace quorvane {

// `ref` with the four page callbacks and its stateAvailable set to whether
// the status check and the state load succeeded (a failure prints
// "loadstate exception: " and the failure). Never fails.
RefType make_ref(const RefType& ref);

// The page callbacks as make_ref installs them (processPage, fetchPageAsync,
// requestPage = serverRequest, getCachedStatus).
ProcessingRefStuff pageProcessingCallbacks();

// Starts fetching and processing the page; the waiter yields the processed
// page, or a failed page with its red block. Never fails its caller.
Waiter<PageResult> processpage(const RefType& ref, const Uri& requestUri, const OptFormFields& params);

// Writes the fetched-URL line and sends the request with a new status cell;
// returns the page waiter and the waiter of the status cell it installed.
PageWaiters fetchPageAsync(const RefType& ref, const Uri& requestUri, const OptFormFields& params);

// The fetch without script and page-load row; the waiter yields a good page
// or rethrows the fetch's failure.
Waiter<PageResult> fetch_page_raw(const RefType& ref, const Uri& requestUri, const OptFormFields& params);

// The action yielding the status of the session's cell as it is now: the
// stored (text, label) when filled, else one fetch with getStatus whose text
// also becomes the session's lastStatus. A failed fetch leaves the cell
// empty and fails the waiter.
StatusWaiterAction get_cached_status(const RefType& ref, const Text& label);

// The status held by `cell`, fetched into it (labelled `label`) when it is
// empty; waits while another reader is fetching it. A failed fetch leaves
// the cell empty with its fetchFailed set.
StatusPair readStatusCell(const RefType& ref, StatusCell& cell, const Text& label);

// The parameter list scripts get for a page: the request URI's query pairs,
// then the final URI's (when given), then the form fields, each where present.
FormFields pageScriptParams(const Uri& requestUri, const Uri* finalUri, const OptFormFields& params);

}  // namespace quorvane
