#pragma once
// The four pages the proxy answers itself, each behind the check of the
// game's form-check value "pwd".
#include <functional>

#include "text.h"
#include "vyr/http_types.h"
#include "vyr/uri.h"
#include "vyr/util_types.h"

namespace quorvane {

// The first value of `name` in `fields`, if any.
std::optional<Text> firstParam(const FormFields& fields, const Text& name);

// Runs `page` when the first "pwd" of `allParams` equals the session's
// ApiInfo pwd exactly; otherwise answers "Invalid pwd field". Throws when
// the status cannot be read.
HttpResponse check_pwd(const RefType& ref1, const FormFields& allParams, const std::function<HttpResponse()>& page);

// Whether `path` is one of the four special pages.
bool isSpecialPath(const Text& path);

// The special page of `requestUri`'s path, behind check_pwd. `params` are
// the body's form fields, `allParams` the query pairs then those fields.
HttpResponse specialPage(const RefType& ref1, const Uri& requestUri, const OptFormFields& params,
                         const FormFields& allParams);

}  // namespace quorvane
