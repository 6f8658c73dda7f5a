#pragma once
// The hooks the desktop fires. Each is declared by the code that fires it (the convention of
// zelvar/base/hooks.h); plug-ins with a desktop half implement them.

#include "zelvar/base/hooks.h"

class QGridLayout;
class QLineEdit;

namespace zelvar::qt {
class ScanQRTextEdit;
class ShowQRTextEdit;
} // namespace zelvar::qt

namespace zelvar::hooks {

// A new QR text box, at the end of its construction.
inline Hook<void(qt::ShowQRTextEdit*)> show_text_edit{"show_text_edit"};
inline Hook<void(qt::ScanQRTextEdit*)> scan_text_edit{"scan_text_edit"};
// The password dialog's field, its grid and the next free row, so that a plug-in can add one.
inline Hook<void(QLineEdit*, QGridLayout*, int)> password_dialog{"password_dialog"};

} // namespace zelvar::hooks
