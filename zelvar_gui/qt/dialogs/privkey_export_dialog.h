#pragma once
// The "Private keys" dialog of a key export: a worker thread computes every address's key
// (WIF, or BIP38 under a passphrase) while the dialog shows its progress; once all are there
// the user picks the file and format. Closing the dialog stops the worker.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelvar/base/thread_annotations.h"
#include "zelvar/chain/address.h"
#include "zelvar/wallet/keystore.h"
#include "zelvar_gui/qt/core/export_files.h"
#include "zelvar_gui/qt/toolkit/message_box.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTextEdit;

namespace zelvar {
class Abstract_Wallet;
class SimpleConfig;
} // namespace zelvar

namespace zelvar::qt {

class PrivkeyExportDialog;

namespace detail {
// What the key worker owns; the dialog and the worker share it, and a worker that outlives
// its dialog touches nothing else.
struct PrivkeyExportState {
    std::atomic<bool> stop{false};
    Mutex mutex;
    std::condition_variable cv; // wakes the pause on stop, and the closing dialog on the end
    bool finished GUARDED_BY(mutex) = false;
    std::optional<SecureString> password;
    std::optional<SecureString> passphrase; // BIP38 only
    std::vector<Address> addresses;
    core::PrivkeyRows rows; // the worker's alone until it posts them
    std::chrono::milliseconds pause{100};
};
} // namespace detail

class PrivkeyExportDialog : public WindowModalDialog {
    Q_OBJECT
  public:
    struct Options {
        std::optional<std::string> password;
        // Set: a BIP38 export under this passphrase.
        std::optional<std::string> bip38_passphrase;
        // The wait before each address of a plain export, which keeps the worker from
        // monopolising the wallet while the dialog is open.
        std::chrono::milliseconds pause{100};
    };

    PrivkeyExportDialog(QWidget* parent, std::shared_ptr<Abstract_Wallet> wallet,
                        const std::shared_ptr<SimpleConfig>& config, Options options);
    ~PrivkeyExportDialog() override;

    // Every key, in the wallet's address order, once the worker has finished; empty before.
    const core::PrivkeyRows& rows() const { return rows_; }
    bool finished() const { return finished_; }
    QString filename() const;
    bool is_csv() const;

    QLabel* passphrase_label() const { return passphrase_label_; }
    QTextEdit* keys_text() const { return keys_e_; }
    QPushButton* export_button() const { return export_button_; }
    QLineEdit* filename_edit() const { return filename_e_; }
    QRadioButton* csv_button() const { return csv_button_; }
    // Whether the worker has ended (stopped or done).
    bool worker_ended() const;

    void done(int result) override;

  private:
    void start_worker(std::shared_ptr<Abstract_Wallet> wallet);
    void on_progress(int num, int total);
    void on_finished(core::PrivkeyRows rows);
    void on_failed(const QString& text);
    void set_passphrase_shown(bool shown);
    void stop_worker();

    std::shared_ptr<detail::PrivkeyExportState> state_;
    QString passphrase_;
    bool bip38_;
    bool finished_ = false;
    bool stopped_ = false;
    core::PrivkeyRows rows_;
    QLabel* passphrase_label_ = nullptr;
    QTextEdit* keys_e_;
    QLineEdit* filename_e_;
    QRadioButton* csv_button_;
    QPushButton* export_button_;
};

} // namespace zelvar::qt
