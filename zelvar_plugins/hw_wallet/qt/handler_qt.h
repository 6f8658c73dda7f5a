#pragma once
// The desktop's prompt handler for device operations. Its prompts may be called from any
// thread: on the GUI thread they run at once, from elsewhere they are carried to the GUI thread
// (blocking the caller until the user answers). The "act on your device" pop-up is posted and
// never waits. Device exchanges themselves never run on the GUI thread: run_device_step runs
// one on a worker while the GUI keeps its loop.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QEventLoop>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include "zelvar/wallet/wallet.h"
#include "zelvar_plugins/hw_wallet/plugin.h"
#include "zelvar_plugins/hw_wallet/qt/dialogs.h"

namespace zelvar::plugins::hw_wallet::qt {

// The dialogs the handler opens, as a seam: tests answer them without showing any.
class HwDialogs {
  public:
    virtual ~HwDialogs() = default;
    virtual std::string pin(QWidget* parent, const std::string& text);
    virtual std::optional<PassphraseAnswer> passphrase(QWidget* parent, const std::string& text,
                                                       bool creating, bool on_device);
    virtual std::string word(QWidget* parent, const std::string& text);
    virtual char matrix(QWidget* parent, int positions);
};
// The dialogs in force (GUI thread only).
HwDialogs& hw_dialogs();
// Puts `replacement` in force until the object goes.
class ScopedHwDialogs {
  public:
    explicit ScopedHwDialogs(std::unique_ptr<HwDialogs> replacement);
    ~ScopedHwDialogs();
    ScopedHwDialogs(const ScopedHwDialogs&) = delete;
    ScopedHwDialogs& operator=(const ScopedHwDialogs&) = delete;

  private:
    std::unique_ptr<HwDialogs> mine_;
    HwDialogs* previous_;
};

class QtHandler : public QObject, public HwPromptHandler {
  public:
    // `parent`: the window or wizard whose dialogs these are; null: the active window when a
    // prompt comes. Lives on the GUI thread wherever it is made.
    QtHandler(QWidget* parent, std::string device);
    ~QtHandler() override;
    // One shared from any thread: the last owner may let go on a worker, so the object is
    // deleted on the GUI thread.
    static std::shared_ptr<QtHandler> create(QWidget* parent, std::string device);

    void show_message(const std::string& text, std::function<void()> on_cancel = {}) override;
    void show_error(const std::string& text) override;
    void finished() override;
    void update_status(bool paired) override;
    bool yes_no_question(const std::string& text) override;
    std::optional<int> query_choice(const std::string& text,
                                    const std::vector<std::string>& choices) override;
    std::string get_pin(const std::string& text) override;
    std::optional<PassphraseAnswer> get_passphrase(const std::string& text, bool creating) override;
    std::string get_word(const std::string& text) override;
    char get_matrix(int positions) override;

    // Shows the pairing state (the window's status); GUI thread.
    std::function<void(bool paired)> on_status;
    // The pop-up shown now, if any (GUI thread).
    DeviceMessagePopup* popup() const { return popup_; }
    QWidget* dialog_parent() const;
    // Ties the handler to a window (and its wallet, which saves the key stores) or a wizard.
    // GUI thread.
    void bind(QWidget* parent, std::weak_ptr<Abstract_Wallet> wallet = {});
    // Runs the cancel action of the pop-up shown now; false when there is none. GUI thread.
    bool cancel_device();

  private:
    // Runs `f` on the GUI thread and returns its result (or rethrows its failure).
    template <class F> auto on_gui(F f);
    void close_popup();

    // What `win` points to: the bound widget and its wallet.
    class Parent : public HandlerParent {
      public:
        void save_keystore() override;
        std::weak_ptr<Abstract_Wallet> wallet;
    };

    QPointer<QWidget> parent_;
    const std::string device_;
    QPointer<DeviceMessagePopup> popup_;
    std::function<void()> popup_cancel_;
    Parent parent_record_;
};

// A wizard loop over a QEventLoop; exit() may be called from any thread and does nothing once
// the loop is gone.
class QtWizardLoop : public WizardLoop {
  public:
    explicit QtWizardLoop(QEventLoop* loop) : loop_(loop) {}
    bool is_running() const override;
    void exit(int code) override;

  private:
    QPointer<QEventLoop> loop_;
};

// Runs `fn` on a joinable worker while a local event loop keeps the GUI alive; rethrows the
// worker's failure here. GUI thread.
void run_device_step(const std::function<void()>& fn);

} // namespace zelvar::plugins::hw_wallet::qt
