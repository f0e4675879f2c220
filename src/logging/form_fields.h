#pragma once
// Form fields as every log and play-log row shows them: a password must
// never reach a file in the clear, and nothing else may be hidden (the log
// parser reads these values back).
#include "text.h"

namespace quorvane {

// The mask written in place of a secret field's value.
inline constexpr const char* kMaskedValue = "********";

// Whether the field (name, value) holds a secret: its name contains
// "password" in any case (the login's field, a change-password form's
// "oldpassword", "password2", ...) and its value is not empty.
bool isSecretField(const Text& name, const Text& value);

// The fields with every secret value replaced by kMaskedValue.
OptFormFields maskFormFields(const OptFormFields& fields);

// The printed form of the optional field list (Nothing, or Just [("a","b")]),
// with every secret value masked.
Text showFormFieldsMasked(const OptFormFields& fields);

}  // namespace quorvane
