#pragma once
// Message catalogues: user-visible texts translated through the "zelvar" gettext domain.

#include <optional>
#include <string>
#include <string_view>

namespace zelvar {

// Translation of `text` in the current catalogue, or the text itself.
std::string _(std::string_view text);

} // namespace zelvar
