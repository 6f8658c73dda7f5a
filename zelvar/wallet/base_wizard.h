#pragma once
// The interface-neutral wallet-creation flow: it turns a new or half-created wallet file into a
// wallet of any kind (standard, m-of-n multisig, imported addresses or private keys) by asking
// its questions through WizardUi, one page at a time. The flow is a chain of continuations:
// each page hands its answer to the next step, and the stack of named actions is what Back
// replays. Hardware-wallet plug-ins take part as named actions (WizardActions) and through the
// device operations of WizardDevicePlugin.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zelvar/base/plugins.h"
#include "zelvar/base/util.h"
#include "zelvar/wallet/device_mgr.h"
#include "zelvar/wallet/keystore.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"

namespace zelvar {

class BaseWizard;

// Thrown by a page when the user pressed Back.
class GoBack : public std::exception {
  public:
    const char* what() const noexcept override { return "go back"; }
};

using WizardValue =
    std::variant<std::monostate, bool, int64_t, std::string, std::shared_ptr<KeyStore>, DeviceInfo,
                 std::pair<std::string, DeviceInfo>>;
using WizardArgs = std::vector<WizardValue>;
using RunNext = std::function<void(WizardArgs)>;
using TextTest = std::function<bool(const std::string&)>;

struct WizardChoice {
    WizardValue value;
    std::string text;
};

// A button a page shows besides Back and Next.
struct ExtraButton {
    std::string text;
    std::function<void()> action;
};

// What the flow needs of the plug-in manager and its device manager. PluginsForWizard forwards
// to the real ones; tests substitute their own.
class WizardPlugins {
  public:
    virtual ~WizardPlugins() = default;
    virtual std::vector<HardwareSupport> get_hardware_support() = 0;
    // The plug-in's devices no wallet is paired with; throws when the query fails.
    virtual std::vector<DeviceInfo> unpaired_device_infos(BasePlugin& plugin) = 0;
    virtual void unpair_id(const std::string& id) = 0;
    virtual std::shared_ptr<BasePlugin> find_plugin(const std::string& name) = 0;
};

class PluginsForWizard : public WizardPlugins {
  public:
    explicit PluginsForWizard(std::shared_ptr<Plugins> plugins) : plugins_(std::move(plugins)) {}
    std::vector<HardwareSupport> get_hardware_support() override;
    std::vector<DeviceInfo> unpaired_device_infos(BasePlugin& plugin) override;
    void unpair_id(const std::string& id) override;
    std::shared_ptr<BasePlugin> find_plugin(const std::string& name) override;
    Plugins& plugins() const { return *plugins_; }

  private:
    std::shared_ptr<Plugins> plugins_;
};

// A plug-in that replaces or adds flow actions. Once a plug-in is the current one, its
// actions win over the flow's own of the same name.
class WizardActions {
  public:
    virtual ~WizardActions() = default;
    virtual bool has_wizard_action(const std::string& name) const = 0;
    virtual void run_wizard_action(const std::string& name, BaseWizard& wizard,
                                   const WizardArgs& args) = 0;
};

// The device steps a hardware plug-in provides to the flow.
class WizardDevicePlugin {
  public:
    virtual ~WizardDevicePlugin() = default;
    // Prepares the device; std::system_error for an operating-system failure.
    virtual void setup_device(const DeviceInfo& info, BaseWizard& wizard) = 0;
    virtual std::string get_xpub(const std::string& device_id, const std::string& derivation,
                                 const std::string& xtype, BaseWizard& wizard) = 0;
    // False when the host libraries the plug-in needs are missing.
    virtual bool libraries_available() const { return true; }
};

// The pages of the flow. Each shows one page and hands its answer to run_next, or returns
// without calling it when the user cancels.
class WizardUi {
  public:
    virtual ~WizardUi() = default;
    // A choice whose value is a pair passes it as two arguments.
    virtual void choice_dialog(const std::string& title, const std::string& message,
                               const std::vector<WizardChoice>& choices, RunNext run_next,
                               std::optional<ExtraButton> extra_button = std::nullopt) = 0;
    // (m, n)
    virtual void multisig_dialog(RunNext run_next) = 0;
    virtual void add_xpub_dialog(const std::string& title, const std::string& message,
                                 TextTest is_valid, RunNext run_next, bool allow_multi = false) = 0;
    virtual void add_cosigner_dialog(RunNext run_next, int index, TextTest is_valid) = 0;
    // (seed, is_bip39, is_ext); the options offered are the wizard's opt_bip39 and opt_ext.
    virtual void restore_seed_dialog(RunNext run_next, TextTest test) = 0;
    // is_ext
    virtual void show_seed_dialog(RunNext run_next, const std::string& seed_text) = 0;
    virtual void confirm_seed_dialog(RunNext run_next, TextTest test) = 0;
    virtual void line_dialog(RunNext run_next, const std::string& title, const std::string& message,
                             const std::string& default_, TextTest test,
                             const std::optional<std::string>& warning = std::nullopt) = 0;
    // The seed's extension goes with it so that a scan derives the same wallet.
    virtual void derivation_path_dialog(RunNext run_next, const std::string& title,
                                        const std::string& message, const std::string& default_,
                                        TextTest test, const std::optional<std::string>& seed,
                                        const std::string& passphrase, bool scannable) = 0;
    virtual void show_xpub_dialog(const std::string& xpub, RunNext run_next) = 0;
    // (password or nothing, encrypt file)
    virtual void request_password(RunNext run_next) = 0;
    virtual void confirm_dialog(const std::string& title, const std::string& message,
                                RunNext run_next,
                                std::optional<ExtraButton> extra_button = std::nullopt) = 0;
    // Runs the task off the interface thread and returns when it ends.
    virtual void waiting_dialog(std::function<void()> task, const std::string& message) = 0;
    virtual void show_error(const std::string& message) = 0;
    virtual void terminate() = 0;
    // BIP38 key → (WIF, address text), or nothing when cancelled.
    virtual std::optional<std::map<std::string, std::pair<std::string, std::string>>>
    bip38_prompt_for_pw(const std::vector<std::string>& bip38_keys) = 0;
    virtual void on_hw_wallet_support() {}
    virtual WizardPlugins* plugins() = 0;
};

// Runs one page: Back goes one flow step back (or closes the wizard when it cannot), a cancel
// ends the flow quietly, and otherwise the answer goes on to run_next.
void run_wizard_page(BaseWizard& wizard, const std::function<WizardArgs()>& page,
                     const RunNext& run_next, const std::function<void()>& close);

class BaseWizard {
  public:
    BaseWizard(std::shared_ptr<SimpleConfig> config, std::shared_ptr<WalletStorage> storage,
               WizardUi& ui);
    virtual ~BaseWizard() = default;
    BaseWizard(const BaseWizard&) = delete;
    BaseWizard& operator=(const BaseWizard&) = delete;

    // Pushes the action on the stack and runs it; an empty action only pushes.
    void run(const std::string& action, const WizardArgs& args = {});
    // The same with `plugin_name` made the current plug-in first.
    void run(const std::shared_ptr<BasePlugin>& plugin, const std::string& action,
             const WizardArgs& args = {});
    bool can_go_back() const { return stack.size() > 1; }
    void go_back();

    // Step continuations a plug-in action may call.
    void on_keystore(std::shared_ptr<KeyStore> k);
    void derivation_dialog(std::function<void(const std::string&)> f, const std::string& default_,
                           const std::optional<std::string>& seed, const std::string& passphrase);
    void choose_hw_device();

    struct StackEntry {
        std::shared_ptr<BasePlugin> plugin;
        std::string action;
        WizardArgs args;
    };

    std::shared_ptr<SimpleConfig> config;
    std::shared_ptr<WalletStorage> storage;
    std::shared_ptr<Abstract_Wallet> wallet;
    std::vector<StackEntry> stack;
    std::shared_ptr<BasePlugin> plugin;
    std::vector<std::shared_ptr<KeyStore>> keystores;
    std::optional<std::string> seed_type;
    std::string wallet_type;
    std::string multisig_type;
    int n = 0;
    bool opt_bip39 = false;
    bool opt_ext = false;
    std::vector<std::pair<std::string, DeviceInfo>> devices;
    // The password chosen on the password page, for the caller's password cache.
    std::optional<std::string> password;
    // Shown when no hardware device is found.
    std::string issue_tracker_url;

    WizardUi& ui;

  private:
    void dispatch(const std::string& action, const WizardArgs& args);
    void new_();
    void choose_keystore();
    void choose_multisig();
    void import_addresses_or_keys();
    void on_import(const std::string& text);
    void create_standard_seed();
    void restore_from_seed();
    void on_restore_seed(const std::string& seed, bool is_bip39, bool is_ext);
    void restore_from_key();
    void on_restore_from_key(const std::string& text);
    void passphrase_dialog(std::function<void(const std::string&)> f);
    void confirm_seed(const std::string& seed, const std::string& passphrase);
    void create_keystore(const std::string& seed, const std::string& passphrase);
    void on_bip44(const std::string& seed, const std::string& passphrase,
                  const std::string& derivation);
    void on_device(const std::string& name, const DeviceInfo& info);
    void on_hw_derivation(const std::string& name, const DeviceInfo& info,
                          const std::string& derivation);
    void show_xpub_and_add_cosigners(const std::string& xpub);
    void on_cosigner(const std::string& text, const std::optional<std::string>& password,
                     int index);
    void create_wallet();
    void on_password(const std::optional<std::string>& password, bool encrypt);
    void create_addresses();

    std::map<std::string, std::function<void(const WizardArgs&)>> actions_;
    // The private keys of an import, kept until the password page has answered so that they
    // are written once, encrypted.
    std::optional<std::string> imported_keys_;
};

} // namespace zelvar
