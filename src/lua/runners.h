#pragma once
// The six request scripts: each fixes its script file and run level, builds
// the script's parameters, runs it and checks what it returned. A wrong
// number of values, or a value that is not a string, is a ScriptFailure
// "<check message>" + the printed result list.
#include "lua/script_failure.h"
#include "text.h"
#include "vyr/uri.h"
#include "vyr/util_types.h"

namespace quorvane {

// scripts/process-page.lua at level "process": the new page text.
ScriptResult<Text> run_process_page_script(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                           const Text& pageText, const FormFields& params);
// scripts/printer.lua at level "printer": the page text to send.
ScriptResult<Text> run_printer_script(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                      const Text& pageText, const FormFields& params);
// scripts/chat.lua at level "whenever": the chat answer text.
ScriptResult<Text> run_chat_script(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                   const Text& pageText, const FormFields& params);
// scripts/sendchat.lua at level "whenever", with an empty "text": the answer.
ScriptResult<Text> run_sendchat_script(const RefType& ref, const Uri& requestUri, const FormFields& params);
// scripts/automate.lua at level "automate": the new page text.
ScriptResult<Text> run_automate_script(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                       const Text& pageText, const FormFields& params);
// scripts/intercept.lua at level "intercept", with an empty "text": the page
// text and its URI (two strings). A second value that is not a URI
// reference throws InternalError.
ScriptResult<Page> run_intercept_script(const RefType& ref, const Uri& requestUri, const FormFields& params,
                                        const Text& requestType);

}  // namespace quorvane
