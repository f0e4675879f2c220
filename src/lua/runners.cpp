/*
 * Starts the request scripts and turns their results into a text, a Page or a ScriptFailure. Each
 * runner chooses a level, a script file and a parameter list, and run_lua_code makes the call; a
 * failure from there is passed on unchanged. Scripts that owe a single string go through
 * runOneString, while the intercept runner checks for two strings itself.
 */
#include "lua/runners.h"

#include "logging/printed_form.h"
#include "lua/instance_cache.h"

namespace quorvane {

namespace {

// "path" and "query" describe the page, "requestpath" and "requestquery" the request, so a script
// can tell them apart when they differ. The input parameters travel as one printed text, so their
// names cannot collide with these keys.
FormFields pageParams(const Uri& requestUri, const Uri& pageUri, const FormFields& params) {
  return {{"path", pageUri.path()},
          {"query", pageUri.query()},
          {"raw_input_params", showValue(params)},
          {"requestpath", requestUri.path()},
          {"requestquery", requestUri.query()}};
}

// The texts, moved out, when there are exactly `count` results, all
// strings; otherwise nullopt, and `results` is left as it was.
std::optional<std::vector<Text>> strings(LuaResults&& results, size_t count) {
  if (results.size() != count) return std::nullopt;
  for (const auto& r : results) {
    // An empty entry stands for a result that was not a string.
    if (!r) return std::nullopt;
  }
  std::vector<Text> out;
  out.reserve(count);
  // Moving starts only once the whole list has passed, which is what keeps a refused list intact.
  for (auto& r : results) out.push_back(std::move(*r));
  return out;
}

// The traceback is empty because the script itself ran without error and only its results were
// wrong.
ScriptFailure checkFailure(const Text& checkMessage, const LuaResults& results) {
  return ScriptFailure{checkMessage + showValue(results), ""};
}

ScriptResult<Text> runOneString(const RefType& ref, const Text& level, const Text& scriptFile,
                                const FormFields& params, const Text& text, const Text& checkMessage) {
  ScriptResult<LuaResults> outcome = run_lua_code(level, scriptFile, ref, params, text);
  if (auto* failure = std::get_if<ScriptFailure>(&outcome)) return std::move(*failure);
  LuaResults& results = std::get<LuaResults>(outcome);
  // The move is only a cast at this point: if strings refuses the list, nothing has been taken
  // from it, and the next line can still print it.
  if (auto one = strings(std::move(results), 1)) return std::move((*one)[0]);
  return checkFailure(checkMessage, results);
}

}  // namespace

ScriptResult<Text> run_process_page_script(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                           const Text& pageText, const FormFields& params) {
  return runOneString(ref, "process", "scripts/process-page.lua", pageParams(requestUri, pageUri, params), pageText,
                      "Lua process call error, return values = ");
}

ScriptResult<Text> run_printer_script(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                      const Text& pageText, const FormFields& params) {
  return runOneString(ref, "printer", "scripts/printer.lua", pageParams(requestUri, pageUri, params), pageText,
                      "Lua printer call error, return values = ");
}

ScriptResult<Text> run_chat_script(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                   const Text& pageText, const FormFields& params) {
  return runOneString(ref, "whenever", "scripts/chat.lua", pageParams(requestUri, pageUri, params), pageText,
                      "Lua chat call error, return values = ");
}

ScriptResult<Text> run_sendchat_script(const RefType& ref, const Uri& requestUri, const FormFields& params) {
  // There is no page URI here, so the "path" and "query" entries that the page scripts receive are
  // left out.
  FormFields scriptParams{{"raw_input_params", showValue(params)},
                          {"requestpath", requestUri.path()},
                          {"requestquery", requestUri.query()}};
  return runOneString(ref, "whenever", "scripts/sendchat.lua", scriptParams, "",
                      "Lua chat call error, return values = ");
}

ScriptResult<Text> run_automate_script(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                       const Text& pageText, const FormFields& params) {
  return runOneString(ref, "automate", "scripts/automate.lua", pageParams(requestUri, pageUri, params), pageText,
                      "Lua automate call error, return values = ");
}

ScriptResult<Page> run_intercept_script(const RefType& ref, const Uri& requestUri, const FormFields& params,
                                        const Text& requestType) {
  // Of the request scripts, only this one is given "request_type".
  FormFields scriptParams{{"requestpath", requestUri.path()},
                          {"requestquery", requestUri.query()},
                          {"raw_input_params", showValue(params)},
                          {"request_type", requestType}};
  ScriptResult<LuaResults> outcome = run_lua_code("intercept", "scripts/intercept.lua", ref, scriptParams, "");
  if (auto* failure = std::get_if<ScriptFailure>(&outcome)) return std::move(*failure);
  LuaResults& results = std::get<LuaResults>(outcome);
  auto two = strings(std::move(results), 2);
  // One string or three end here, and so do two results of which one is not a string.
  if (!two) return checkFailure("Lua intercept call error, return values = ", results);
  return Page{std::move((*two)[0]), mkUri((*two)[1])};
}

}  // namespace quorvane
