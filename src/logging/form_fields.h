#pragma once
// Form fields as every log and play-log row shows them: a login's password
// must never reach a file in the clear.
#include "text.h"

namespace quorvane {

// The mask written in place of a secret field's value.
inline constexpr const char* kMaskedValue = "********";

// Whether the field `name` holds a secret: its name contains "pass" in any case.
bool isSecretFieldName(const Text& name);

// The fields with every secret value replaced by kMaskedValue.
OptFormFields maskFormFields(const OptFormFields& fields);

// The printed form of the optional field list (Nothing, or Just [("a","b")]),
// with every secret value masked.
Text showFormFieldsMasked(const OptFormFields& fields);

}  // namespace quorvane
