#include "logging/form_fields.h"

#include <cstddef>
#include <string_view>

#include "logging/printed_form.h"
#include "vyr/util.h"

namespace quorvane {
namespace {

bool namesPassword(std::string_view name) {
  constexpr std::string_view word = "password";
  for (std::size_t i = 0; i + word.size() <= name.size(); ++i)
    if (equalsIgnoringCase(name.substr(i, word.size()), word)) return true;
  return false;
}

}  // namespace

// An empty password stays visible: it is what tells a plain-HTTP login from
// an HTTPS one.
bool isSecretField(const Text& name, const Text& value) { return !value.empty() && namesPassword(name); }

OptFormFields maskFormFields(const OptFormFields& fields) {
  if (!fields) return std::nullopt;
  FormFields masked = *fields;
  for (auto& [name, value] : masked)
    if (isSecretField(name, value)) value = kMaskedValue;
  return masked;
}

Text showFormFieldsMasked(const OptFormFields& fields) { return showValue(maskFormFields(fields)); }

}  // namespace quorvane
