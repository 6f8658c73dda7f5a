#pragma once
// Outside text (names, labels, addresses) put into rich text we build.

#include <string>
#include <string_view>

#include <QString>

namespace zelvar::qt::core {

// '<', '>', '&', '"' and '\'' as entities: safe between tags and inside an attribute value
// in either kind of quotes. The one escaper for outside text entering rich text.
std::string html_escaped(std::string_view text);
QString html_escaped(const QString& text);

} // namespace zelvar::qt::core
