/*
 * Hands each text back as a fresh string, wording unchanged.
 */
#include "zelvar/i18n.h"

namespace zelvar {
std::string _(std::string_view text) { return std::string(text); }
} // namespace zelvar
