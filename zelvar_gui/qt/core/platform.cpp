/*
 * Describes the running process as a Platform: the system is chosen at compile time, the Qt
 * version read at run time.
 */
#include "zelvar_gui/qt/core/platform.h"

#include <QLibraryInfo>
#include <QVersionNumber>

namespace zelvar::qt {

Platform current_platform() {
    Platform p;
#if defined(__APPLE__)
    p.os = Os::MacOS;
#elif defined(_WIN32)
    p.os = Os::Windows;
#else
    // Every other system is treated as Linux.
    p.os = Os::Linux;
#endif
    // The system version and the dark-mode query stay empty, so callers must test them before use.
    const QVersionNumber v = QLibraryInfo::version();
    p.qt_version = {v.majorVersion(), v.minorVersion(), v.microVersion()};
    return p;
}

} // namespace zelvar::qt
