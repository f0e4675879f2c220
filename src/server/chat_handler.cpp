/*
 * Sends a chat request through a copy of its reference whose callbacks skip page processing, and
 * lets a Lua script shape the answer. A submitted message goes to the sendchat script first, which
 * can answer without the game being asked. Otherwise the request is forwarded, and just the
 * new-messages reply then passes through the chat script. When a script fails, the console gets
 * its report and the browser gets the game's own answer.
 */
#include "server/chat_handler.h"

#include <variant>

#include "lua/runners.h"
#include "responses/responses.h"
#include "server/page_processing.h"
#include "vyr/http.h"
#include "vyr/util.h"

namespace quorvane {

namespace {

const Headers& jsonHeaders() {
  static const Headers headers = {{"Content-Type", "application/json; charset=UTF-8"},
                                  {"Cache-Control", "no-cache"}};
  return headers;
}

// Chat requests fetch without page processing, status cell or fetched-URL line.
RefType chatRef(const RefType& ref) {
  RefType chat = ref;
  chat.processingRefStuff = ProcessingRefStuff{
      fetch_page_raw,
      [](const RefType& r, const Uri& uri, const OptFormFields& params) {
        return serverRequest(r, uri, params, false);
      },
      serverRequest, get_cached_status};
  return chat;
}

}  // namespace

HttpResponse chat_handler(const Uri& requestUri, const OptFormFields& params, const RefType& ref) {
  const RefType chat = chatRef(ref);
  const Text& path = requestUri.path();
  if (path == "/submitnewchat.php") {
    // Nothing has been fetched yet, so null stands for the final address and its query adds no
    // parameters.
    auto outcome = run_sendchat_script(chat, requestUri, pageScriptParams(requestUri, nullptr, params));
    if (const ScriptFailure* failure = std::get_if<ScriptFailure>(&outcome)) {
      consoleLine("sendchat error: " + failure->report());
    } else if (!std::get<Text>(outcome).empty()) {
      // Returning here skips the fetch; an empty script answer falls through to it.
      return makeResponse(std::get<Text>(std::move(outcome)), jsonHeaders());
    }
  }
  PageResult fetched = getProcessPage(chat)(chat, requestUri, params).get();
  Text answer = fetched.body;
  if (path == "/newchatmessages.php") {
    auto outcome = run_chat_script(chat, requestUri, fetched.uri, fetched.body,
                                   pageScriptParams(requestUri, &fetched.uri, params));
    if (const ScriptFailure* failure = std::get_if<ScriptFailure>(&outcome)) {
      consoleLine("chat error: " + failure->report());
    } else {
      answer = std::get<Text>(std::move(outcome));
    }
  }
  return makeResponse(std::move(answer), jsonHeaders());
}

}  // namespace quorvane
