#pragma once
// Named colours that adapt to light and dark backgrounds, and the process-wide scheme that
// knows which one is in force.

#include <QColor>
#include <QString>

#include "zelvar_gui/qt/core/platform.h"

class QWidget;

namespace zelvar::qt {

class ColorScheme;

// A colour for light schemes (first) and one for dark (second); backgrounds take the other.
class ColorSchemeItem {
  public:
    ColorSchemeItem(QString first, QString second, const ColorScheme* scheme = nullptr)
        : first_(std::move(first)), second_(std::move(second)), scheme_(scheme) {}

    // A style sheet for all widgets setting color (or background-color).
    QString as_stylesheet(bool background = false) const;
    QColor as_color(bool background = false) const;
    // The colour text.
    QString get_html(bool background = false) const;

    const QString& first() const { return first_; }
    const QString& second() const { return second_; }

  private:
    friend class ColorScheme;
    const QString& get_color(bool background) const;

    QString first_;
    QString second_;
    const ColorScheme* scheme_;
};

class ColorScheme {
  public:
    explicit ColorScheme(const Platform& platform = current_platform());

    ColorSchemeItem DEEPGREEN;
    ColorSchemeItem GREEN;
    ColorSchemeItem SLPGREEN;
    ColorSchemeItem YELLOW;
    ColorSchemeItem PINK;
    ColorSchemeItem RED;
    ColorSchemeItem BLUE;
    ColorSchemeItem DEFAULT;
    ColorSchemeItem GRAY;

    // The system's answer when it gives one, else the stored flag.
    bool dark_scheme() const;
    void set_dark_scheme(bool dark) { dark_ = dark; }

    // Whether the palette's window colour sums (red + green + blue) below 382.5.
    static bool has_dark_background(const QWidget& widget);
    void update_from_widget(const QWidget& widget, bool force_dark = false);

    // Replaces the platform (the Windows grey and the system's dark-mode query).
    void set_platform(const Platform& platform);

  private:
    Platform platform_;
    bool dark_ = false;
};

// The one scheme of the process (GUI thread).
ColorScheme& color_scheme();

} // namespace zelvar::qt
