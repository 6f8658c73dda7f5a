#pragma once
// The readings of a JSON value as a yes/no flag. Stored files, configuration and command
// arguments each have their own established reading; each is named here so that a flag is read
// the same way wherever it is read.

#include <nlohmann/json_fwd.hpp>

namespace zelvar {

// The true-like rule of configuration and stored values: null, false, 0, 0.0, "", [] and {} are
// false, everything else true.
bool json_truthy(const nlohmann::json& value);

// Only the JSON boolean true: flags that must be set on purpose, such as a plug-in's enabling
// key and the wallet file's "use_encryption", which the wallet always writes as a boolean.
bool json_is_true(const nlohmann::json& value);

// True, or an integer other than 0: command-line options and command keywords, which arrive as
// booleans or counts. Numbers with a fraction, texts and containers are false.
bool json_is_true_or_nonzero(const nlohmann::json& value);

} // namespace zelvar
