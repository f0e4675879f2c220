/*
 * Ends a page request: one function turns a page into the HTML reply by way of the printer script,
 * the other decides whether a special answer may run and otherwise falls back to a plain fetch,
 * which mostly ends in the first.
 */
#include "server/printer_step.h"

#include <variant>

#include "logging/logging.h"
#include "lua/runners.h"
#include "responses/responses.h"
#include "server/page_processing.h"
#include "vyr/util.h"

namespace quorvane {

HttpResponse handlereq(const RefType& ref, const Uri& requestUri, const Uri& finalUri,
                       const Headers& extraHeaders, const OptFormFields& params, const Text& page) {
  auto outcome = logTimeInterval(ref, "printing: " + requestUri.text(), [&] {
    return run_printer_script(ref, requestUri, finalUri, page, pageScriptParams(requestUri, &finalUri, params));
  });
  Text body;
  // The block goes into the page as it was before printing, so a broken script still leaves the
  // player a page.
  if (const ScriptFailure* failure = std::get_if<ScriptFailure>(&outcome)) {
    body = insert_error_message("printer.lua error: " + failure->report(), page);
  } else {
    body = std::get<Text>(std::move(outcome));
  }
  return logTimeInterval(ref, "making response", [&] { return makeHtmlResponse(std::move(body), extraHeaders); });
}

HttpResponse final_state_check(const RefType& ref1, const Uri& requestUri, const OptFormFields& params,
                               const SpecialAnswer& answer) {
  const Text& path = requestUri.path();
  if (canReadState(ref1) || path == "/login.php" || path == "/afterlife.php") return answer();
  consoleLine(
      "Error: Can't read state! Don't log in for the first time in a day while in a fight or choice noncombat, "
      "and don't log in while in valhalla!");
  PageResult page = getProcessPage(ref1)(ref1, requestUri, params).get();
  if (page.failed) return makeHtmlResponse(page.body, {});
  // The URI the fetch ended at is tested, not the requested one: a request for "/main.php" that
  // lands on "/fight.php" gets the red block and skips the printer.
  const Text& finalPath = page.uri.path();
  if (finalPath == "/fight.php" || finalPath == "/choice.php") {
    return makeHtmlResponse(insert_error_message("Error: quorvane can't read state!", page.body), {});
  }
  return handlereq(ref1, requestUri, page.uri, {}, params, page.body);
}

}  // namespace quorvane
