/*
 * Picks one of two texts for a named colour by whether the scheme is dark and whether the colour
 * is for a background. Items with a scheme pointer ask that scheme at each call, others the
 * process-wide one, so a changed platform or flag shows in later calls but not in strings already
 * copied.
 */
#include "zelvar_gui/qt/toolkit/color_scheme.h"

#include <QPalette>
#include <QWidget>

namespace zelvar::qt {

namespace {

QString gray_first(const Platform& platform) {
    return platform.is_windows() ? "#6a6864" : "#777777";
}

} // namespace

const QString& ColorSchemeItem::get_color(bool background) const {
    const bool dark = scheme_ ? scheme_->dark_scheme() : color_scheme().dark_scheme();
    // Text in a light scheme (0) and backgrounds in a dark one (1 + 1 = 2, so 0) take first_; the
    // two mixed cases give 1 and take second_.
    const int index = (int(background) + int(dark)) % 2;
    return index == 0 ? first_ : second_;
}

QString ColorSchemeItem::as_stylesheet(bool background) const {
    const char* property = background ? "background-color" : "color";
    return QString("QWidget { %1:%2; }").arg(property, get_color(background));
}

QColor ColorSchemeItem::as_color(bool background) const { return QColor(get_color(background)); }

QString ColorSchemeItem::get_html(bool background) const { return get_color(background); }

// The colours are declared before platform_ and so initialised first, which is why the grey reads
// the parameter.
ColorScheme::ColorScheme(const Platform& platform)
    : DEEPGREEN("#335c33", "#7ac276", this), GREEN("#117c11", "#8af296", this),
      SLPGREEN("#25863f", "#8af296", this), YELLOW("#897b2a", "#ffff00", this),
      PINK("#9c4444", "#ffbaba", this), RED("#7c1111", "#f18c8c", this),
      BLUE("#123b7c", "#8cb3f2", this), DEFAULT("black", "white", this),
      GRAY(gray_first(platform), "#a0a0a4", this), platform_(platform) {}

void ColorScheme::set_platform(const Platform& platform) {
    platform_ = platform;
    GRAY.first_ = gray_first(platform);
}

bool ColorScheme::dark_scheme() const {
    // While the system gives an answer, dark_ is ignored and update_from_widget has no visible
    // effect.
    if (platform_.dark_mode_query)
        if (std::optional<bool> system = platform_.dark_mode_query())
            return *system;
    return dark_;
}

bool ColorScheme::has_dark_background(const QWidget& widget) {
    const QColor c = widget.palette().color(QPalette::Window);
    // The limit is half of 3 * 255 = 765: #7f7f7f sums to 381 and is dark, #808080 to 384 and is
    // light.
    return c.red() + c.green() + c.blue() < 382.5;
}

void ColorScheme::update_from_widget(const QWidget& widget, bool force_dark) {
    dark_ = force_dark || has_dark_background(widget);
}

ColorScheme& color_scheme() {
    static ColorScheme scheme;
    return scheme;
}

} // namespace zelvar::qt
