/*
 * Answers a page request by choosing a road from its path and form fields, with a reference made
 * for this request. Special pages and logins pass through final_state_check, which may replace
 * them with a plain fetch. The normal road obtains a page, by intercept script or fetch, then lets
 * the automate script rewrite its body and hands it to the printer step. A failed fetch, intercept
 * or automate script ends that road early with an error page.
 */
#include "server/request_handler.h"

#include <variant>

#include "concurrency/spawn.h"
#include "hardcoded_game_stuff/data_files.h"
#include "logging/logging.h"
#include "lua/runners.h"
#include "responses/responses.h"
#include "server/login.h"
#include "server/page_processing.h"
#include "server/printer_step.h"
#include "server/special_pages.h"
#include "state/state_json.h"
#include "state/state_sets.h"
#include "vyr/util.h"

namespace quorvane {

// The setting is looked up only once the state is known to be readable. An absent setting differs
// from "no", so automation is on by default.
bool automationAllowed(const RefType& ref) {
  return canReadState(ref) && getState(ref, "character", "run automation scripts") != std::optional<Text>("no");
}

namespace {

// The page the normal road starts from: the intercept script's when
// automation is allowed, else the plain fetch. `all` is allParams of the
// request.
PageResult firstPage(const RefType& ref1, const Uri& requestUri, const OptFormFields& params, const FormFields& all,
                     bool allowed) {
  const Text uriText = requestUri.text();
  if (!allowed) {
    return logTimeInterval(ref1, "run getpage for: " + uriText,
                           [&] { return getProcessPage(ref1)(ref1, requestUri, params).get(); });
  }
  auto outcome = logTimeInterval(ref1, "intercepting: " + uriText, [&] {
    return run_intercept_script(ref1, requestUri, all, requestType(params));
  });
  if (const ScriptFailure* failure = std::get_if<ScriptFailure>(&outcome)) {
    Text text = "intercept.lua error: " + failure->report();
    consoleLine(text);
    // Marked as failed so that normalRoad sends this body as it stands, without the automate and
    // printer scripts.
    return PageResult{true, insert_error_message(text, "{ No page loaded. }"), Uri::parse("/error"), nullptr};
  }
  auto& [body, uri] = std::get<Page>(outcome);
  return PageResult{false, std::move(body), std::move(uri), nullptr};
}

HttpResponse normalRoad(const RefType& ref, const RefType& ref1, const Uri& requestUri, const OptFormFields& params) {
  const Text uriText = requestUri.text();
  const bool canRead = canReadState(ref1);
  // Must come before firstPage, which may send the logout itself.
  if (requestUri.path() == "/logout.php" && canRead) storeStateJSON(ref1);
  const FormFields all = allParams(requestUri, params);
  PageResult page = firstPage(ref1, requestUri, params, all, automationAllowed(ref1));
  if (page.failed) return makeHtmlResponse(std::move(page.body), {});

  // The state is loaded again after the fetch when it was unreadable before it, or when the page
  // ended in the afterlife. Automation is therefore asked about anew: the automate script can run
  // on a page whose intercept step was skipped.
  RefType ref2 = canRead && page.uri.path() != "/afterlife.php"
                     ? ref1
                     : logTimeInterval(ref, "make ref-2 for: " + uriText, [&] { return make_ref(ref); });
  if (automationAllowed(ref2)) {
    auto outcome = logTimeInterval(ref2, "automating: " + uriText, [&] {
      return run_automate_script(ref2, requestUri, page.uri, page.body, all);
    });
    if (const ScriptFailure* failure = std::get_if<ScriptFailure>(&outcome)) {
      Text text = "automate.lua error: " + failure->report();
      consoleLine(text);
      return makeHtmlResponse(insert_error_message(text, page.body), {});
    }
    page.body = std::get<Text>(std::move(outcome));
  }
  return logTimeInterval(ref2, "run handle request for: " + uriText,
                         [&] { return handlereq(ref2, requestUri, page.uri, {}, params, page.body); });
}

}  // namespace

// A "/login.php" request without form fields takes the normal road; with them it is a login.
Road chooseRoad(const Uri& requestUri, const OptFormFields& params) {
  const Text& path = requestUri.path();
  if (isSpecialPath(path)) return Road::SpecialPage;
  if (path == "/login.php" && params) return Road::Login;
  return Road::Normal;
}

FormFields allParams(const Uri& requestUri, const OptFormFields& params) {
  // For "?a=1" with the form field a=2 the list is a=1, a=2; the null stands for the final URI,
  // not known before the fetch.
  return pageScriptParams(requestUri, nullptr, params);
}

Text requestType(const OptFormFields& params) { return params ? "POST" : "GET"; }

HttpResponse proxy_handler(const Uri& requestUri, const OptFormFields& params, const RefType& ref) {
  // Spawned, so the reply does not wait for the check.
  spawn("check_data_files", [] { check_data_files(); });
  const Text uriText = requestUri.text();
  RefType ref1 = logTimeInterval(ref, "make ref for: " + uriText, [&] { return make_ref(ref); });
  return logTimeInterval(ref1, "run handler for: " + uriText, [&]() -> HttpResponse {
    switch (chooseRoad(requestUri, params)) {
      case Road::SpecialPage:
        return final_state_check(ref1, requestUri, params, [&] {
          return specialPage(ref1, requestUri, params, allParams(requestUri, params));
        });
      case Road::Login:
        // `params` can be dereferenced here because chooseRoad picks Login only when form fields
        // are present.
        return final_state_check(ref1, requestUri, params,
                                 [&] { return handleLogin(ref, ref1, requestUri, *params); });
      case Road::Normal:
        break;
    }
    return normalRoad(ref, ref1, requestUri, params);
  });
}

}  // namespace quorvane
