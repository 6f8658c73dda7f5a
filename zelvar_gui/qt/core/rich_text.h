#pragma once
// Outside text (names, labels, addresses) put into rich text we build.

#include <string>
#include <string_view>

namespace zelvar::qt::core {

// '<', '>', '&' and '"' as entities.
std::string html_escaped(std::string_view text);

} // namespace zelvar::qt::core
