/*
 * Builds the host functions with which scripts fetch pages or form addresses. Both fetching
 * functions test the block flag, read their arguments, check the url and turn method and params
 * into an address with optional form fields. submit_page then gets the page within the call, while
 * async_submit_page hands the request to the page processor and returns a callback that waits for
 * the result. make_href shares the url check and the encoding but fetches nothing.
 */
#include "lua/page_requests.h"

#include <fmt/format.h>

#include <cstring>

#include "logging/logging.h"
#include "logging/printed_form.h"
#include "lua/raw_functions.h"
#include "scripting/lua_operations.h"
#include "vyr/http.h"

namespace quorvane {

namespace {

// The url a script may fetch: a URI reference whose path begins with "/"
// and that has no query (a query belongs in the params table).
Uri checkedUrl(const Text& name, const Text& url) {
  std::optional<Uri> uri = Uri::tryParse(url);
  if (!uri) throw UserError(name + " error: unknown url " + showText(url));
  // The empty test has to come first, because the next one reads the path's first character.
  if (uri->path().empty() || uri->path()[0] != '/' || !uri->query().empty())
    throw UserError(name + " error: unknown url " + uri->text());
  return *uri;
}

Uri parsedAddress(const Text& name, const Text& address) {
  std::optional<Uri> uri = Uri::tryParse(address);
  if (!uri) throw UserError(name + " error: uri " + showText(address) + " not recognized.");
  return *uri;
}

// The address and form fields a script's request goes to, by its method.
struct ScriptRequest {
  Text address;
  // Present only for a POST; submitPageBody chooses between posting and getting by this alone.
  OptFormFields fields;
};

// Method names are compared exactly, so "get" is refused. A GET moves its params into the address,
// and a POST keeps them as fields and needs the table, though it may be empty. Only the path of
// the url is carried over.
ScriptRequest chooseRequest(const Text& name, const Text& method, const Uri& url, const OptFormFields& params) {
  if (method == "GET") {
    if (!params) return {url.path(), std::nullopt};
    return {parsedAddress(name, encodedAddress(url.path(), *params)).text(), std::nullopt};
  }
  if (method == "POST") {
    if (!params) throw UserError(name + " error: parameters Nothing not recognized.");
    return {url.path(), params};
  }
  throw UserError(name + " error: unknown method " + showText(method) + ", should be GET or POST");
}

// Returns the number of Lua results, which must match the pushes: the page bytes, then the final
// URI.
int pushPage(LuaState L, const Page& page) {
  pushBytes(L, page.first);
  pushText(L, page.second.text());
  return 2;
}

// Called inside the function bodies, so the flag is read on every call and not once when the
// function is built.
void refuseWhenBlocked(const RefType& ref) {
  if (getScriptBlockedRef(ref).load()) throw UserError("Scripted file downloads blocked.");
}

bool keptAsIs(unsigned char c) {
  // strchr also matches the terminating zero of its list, so a zero byte must be excluded first;
  // it is then written as %00.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         (c != 0 && std::strchr("-_.~:/?[]@!$'()*,;", c) != nullptr);
}

}  // namespace

// Works byte by byte: the field q = "a b&c" becomes q=a+b%26c, and a two-byte UTF-8 letter becomes
// two %XX groups.
Text scriptFormEncode(const FormFields& fields) {
  auto encode = [](const Text& text) {
    Text out;
    for (unsigned char c : text) {
      if (c == ' ')
        out += '+';
      else if (keptAsIs(c))
        out += static_cast<char>(c);
      else
        out += fmt::format("%{:02X}", c);
    }
    return out;
  };
  Text out;
  for (const auto& [name, value] : fields) {
    // Once a field is written, out holds at least its "=", so the separator is right even after an
    // empty name and value.
    if (!out.empty()) out += '&';
    out += encode(name) + "=" + encode(value);
  }
  return out;
}

// Brackets in the path are replaced too. Path /a with the field x[1] = 2 gives /a?x%5B1%5D=2, and
// with no fields it gives /a? with the question mark kept.
Text encodedAddress(const Text& path, const FormFields& fields) {
  Text out;
  for (char c : path + "?" + scriptFormEncode(fields)) {
    if (c == '[')
      out += "%5B";
    else if (c == ']')
      out += "%5D";
    else
      out += c;
  }
  return out;
}

HostBody submitPageBody(const RefType& ref) {
  return [ref](LuaState L) -> int {
    logLua(ref, "> submit_page_func", [] {});
    refuseWhenBlocked(ref);
    ParamTableArguments args = readParamTableArguments(L, "submit_page", 2);
    const Text& method = args.texts[0];
    Page page = logLua(ref, "submit_page", [&] {
      return logLua(ref, "submit_page results", [&] {
        // The url is checked before the method, so a call with both wrong reports the url.
        Uri url = checkedUrl("submit_page", args.texts[1]);
        ScriptRequest request = chooseRequest("submit_page", method, url, args.params);
        return logLua(ref, "submit_page " + method, [&] {
          return request.fields ? postProcessedPage(request.address, *request.fields, ref)
                                : getProcessedPage(request.address, ref);
        });
      });
    });
    int results = pushPage(L, page);
    logLua(ref, "< submit_page_func " + page.second.text(), [] {});
    return results;
  };
}

HostBody asyncSubmitPageBody(const RefType& ref) {
  return [ref](LuaState L) -> int {
    logLua(ref, "> async_submit_page_func", [] {});
    refuseWhenBlocked(ref);
    ParamTableArguments args = readParamTableArguments(L, "async_submit_page", 2);
    const Text& method = args.texts[0];
    Waiter<PageResult> waiter = logLua(ref, "async_submit_page", [&] {
      return logLua(ref, "async_submit_page results", [&] {
        // Checking here makes a bad url or method fail in the requesting call, before anything
        // reaches the page processor.
        Uri url = checkedUrl("async_submit_page", args.texts[1]);
        ScriptRequest request = logLua(ref, "async_submit_page " + method,
                                       [&] { return chooseRequest("async_submit_page", method, url, args.params); });
        return getProcessPage(ref)(ref, mkUri(request.address), request.fields);
      });
    });
    logLua(ref, "< async_submit_page_func requested", [] {});
    push_wrapped_function(
        L,
        [ref, waiter](LuaState C) -> int {
          Page page = processedPageOf(waiter.get());
          int results = pushPage(C, page);
          logLua(ref, "< async_submit_page_func result " + page.second.text(), [] {});
          return results;
        },
        "async_submit_page_callback");
    return 1;
  };
}

// Takes no account of the ref: there is no block check, so addresses can still be formed while
// downloads are blocked.
HostBody makeHrefBody(const RefType&) {
  return [](LuaState L) -> int {
    ParamTableArguments args = readParamTableArguments(L, "make_href", 1);
    Uri url = checkedUrl("make_href", args.texts[0]);
    // With params the address is rebuilt from the path alone; without them the whole url text is
    // returned.
    Text result = args.params ? parsedAddress("make_href", encodedAddress(url.path(), *args.params)).text() : url.text();
    pushText(L, result);
    return 1;
  };
}

}  // namespace quorvane
