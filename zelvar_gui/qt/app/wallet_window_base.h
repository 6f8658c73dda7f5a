#pragma once
// What the application controller needs of a wallet window. The window itself is a
// QMainWindow, so this interface is no QObject: the window adds it as one more base.

#include <memory>
#include <string>

#include <QString>

class QMainWindow;

namespace zelvar {
class Abstract_Wallet;
}

namespace zelvar::qt {

class WalletWindowBase {
  public:
    virtual ~WalletWindowBase() = default;
    virtual QMainWindow* widget() = 0;
    // Its file's path is storage().path().
    virtual std::shared_ptr<Abstract_Wallet> wallet() const = 0;
    virtual void bring_to_top() = 0;
    virtual bool is_hidden() const = 0;
    virtual void show_or_hide() = 0;
    virtual void hide() = 0;
    virtual void close() = 0;
    virtual void pay_to_URI(const QString& uri) = 0;
    virtual std::string diagnostic_name() const = 0;
    // Set once the window let go of everything; it then calls the controller's close_window.
    virtual bool cleaned_up() const = 0;
};

} // namespace zelvar::qt
