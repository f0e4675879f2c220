#include "logging/form_fields.h"

#include "logging/printed_form.h"

namespace quorvane {

bool isSecretFieldName(const Text& name) {
  for (size_t i = 0; i + 4 <= name.size(); ++i) {
    auto lower = [&](size_t k) {
      const char c = name[i + k];
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(0) == 'p' && lower(1) == 'a' && lower(2) == 's' && lower(3) == 's') return true;
  }
  return false;
}

OptFormFields maskFormFields(const OptFormFields& fields) {
  if (!fields) return std::nullopt;
  FormFields masked = *fields;
  for (auto& [name, value] : masked)
    if (isSecretFieldName(name)) value = kMaskedValue;
  return masked;
}

Text showFormFieldsMasked(const OptFormFields& fields) { return showValue(maskFormFields(fields)); }

}  // namespace quorvane
