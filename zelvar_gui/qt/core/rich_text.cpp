/*
 * Replaces five characters that matter to HTML with entities, in one pass, for UTF-8 and for
 * UTF-16 text. The "&" of an entity just written is not scanned again, but escaping a result a
 * second time would change it.
 */
#include "zelvar_gui/qt/core/rich_text.h"

namespace zelvar::qt::core {

std::string html_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Going byte by byte works for UTF-8: the bytes of a multi-byte character are 0x80 or above
    // and match no case.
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

// The same rule without a round trip through UTF-8: list rows escape their tool tips one by one.
QString html_escaped(const QString& text) {
    QString out;
    out.reserve(text.size());
    // Surrogate halves match no case either, so a pair is copied unit by unit in order.
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '<':
            out += QLatin1String("&lt;");
            break;
        case '>':
            out += QLatin1String("&gt;");
            break;
        case '&':
            out += QLatin1String("&amp;");
            break;
        case '"':
            out += QLatin1String("&quot;");
            break;
        case '\'':
            out += QLatin1String("&#39;");
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace zelvar::qt::core
