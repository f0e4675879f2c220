#pragma once
// The script functions that reach further game pages. Every fetch goes
// through the request's page processor, so a script's page passes through
// process-page and gets its page-load row like the browser's own pages.
#include "scripting/host_function.h"
#include "text.h"
#include "vyr/util_types.h"

namespace quorvane {

// The raw bodies of submit_page (method, url, optional params table ->
// page bytes, final URI), async_submit_page (same arguments -> a callback
// giving the same two results) and make_href (url, optional params table ->
// the relative address), acting with `ref`.
HostBody submitPageBody(const RefType& ref);
HostBody asyncSubmitPageBody(const RefType& ref);
HostBody makeHrefBody(const RefType& ref);

// Form fields encoded for a script's address: blank as "+", letters, digits
// and -_.~:/?[]@!$'()*,; as they are, everything else (with "#", "&", "=",
// "+" and "%") as %XX in upper-case hex.
Text scriptFormEncode(const FormFields& fields);

// path + "?" + scriptFormEncode(fields), with every "[" as %5B and "]" as %5D.
Text encodedAddress(const Text& path, const FormFields& fields);

}  // namespace quorvane
