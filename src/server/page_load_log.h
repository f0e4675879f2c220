#pragma once
// The page-load row: one row of the play log's `pageloads` table for every
// page that passes through the page processor.
#include <memory>

#include "text.h"
#include "vyr/times.h"
#include "vyr/uri.h"
#include "vyr/util.h"
#include "vyr/util_types.h"

namespace quorvane {

// Writes the row of one processed page. Throws (and writes nothing) when the
// request's state is not available (after the console line "State invalid
// while logging and trying to get session state"), when the session set
// lacks "character" or "ascension number", when there is no session id, or
// when the play log cannot be named.
void log_page_result(const RefType& ref, const Text& statusBefore, const ZonedTime& time,
                     std::shared_ptr<const StateSets> stateBefore, const Uri& requestedUri,
                     const OptFormFields& params, const Uri& retrievedUri, Text pageText,
                     const Text& statusAfter, std::shared_ptr<const StateSets> stateAfter);

// Queues the insert of `item` on the session's play log; returns once queued.
// InternalError "Invalid state while logging" when a state is absent.
void print_log_msg(const RefType& ref, LogItem item);

// The ten column values of `item` in column order; only `parameters` can be
// absent. Form field values are masked as in every log.
DbParams pageLoadRowValues(LogItem item);

// The insert statement of one row.
extern const char* const pageLoadInsertSql;

}  // namespace quorvane
