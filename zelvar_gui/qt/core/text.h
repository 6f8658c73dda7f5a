#pragma once
// Texts between the core (UTF-8 std::string, message catalogue) and Qt (QString).

#include <initializer_list>
#include <string>
#include <string_view>

#include <QString>
#include <QStringList>

#include "zelvar/base/i18n.h"

namespace zelvar::qt {

// The catalogue's translation of `text`.
inline QString qtr(std::string_view text) { return QString::fromStdString(zelvar::_(text)); }

inline QString qstr(const std::string& text) { return QString::fromStdString(text); }

inline std::string sstr(const QString& text) { return text.toStdString(); }

// `pattern` with each "{}" in turn replaced by the next value (a catalogue text's placeholders);
// extra placeholders stay, extra values are dropped.
inline QString fill_braces(QString pattern, std::initializer_list<QString> values) {
    int from = 0;
    for (const QString& value : values) {
        const int at = pattern.indexOf("{}", from);
        if (at < 0)
            break;
        pattern.replace(at, 2, value);
        from = at + value.size();
    }
    return pattern;
}

// The lines joined, one a line.
inline QString lines_text(std::initializer_list<QString> lines) {
    return QStringList(lines).join("\n");
}

} // namespace zelvar::qt
