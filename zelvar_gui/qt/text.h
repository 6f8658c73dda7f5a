#pragma once
// Texts between the core (UTF-8 std::string, message catalogue) and Qt (QString).

#include <string>
#include <string_view>

#include <QString>

#include "zelvar/base/i18n.h"

namespace zelvar::qt {

// The catalogue's translation of `text`.
inline QString qtr(std::string_view text) { return QString::fromStdString(zelvar::_(text)); }

inline QString qstr(const std::string& text) { return QString::fromStdString(text); }

inline std::string sstr(const QString& text) { return text.toStdString(); }

} // namespace zelvar::qt
