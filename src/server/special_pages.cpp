/*
 * Answers four fixed paths itself. specialPage hands check_pwd a function that picks the page by
 * path, so no page code runs until the request's pwd field has matched the one in the session's
 * status. Clearing the script cache and showing logs end in a short HTML answer made here. The
 * settings page and a permitted automation script end in handlereq instead, the first after
 * applying a state change and the second with the page the script or its failure gave.
 */
#include "server/special_pages.h"

#include <variant>

#include "lua/instance_cache.h"
#include "lua/runners.h"
#include "playlog/log_page.h"
#include "responses/responses.h"
#include "server/printer_step.h"
#include "server/request_handler.h"
#include "state/state_sets.h"
#include "vyr/api.h"
#include "vyr/util.h"

namespace quorvane {

namespace {

HttpResponse clearScriptCache(const RefType& ref1) {
  clearLuaInstances(*getSessionData(ref1));
  getScriptBlockedRef(ref1) = false;
  return makeHtmlResponse("Cleared Lua script cache.", {});
}

HttpResponse logsPage(const FormFields& allParams) {
  std::optional<Text> which = firstParam(allParams, "which");
  Text pwd = firstParam(allParams, "pwd").value_or("");
  return makeHtmlResponse(customLogsPage(which, pwd), {});
}

// No action field means the page is only being viewed, and a missing stateset, name or value
// likewise changes nothing. An unknown action throws before those fields are read.
void settingsAction(const RefType& ref1, const FormFields& allParams) {
  std::optional<Text> action = firstParam(allParams, "action");
  if (!action) return;
  if (*action != "set state") throw InternalError("Custom settings action not recognized: " + *action);
  std::optional<Text> stateset = firstParam(allParams, "stateset");
  std::optional<Text> name = firstParam(allParams, "name");
  std::optional<Text> value = firstParam(allParams, "value");
  if (!stateset || !name || !value) return;
  // An empty value removes the name instead of storing an empty text, so this form cannot give a
  // name an empty value.
  if (value->empty()) {
    unsetState(ref1, *stateset, *name);
  } else {
    setState(ref1, *stateset, *name, *value);
  }
}

HttpResponse settingsPage(const RefType& ref1, const Uri& requestUri, const OptFormFields& params,
                          const FormFields& allParams) {
  // The change comes before the page is built; when it throws, no page is made.
  settingsAction(ref1, allParams);
  return handlereq(ref1, requestUri, requestUri, {}, params, "Empty page.");
}

HttpResponse automationScriptPage(const RefType& ref1, const Uri& requestUri, const OptFormFields& params,
                                  const FormFields& allParams) {
  // Only reached through final_state_check, so the state is readable here.
  if (!automationAllowed(ref1)) {
    return makeHtmlResponse(
        "Automation is currently disabled (scripts are not allowed to download pages). Go to the quorvane "
        "settings to change it.",
        {});
  }
  auto outcome = run_intercept_script(ref1, requestUri, allParams, requestType(params));
  Text page;
  Uri uri;
  // The outcome is either a failure or a Page. A failure becomes an ordinary page under /error, so
  // both cases go on through the same handlereq call.
  if (const ScriptFailure* failure = std::get_if<ScriptFailure>(&outcome)) {
    Text text = "intercept.lua error: " + failure->report();
    consoleLine(text);
    page = insert_error_message(text, "{ Quorvane automation script. }");
    uri = Uri::parse("/error");
  } else {
    std::tie(page, uri) = std::get<Page>(outcome);
  }
  return handlereq(ref1, requestUri, uri, {}, params, page);
}

}  // namespace

// Duplicates are settled by order: with pwd=a in the query and pwd=b in the body, a scan of
// allParams gives a.
std::optional<Text> firstParam(const FormFields& fields, const Text& name) {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return std::nullopt;
}

bool isSpecialPath(const Text& path) {
  return path == "/custom-clear-lua-script-cache" || path == "/custom-logs" || path == "/custom-settings" ||
         path == "/quorvane-automation-script";
}

HttpResponse check_pwd(const RefType& ref1, const FormFields& allParams, const std::function<HttpResponse()>& page) {
  ApiInfo info = getApiInfo(ref1);
  std::optional<Text> given = firstParam(allParams, "pwd");
  // A request without pwd is refused without reading info.pwd(), which may hold an error in place
  // of a text.
  if (given && *given == info.pwd()) return page();
  return makeHtmlResponse("Invalid pwd field", {});
}

HttpResponse specialPage(const RefType& ref1, const Uri& requestUri, const OptFormFields& params,
                         const FormFields& allParams) {
  const Text& path = requestUri.path();
  return check_pwd(ref1, allParams, [&]() -> HttpResponse {
    if (path == "/custom-clear-lua-script-cache") return clearScriptCache(ref1);
    if (path == "/custom-logs") return logsPage(allParams);
    if (path == "/custom-settings") return settingsPage(ref1, requestUri, params, allParams);
    if (path == "/quorvane-automation-script") return automationScriptPage(ref1, requestUri, params, allParams);
    // Reached when a path passes neither this chain nor isSpecialPath; a new page needs an entry
    // in both.
    throw InternalError("Not a special page: " + path);
  });
}

}  // namespace quorvane
