#include "zelvar_gui/qt/core/rich_text.h"

namespace zelvar::qt::core {

std::string html_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

QString html_escaped(const QString& text) {
    return QString::fromStdString(html_escaped(text.toStdString()));
}

} // namespace zelvar::qt::core
