/*
 * Turns one processed page into an insert on the session's play log. log_page_result first makes
 * sure that the loaded state and the cookie identify the session, then packs its arguments into a
 * LogItem. print_log_msg converts that item to column values on the calling thread and queues a
 * database action that owns them. Checks and conversion come before queuing, so a throw from
 * either leaves no row behind.
 */
#include "server/page_load_log.h"

#include <map>
#include <utility>
#include <vector>

#include "logging/form_fields.h"
#include "logging/printed_form.h"
#include "state/state_sets.h"

namespace quorvane {

// The placeholders are filled by position, so the column list must keep the order in which
// pageLoadRowValues appends its values.
const char* const pageLoadInsertSql =
    "INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, stateafter, sessionid, requestedurl, "
    "parameters, retrievedurl, pagetext) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

namespace {

// A value the state loader puts into the session set; its presence is the
// condition for writing a row.
Text sessionValue(const RefType& ref, const Text& name) {
  // This test only prints; the call goes on, and a null state is refused below.
  if (!canReadState(ref)) {
    consoleLine("State invalid while logging and trying to get session state");
  }
  std::shared_ptr<const LoadedState> loaded = getStateRef(ref).get();
  if (!loaded) throw InternalError("No state loaded while logging");
  auto it = loaded->sets.session.find(name);
  if (it == loaded->sets.session.end()) throw InternalError("No session value while logging: " + name);
  return it->second;
}

// [("character",fromList [...]),("ascension",fromList [...]),("day",fromList [...])]
Text printedState(const std::shared_ptr<const StateSets>& sets) {
  if (!sets) throw InternalError("Invalid state while logging");
  // The session set is left out of the printed state. The maps are ordered by key, so equal sets
  // print the same text.
  std::vector<std::pair<Text, std::map<Text, Text>>> printed = {
      {"character", sets->character}, {"ascension", sets->ascension}, {"day", sets->day}};
  return showValue(printed);
}

}  // namespace

DbParams pageLoadRowValues(LogItem item) {
  DbParams values;
  values.reserve(10);
  values.emplace_back(showValue(item.time));
  values.emplace_back(item.statusbefore);
  values.emplace_back(item.statusafter);
  values.emplace_back(printedState(item.statebefore));
  values.emplace_back(printedState(item.stateafter));
  values.emplace_back(item.sessionid);
  values.emplace_back(showValue(item.requestedurl));
  // The form is masked before it is printed, so the raw field values do not reach this column.
  if (item.parameters) {
    values.emplace_back(showValue(*maskFormFields(item.parameters)));
  } else {
    values.emplace_back(std::nullopt);
  }
  values.emplace_back(showValue(item.retrievedurl));
  values.emplace_back(std::move(item.pagetext));
  return values;
}

void print_log_msg(const RefType& ref, LogItem item) {
  DbParams values = pageLoadRowValues(std::move(item));
  // The action keeps its own copy of the values because it can run after this call has returned.
  getSessionData(ref)->logDbAction(ref, [values = std::move(values)](sqlite3* db) {
    dbExecute(db, pageLoadInsertSql, values);
  });
}

void log_page_result(const RefType& ref, const Text& statusBefore, const ZonedTime& time,
                     std::shared_ptr<const StateSets> stateBefore, const Uri& requestedUri,
                     const OptFormFields& params, const Uri& retrievedUri, Text pageText,
                     const Text& statusAfter, std::shared_ptr<const StateSets> stateAfter) {
  // Both results are dropped: the calls are made for the exception they throw when a value is
  // missing.
  sessionValue(ref, "character");
  sessionValue(ref, "ascension number");
  std::optional<Text> sessionId = getSessionId(getConnection(ref).cookie);
  if (!sessionId) throw InternalError("No session id while logging");
  print_log_msg(ref, LogItem{time, statusBefore, statusAfter, std::move(stateBefore), std::move(stateAfter),
                             *sessionId, requestedUri, params, retrievedUri, std::move(pageText)});
}

}  // namespace quorvane
