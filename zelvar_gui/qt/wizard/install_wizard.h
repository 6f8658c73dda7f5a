#pragma once
// The wallet wizard: one dialog whose centre is replaced page by page, with Back (or Cancel)
// and Next ending a nested event loop. It runs the opening page that picks or creates the
// wallet file, asks the first-run server question, and shows the pages of the creation flow.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QDialog>
#include <QEventLoop>
#include <QPointer>
#include <QWidget>

#include "zelvar/wallet/base_wizard.h"
#include "zelvar_gui/qt/app/application.h"
#include "zelvar_gui/qt/toolkit/message_box.h"
#include "zelvar_gui/qt/toolkit/seed_dialog.h"
#include "zelvar_gui/qt/wizard/derivation_dialog.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QLayout;
class QLineEdit;

namespace zelvar {
class Network;
class Plugins;
class SimpleConfig;
} // namespace zelvar

namespace zelvar::qt {

class NetworkView;

// The m-of-n pie: n equal slices, the first m green.
class CosignWidget : public QWidget {
    Q_OBJECT
  public:
    CosignWidget(int m, int n);
    void set_n(int n);
    void set_m(int m);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int m_, n_;
};

// What a test sees of a page once it is in place.
struct PageInfo {
    QString title;
    QWidget* page = nullptr;
    QPushButton* back_button = nullptr;
    QPushButton* next_button = nullptr;
};

class InstallWizard;

// The flow's pages, kept apart from the dialog so that their names do not meet the dialog's
// message-box operations.
class InstallWizardPages : public WizardUi {
  public:
    explicit InstallWizardPages(InstallWizard& w) : w_(w) {}
    void choice_dialog(const std::string& title, const std::string& message,
                       const std::vector<WizardChoice>& choices, RunNext run_next,
                       std::optional<ExtraButton> extra_button) override;
    void multisig_dialog(RunNext run_next) override;
    void add_xpub_dialog(const std::string& title, const std::string& message, TextTest is_valid,
                         RunNext run_next, bool allow_multi) override;
    void add_cosigner_dialog(RunNext run_next, int index, TextTest is_valid) override;
    void restore_seed_dialog(RunNext run_next, TextTest test) override;
    void show_seed_dialog(RunNext run_next, const std::string& seed_text) override;
    void confirm_seed_dialog(RunNext run_next, TextTest test) override;
    void line_dialog(RunNext run_next, const std::string& title, const std::string& message,
                     const std::string& default_, TextTest test,
                     const std::optional<std::string>& warning) override;
    void derivation_path_dialog(RunNext run_next, const std::string& title,
                                const std::string& message, const std::string& default_,
                                TextTest test, const std::optional<std::string>& seed,
                                const std::string& passphrase, bool scannable) override;
    void show_xpub_dialog(const std::string& xpub, RunNext run_next) override;
    void request_password(RunNext run_next) override;
    void confirm_dialog(const std::string& title, const std::string& message, RunNext run_next,
                        std::optional<ExtraButton> extra_button) override;
    void waiting_dialog(std::function<void()> task, const std::string& message) override;
    void show_error(const std::string& message) override;
    void terminate() override;
    std::optional<std::map<std::string, std::pair<std::string, std::string>>>
    bip38_prompt_for_pw(const std::vector<std::string>& bip38_keys) override;
    void on_hw_wallet_support() override;
    WizardPlugins* plugins() override;

  private:
    // One page: sets Back's text, runs the page, and hands the answer on.
    void page(const std::function<WizardArgs()>& show, const RunNext& run_next);
    // A widget below the line field, made with the field it fills.
    using LineExtra = std::function<QWidget*(QLineEdit*)>;
    void line_page(RunNext run_next, const std::string& title, const std::string& message,
                   const std::string& default_, TextTest test,
                   const std::optional<std::string>& warning, const LineExtra& extra = {});
    InstallWizard& w_;
};

class InstallWizard : public QDialog, public MessageBoxMixin, public NextButtonHost {
    Q_OBJECT
  public:
    // Without storage the wizard serves only for the server question.
    InstallWizard(std::shared_ptr<SimpleConfig> config, std::shared_ptr<Plugins> plugins,
                  std::shared_ptr<WalletStorage> storage, std::string issue_tracker_url = {});
    ~InstallWizard() override;

    QWidget* mixin_widget() override { return this; }
    QPushButton* next_button() override { return next_button_; }
    QPushButton* back_button() const { return back_button_; }
    BaseWizard* flow() const { return flow_.get(); }
    WizardUi& pages() { return pages_; }

    // The wallet and its password; (none, password) when the flow ended without a wallet;
    // nothing when the user gave up.
    std::optional<WizardOutcome> run_and_get_wallet();
    // The first-run server question; false when cancelled.
    bool init_network(const std::shared_ptr<Network>& network);
    // Its second page, the server settings; false when cancelled.
    bool server_settings_page(const std::shared_ptr<NetworkView>& network);

    // Ends the page's loop: 0 closed, 1 Back, 2 Next. Safe from any thread.
    void exit_loop(int code);
    // Shows a page and waits; UserCancelled on close when raise_on_cancel, GoBack on Back.
    int exec_layout(QLayout* layout, const QString& title = {}, bool raise_on_cancel = true,
                    bool next_enabled = true);
    void set_layout(QLayout* layout, const QString& title, bool next_enabled);
    void refresh_gui();
    void terminate();
    void set_page_observer(std::function<void(const PageInfo&)> observer) {
        observer_ = std::move(observer);
    }
    // The derivation scan's waits, and a test's look at its dialog before it runs.
    void set_scan_timings(const ScanTimings& timings) { scan_timings_ = timings; }
    void set_derivation_dialog_observer(std::function<void(DerivationDialog&)> observer) {
        derivation_dialog_observer_ = std::move(observer);
    }

  signals:
    void accept_signal();

  public slots:
    void reject() override;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    friend class InstallWizardPages;
    std::optional<WizardOutcome> open_wallet_file();
    void start_flow();
    // Widens the dialog for a page that cannot wrap to its width, as far as the screen allows.
    void fit_page();

    std::shared_ptr<SimpleConfig> config_;
    std::shared_ptr<Plugins> plugins_;
    std::optional<PluginsForWizard> wizard_plugins_;
    std::shared_ptr<WalletStorage> storage_;
    std::string issue_tracker_url_;
    InstallWizardPages pages_;
    std::unique_ptr<BaseWizard> flow_;
    QEventLoop loop_;
    QLabel* title_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* inner_ = nullptr;
    QWidget* main_widget_ = nullptr;
    QVBoxLayout* page_area_ = nullptr;
    QLabel* please_wait_ = nullptr;
    QPushButton* back_button_ = nullptr;
    QPushButton* next_button_ = nullptr;
    QPointer<QWidget> page_;
    QPointer<QDialog> hw_support_;
    std::function<void(const PageInfo&)> observer_;
    ScanTimings scan_timings_;
    std::function<void(DerivationDialog&)> derivation_dialog_observer_;
};

} // namespace zelvar::qt
