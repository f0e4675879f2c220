#include "logging/form_fields.h"

#include "logging/printed_form.h"
#include "vyr/util.h"

namespace quorvane {

// An empty password stays visible: it is what tells a plain-HTTP login from
// an HTTPS one.
bool isSecretField(const Text& name, const Text& value) {
  return !value.empty() && equalsIgnoringCase(name, "password");
}

OptFormFields maskFormFields(const OptFormFields& fields) {
  if (!fields) return std::nullopt;
  FormFields masked = *fields;
  for (auto& [name, value] : masked)
    if (isSecretField(name, value)) value = kMaskedValue;
  return masked;
}

Text showFormFieldsMasked(const OptFormFields& fields) { return showValue(maskFormFields(fields)); }

}  // namespace quorvane
