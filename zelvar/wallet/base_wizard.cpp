/*
 * Leads the user through creating or restoring a wallet as a chain of named actions. run() records
 * an action on the stack and dispatches it; its handler shows a page through `ui`, and the page's
 * callback runs the next action. The paths for seeds, master keys and devices meet in
 * on_keystore(), which collects key stores until the wallet kind has enough. create_wallet() then
 * asks for a password if one can apply, on_password() fills the storage and opens the wallet, and
 * create_addresses() derives the addresses and writes the file. Imports of addresses or single
 * keys go straight from on_import() to on_password().
 */
#include "zelvar/wallet/base_wizard.h"

#include <algorithm>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "zelvar/base/i18n.h"
#include "zelvar/chain/bip32.h"
#include "zelvar/wallet/bip38.h"
#include "zelvar/wallet/mnemonic.h"
#include "zelvar/wallet/wallet_kinds.h"

namespace zelvar {

namespace {

// Arguments are read by position and type. A missing one throws std::out_of_range and one of
// another type std::bad_variant_access, so the order in a run() call must match the order its
// action reads.
const std::string& text_arg(const WizardArgs& args, size_t i) {
    return std::get<std::string>(args.at(i));
}

bool bool_arg(const WizardArgs& args, size_t i) { return std::get<bool>(args.at(i)); }

// A place past the end and an empty value both mean "not given"; a value of another type still
// throws. The password pages use this to tell no password from a text.
std::optional<std::string> optional_text_arg(const WizardArgs& args, size_t i) {
    if (i >= args.size() || std::holds_alternative<std::monostate>(args[i]))
        return std::nullopt;
    return std::get<std::string>(args[i]);
}

// Splits at any run of whitespace, line breaks included, so blank text gives an empty list.
// on_device() relies on that to tell whether an error message has anything to show.
std::vector<std::string> blank_separated(std::string_view text) {
    std::vector<std::string> out;
    std::istringstream in{std::string(text)};
    for (std::string token; in >> token;)
        out.push_back(token);
    return out;
}

// The extended public key of a key store; nothing for an old-format store.
std::optional<std::string> xpub_of(const KeyStore& k) {
    if (dynamic_cast<const Xpub*>(&k) == nullptr)
        return std::nullopt;
    return k.get_master_public_key();
}

std::string device_choice_text(const std::string& name, const DeviceInfo& info) {
    const std::string label =
        info.label.empty() ? fmt::format(fmt::runtime(_("An unnamed {}")), name) : info.label;
    const std::string state = info.initialized ? _("initialized") : _("wiped");
    const std::string transport =
        info.device.path.empty() ? _("unknown transport") : info.device.path.substr(0, 20);
    return fmt::format("{} [{}, {}, {}]", label, name, state, transport);
}

} // namespace

std::vector<HardwareSupport> PluginsForWizard::get_hardware_support() {
    return plugins_->get_hardware_support();
}

// A plugin that isn't a device plugin, or a program without a device manager, gives an empty list,
// which the wizard shows as no device found.
std::vector<DeviceInfo> PluginsForWizard::unpaired_device_infos(BasePlugin& plugin) {
    auto* device_plugin = dynamic_cast<DevicePlugin*>(&plugin);
    auto manager = plugins_->device_manager();
    if (device_plugin == nullptr || !manager)
        return {};
    return manager->unpaired_device_infos(nullptr, *device_plugin);
}

void PluginsForWizard::unpair_id(const std::string& id) {
    if (auto manager = plugins_->device_manager())
        manager->unpair_id(id);
}

std::shared_ptr<BasePlugin> PluginsForWizard::find_plugin(const std::string& name) {
    return plugins_->find_plugin(name, true);
}

// Turns the exceptions of a page into navigation. GoBack replays the previous action, or calls
// `close` when there is none to return to; UserCancelled ends the step with nothing run.
void run_wizard_page(BaseWizard& wizard, const std::function<WizardArgs()>& page,
                     const RunNext& run_next, const std::function<void()>& close) {
    WizardArgs out;
    try {
        out = page();
    } catch (const GoBack&) {
        if (wizard.can_go_back())
            wizard.go_back();
        else if (close)
            close();
        return;
    } catch (const UserCancelled&) {
        return;
    }
    // Called outside the try block, so a GoBack or UserCancelled thrown by the next step isn't
    // taken for an answer of this page.
    run_next(std::move(out));
}

// The action names are also data: choose_keystore() offers them as choice values and run() looks
// them up here, so renaming one means changing both. The handlers unpack the arguments in the
// order in which the run() calls pass them.
BaseWizard::BaseWizard(std::shared_ptr<SimpleConfig> config_,
                       std::shared_ptr<WalletStorage> storage_, WizardUi& ui_)
    : config(std::move(config_)), storage(std::move(storage_)), ui(ui_) {
    // The named actions, in the order a user meets them.
    actions_ = {
        {"new", [this](const WizardArgs&) { new_(); }},
        {"choose_keystore", [this](const WizardArgs&) { choose_keystore(); }},
        {"choose_multisig", [this](const WizardArgs&) { choose_multisig(); }},
        {"import_addresses_or_keys", [this](const WizardArgs&) { import_addresses_or_keys(); }},
        {"create_standard_seed", [this](const WizardArgs&) { create_standard_seed(); }},
        {"restore_from_seed", [this](const WizardArgs&) { restore_from_seed(); }},
        {"restore_from_key", [this](const WizardArgs&) { restore_from_key(); }},
        {"choose_hw_device", [this](const WizardArgs&) { choose_hw_device(); }},
        {"on_hw_derivation",
         [this](const WizardArgs& a) {
             on_hw_derivation(text_arg(a, 0), std::get<DeviceInfo>(a.at(1)), text_arg(a, 2));
         }},
        {"on_bip44",
         [this](const WizardArgs& a) { on_bip44(text_arg(a, 0), text_arg(a, 1), text_arg(a, 2)); }},
        {"create_keystore",
         [this](const WizardArgs& a) { create_keystore(text_arg(a, 0), text_arg(a, 1)); }},
        {"create_wallet", [this](const WizardArgs&) { create_wallet(); }},
        {"show_xpub_and_add_cosigners",
         [this](const WizardArgs& a) { show_xpub_and_add_cosigners(text_arg(a, 0)); }},
        {"confirm_seed",
         [this](const WizardArgs& a) { confirm_seed(text_arg(a, 0), text_arg(a, 1)); }},
        {"create_addresses", [this](const WizardArgs&) { create_addresses(); }},
        {"on_cosigner",
         [this](const WizardArgs& a) {
             on_cosigner(text_arg(a, 0), optional_text_arg(a, 1),
                         static_cast<int>(std::get<int64_t>(a.at(2))));
         }},
    };
}

// The entry is pushed before the handler runs, so a go_back() from the page it opens finds this
// action on top. An empty action name records an entry and opens nothing.
void BaseWizard::run(const std::string& action, const WizardArgs& args) {
    stack.push_back({nullptr, action, args});
    if (action.empty())
        return;
    dispatch(action, args);
}

// Also makes the plugin current, so dispatch() asks it first for this action and for later ones
// until `plugin` is set again.
void BaseWizard::run(const std::shared_ptr<BasePlugin>& plugin_, const std::string& action,
                     const WizardArgs& args) {
    stack.push_back({plugin_, action, args});
    plugin = plugin_;
    if (action.empty())
        return;
    dispatch(action, args);
}

// The current plugin comes before the table, so a plugin can replace a built-in action by claiming
// its name. A null plugin makes the cast null and the table is used. A name known to neither
// throws std::logic_error.
void BaseWizard::dispatch(const std::string& action, const WizardArgs& args) {
    if (auto* actions = dynamic_cast<WizardActions*>(plugin.get());
        actions != nullptr && actions->has_wizard_action(action)) {
        actions->run_wizard_action(action, *this, args);
        return;
    }
    auto it = actions_.find(action);
    if (it == actions_.end())
        throw std::logic_error("unknown action " + action);
    it->second(args);
}

// Removes the current entry and then the one before it, because run() pushes that one again. From
// new, choose_keystore, restore_from_key the stack shrinks to new alone, and running
// choose_keystore makes it two entries. The action is replayed with its recorded arguments; other
// wizard members keep their values.
void BaseWizard::go_back() {
    if (!can_go_back())
        return;
    stack.pop_back();
    StackEntry entry = stack.back();
    stack.pop_back();
    if (entry.plugin)
        run(entry.plugin, entry.action, entry.args);
    else
        run(entry.action, entry.args);
}

// Offers those of the three kinds that wallet_types() reports. The chosen value is kept in
// `wallet_type`, on which the later steps branch.
void BaseWizard::new_() {
    const std::string name = storage->path().filename().string();
    const std::string title = _("Create") + " " + name;
    const std::string message = _("What kind of wallet do you want to create?");
    const std::vector<std::pair<std::string, std::string>> all = {
        {"standard", _("Standard wallet")},
        {"multisig", _("Multi-signature wallet")},
        {"imported", _("Import Bitcoin Cash addresses or private keys")},
    };
    const std::vector<std::string> kinds = wallet_types();
    std::vector<WizardChoice> choices;
    for (const auto& [value, text] : all)
        if (std::find(kinds.begin(), kinds.end(), value) != kinds.end())
            choices.push_back({value, text});
    ui.choice_dialog(title, message, choices, [this](WizardArgs a) {
        wallet_type = text_arg(a, 0);
        if (wallet_type == "standard")
            run("choose_keystore");
        else if (wallet_type == "multisig")
            run("choose_multisig");
        else if (wallet_type == "imported")
            run("import_addresses_or_keys");
    });
}

// Answers of 2 and 3 store "2of3" as the wallet type, while the member `wallet_type` stays
// "multisig" for the wizard's own branches. This is put here because the multisig branch of
// on_password() doesn't set it. `n` is the total number of cosigners that on_keystore() waits for.
void BaseWizard::choose_multisig() {
    ui.multisig_dialog([this](WizardArgs a) {
        const auto m = std::get<int64_t>(a.at(0));
        const auto count = std::get<int64_t>(a.at(1));
        multisig_type = fmt::format("{}of{}", m, count);
        storage->put("wallet_type", multisig_type);
        n = static_cast<int>(count);
        run("choose_keystore");
    });
}

// Runs once for a standard wallet and again for each cosigner still wanted. The number of stores
// held gives the position: with one held in a 2-of-3 wallet the title ends in "(2 of 3)". Creating
// a new seed is offered for the first store only; later cosigners bring an existing key, seed or
// device.
void BaseWizard::choose_keystore() {
    const auto i = keystores.size();
    const std::string title = wallet_type == "multisig"
                                  ? _("Add cosigner") + fmt::format(" ({} of {})", i + 1, n)
                                  : _("Keystore");
    std::string message;
    std::vector<WizardChoice> choices;
    if (wallet_type == "standard" || i == 0) {
        message = _("Do you want to create a new seed, or to restore a wallet using an existing "
                    "seed?");
        choices = {{std::string("create_standard_seed"), _("Create a new seed")},
                   {std::string("restore_from_seed"), _("I already have a seed")},
                   {std::string("restore_from_key"), _("Use public or private keys")},
                   {std::string("choose_hw_device"), _("Use a hardware device")}};
    } else {
        message = _("Add a cosigner to your multi-sig wallet");
        choices = {{std::string("restore_from_key"), _("Enter cosigner key")},
                   {std::string("restore_from_seed"), _("Enter cosigner seed")},
                   {std::string("choose_hw_device"), _("Cosign with hardware device")}};
    }
    // The value of the chosen entry is itself the name of the next action.
    ui.choice_dialog(title, message, choices, [this](WizardArgs a) { run(text_arg(a, 0)); });
}

void BaseWizard::import_addresses_or_keys() {
    std::string message = _("Enter a list of Bitcoin Cash addresses (this will create a "
                            "watching-only wallet), or a list of private keys.");
    if (is_bip38_available())
        message += " " + _("BIP38 encrypted keys are supported.");
    ui.add_xpub_dialog(
        _("Import Bitcoin Addresses"), message,
        [](const std::string& text) {
            return keystore::is_address_list(text) || keystore::is_private_key_list(text, true);
        },
        [this](WizardArgs a) { on_import(text_arg(a, 0)); }, true);
}

// Addresses give a watching-only wallet, built at once. Private keys are held in `imported_keys_`
// until on_password() is called. This is called directly from the page and not through run(), so
// the top of the stack is still the import page.
void BaseWizard::on_import(const std::string& text_in) {
    std::string text = text_in;
    if (keystore::is_address_list(text)) {
        auto w = ImportedAddressWallet::from_text(storage, text);
        w->save_addresses();
        wallet = w;
        // Nothing to encrypt: the password step with no password writes the file.
        on_password(std::nullopt, false);
    } else {
        std::vector<std::string> bip38_keys;
        for (const std::string& token : blank_separated(text))
            if (is_bip38_key(token))
                bip38_keys.push_back(token);
        if (!bip38_keys.empty()) {
            auto decrypted = ui.bip38_prompt_for_pw(bip38_keys);
            if (!decrypted) {
                // Back to the import page, the text still to be changed.
                StackEntry page = stack.back();
                // Popped because run() pushes the page again; otherwise it would be on the stack
                // twice, and going back would show it once more.
                stack.pop_back();
                run(page.action, page.args);
                return;
            }
            // Puts the decrypted key in place of the encrypted one wherever it occurs, so a key
            // entered twice is replaced in both places and the rest of the text is kept. From here
            // on `text` holds private keys in the clear.
            for (const auto& [key, wif_address] : *decrypted)
                for (size_t at = text.find(key); at != std::string::npos; at = text.find(key))
                    text.replace(at, key.size(), wif_address.first);
        }
        // Written only once the password page has answered, so the keys are encrypted on disk.
        imported_keys_ = text;
        // With the stack emptied, the password page has no recorded step to go back to.
        stack.clear();
        ui.request_password(
            [this](WizardArgs a) { on_password(optional_text_arg(a, 0), bool_arg(a, 1)); });
    }
}

// A standard wallet takes what is_master_key() accepts, a cosigner what is_bip32_key() accepts;
// both answers go through on_restore_from_key(). The cosigner number counts from 1, so with one
// store held the page asks for number 2.
void BaseWizard::restore_from_key() {
    if (wallet_type == "standard") {
        const std::string message =
            _("To create a watching-only wallet, please enter your master public key "
              "(xpub/ypub/zpub).") +
            " " +
            _("To create a spending wallet, please enter a master private key (xprv/yprv/zprv).");
        ui.add_xpub_dialog(
            _("Create keystore from a master key"), message,
            [](const std::string& t) { return keystore::is_master_key(t); },
            [this](WizardArgs a) { on_restore_from_key(text_arg(a, 0)); });
    } else {
        const int index = static_cast<int>(keystores.size()) + 1;
        ui.add_cosigner_dialog([this](WizardArgs a) { on_restore_from_key(text_arg(a, 0)); }, index,
                               [](const std::string& t) { return keystore::is_bip32_key(t); });
    }
}

void BaseWizard::on_restore_from_key(const std::string& text) {
    on_keystore(keystore::from_master_key(text));
}

void BaseWizard::on_cosigner(const std::string& text, const std::optional<std::string>&, int) {
    on_keystore(keystore::from_master_key(text));
}

void BaseWizard::restore_from_seed() {
    opt_bip39 = true;
    opt_ext = true;
    ui.restore_seed_dialog(
        [this](WizardArgs a) { on_restore_seed(text_arg(a, 0), bool_arg(a, 1), bool_arg(a, 2)); },
        [](const std::string& s) { return mnemonic::is_seed(s); });
}

// The user's BIP39 choice wins over detection from the words. A BIP39 seed needs a derivation path
// as well, so it ends in on_bip44; the other kinds end in create_keystore. The callbacks copy the
// seed, because a page may answer after this method has returned.
void BaseWizard::on_restore_seed(const std::string& seed, bool is_bip39, bool is_ext) {
    seed_type = is_bip39 ? std::string("bip39") : mnemonic::seed_type_name(seed);
    if (*seed_type == "bip39") {
        auto f = [this, seed](const std::string& passphrase) {
            derivation_dialog(
                [this, seed, passphrase](const std::string& path) {
                    run("on_bip44", {seed, passphrase, path});
                },
                "m/44'/145'/0'", seed, passphrase);
        };
        if (is_ext)
            passphrase_dialog(f);
        else
            f("");
    } else if (*seed_type == "mavrin" || *seed_type == "standard") {
        auto f = [this, seed](const std::string& passphrase) {
            run("create_keystore", {seed, passphrase});
        };
        if (is_ext)
            passphrase_dialog(f);
        else
            f("");
    } else if (*seed_type == "old") {
        // Old seeds are used with an empty extension, whatever `is_ext` says.
        run("create_keystore", {seed, std::string()});
    } else {
        throw std::logic_error("Unknown seed type " + *seed_type);
    }
}

// Any text is accepted, the empty one included, so a user who leaves the field blank goes on as if
// no extension had been chosen.
void BaseWizard::passphrase_dialog(std::function<void(const std::string&)> f) {
    const std::string message = _("You may extend your seed with custom words.") + " " +
                                _("(aka 'passphrase')") + "\n" +
                                _("Your seed extension must be saved together with your seed.");
    const std::string warning = _("Note that this is NOT your encryption password.") + "\n" +
                                _("If you do not know what this is, leave this field empty.");
    ui.line_dialog([f](WizardArgs a) { f(text_arg(a, 0)); }, _("Seed extension"), message, "",
                   [](const std::string&) { return true; }, warning);
}

// Shared by BIP39 seeds and hardware devices. The field starts with `default_` and is checked by
// is_bip32_derivation(). `f` is copied into the callback, since the page may outlive this call.
void BaseWizard::derivation_dialog(std::function<void(const std::string&)> f,
                                   const std::string& default_,
                                   const std::optional<std::string>& seed,
                                   const std::string& passphrase) {
    const std::vector<std::string> lines = {
        _("Enter your wallet derivation here."),
        _("If you are not sure what this is, leave this field unchanged."),
        _("If you want the wallet to use legacy Bitcoin addresses use m/44'/0'/0'"),
        _("If you want the wallet to use Bitcoin Cash addresses use m/44'/145'/0'"),
        fmt::format(fmt::runtime(
                        _("The placeholder value of {} is the default derivation for {} wallets.")),
                    default_, wallet_type),
    };
    std::string message;
    for (const std::string& line : lines)
        message += (message.empty() ? "" : "\n") + line;
    // Scanning is offered only for a standard wallet whose seed is at hand. on_device() passes no
    // seed, so its page has none.
    const bool scannable = wallet_type == "standard" && seed.has_value();
    ui.derivation_path_dialog(
        [f](WizardArgs a) { f(text_arg(a, 0)); },
        fmt::format(fmt::runtime(_("Derivation for {} wallet")), wallet_type), message, default_,
        [](const std::string& s) { return is_bip32_derivation(s); }, seed, passphrase, scannable);
}

// The seed exists only in the callbacks until it is confirmed; nothing is stored here. The page's
// answer says whether the user wants to add an extension, which is asked for before confirm_seed
// runs.
void BaseWizard::create_standard_seed() {
    seed_type = "bip39";
    opt_bip39 = false;
    const std::string seed = Mnemonic("en").make_seed();
    ui.show_seed_dialog(
        [this, seed](WizardArgs a) {
            if (bool_arg(a, 0))
                passphrase_dialog([this, seed](const std::string& passphrase) {
                    run("confirm_seed", {seed, passphrase});
                });
            else
                run("confirm_seed", {seed, std::string()});
        },
        seed);
}

// The typed seed must match exactly, character for character. A non-empty extension is then asked
// for a second time, because a mistyped one would lead to different keys when the wallet is
// restored.
void BaseWizard::confirm_seed(const std::string& seed, const std::string& passphrase) {
    ui.confirm_seed_dialog(
        [this, seed, passphrase](WizardArgs) {
            if (passphrase.empty()) {
                run("create_keystore", {seed, std::string()});
                return;
            }
            const std::string message =
                _("Your seed extension must be saved together with your seed.") + "\n" +
                _("Please type it here.");
            ui.line_dialog(
                [this, seed](WizardArgs a) {
                    run("create_keystore", {seed, a.at(0)});
                },
                _("Confirm Seed Extension"), message, "",
                [passphrase](const std::string& t) { return t == passphrase; });
        },
        [seed](const std::string& typed) { return typed == seed; });
}

void BaseWizard::create_keystore(const std::string& seed, const std::string& passphrase) {
    on_keystore(keystore::from_seed(seed, passphrase));
}

// Unlike create_keystore(), this names the seed kind and the path explicitly.
void BaseWizard::on_bip44(const std::string& seed, const std::string& passphrase,
                          const std::string& derivation) {
    on_keystore(keystore::from_seed(seed, passphrase, "bip39", derivation));
}

// Scans the devices anew on each call and shows either a choice or a page that offers another
// scan. A UI without plugins gives an empty list and so the second page.
void BaseWizard::choose_hw_device() {
    const std::string title = _("Hardware Keystore");
    devices.clear();
    std::vector<std::string> missing_libraries;
    WizardPlugins* plugins = ui.plugins();
    if (plugins != nullptr) {
        for (const HardwareSupport& support : plugins->get_hardware_support()) {
            if (!support.plugin)
                continue;
            if (auto* dp = dynamic_cast<WizardDevicePlugin*>(support.plugin.get());
                dp != nullptr && !dp->libraries_available())
                missing_libraries.push_back(support.name);
            // Caught per plugin, so one whose scan fails is logged and the devices of the others
            // are still listed.
            try {
                for (const DeviceInfo& info : plugins->unpaired_device_infos(*support.plugin))
                    devices.emplace_back(support.name, info);
            } catch (const std::exception& e) {
                zelvar::print_error("error", support.name, e.what());
            }
        }
    }
    std::optional<ExtraButton> extra;
#ifdef __linux__
    extra = ExtraButton{_("Hardware Wallet Support..."), [this] { ui.on_hw_wallet_support(); }};
#endif
    if (devices.empty()) {
        std::string msg = _("No hardware device detected.") + "\n\n" +
                          _("To trigger a rescan, press 'Next'.") + "\n\n";
#ifdef _WIN32
        msg += _("Go to \"Settings\", \"Devices\", \"Connected devices\", and do \"Remove "
                 "device\". Then, plug your device again.") +
               "\n";
#endif
#ifdef __linux__
        msg += _("You may try the \"Hardware Wallet Support\" tool (below).") + "\n";
#endif
        if (!missing_libraries.empty()) {
            std::string names;
            for (const std::string& name : missing_libraries)
                names += (names.empty() ? "" : ", ") + name;
            msg += "\n" + _("Please install the relevant libraries for these plugins:") + " " +
                   names + "\n" + _("On most systems you can do so with this command:") + "\n" +
                   "sudo apt-get install libhidapi-hidraw0 libusb-1.0-0\n";
        }
        msg += "\n" + _("If this problem persists, please visit:") + "\n\n" + issue_tracker_url;
        // Next calls this method directly and not through run(), so repeated scans don't pile up
        // entries on the stack.
        ui.confirm_dialog(
            title, msg, [this](WizardArgs) { choose_hw_device(); }, extra);
        return;
    }
    std::vector<WizardChoice> choices;
    // Each value is a pair of plugin name and device, which the callback below reads as arguments
    // 0 and 1.
    for (const auto& [name, info] : devices)
        choices.push_back(
            {std::pair<std::string, DeviceInfo>(name, info), device_choice_text(name, info)});
    ui.choice_dialog(
        title, _("Select a device") + ":", choices,
        [this](WizardArgs a) { on_device(text_arg(a, 0), std::get<DeviceInfo>(a.at(1))); }, extra);
}

// Makes the device's plugin current before setup. on_hw_derivation() depends on this, and
// dispatch() asks this plugin first from now on.
void BaseWizard::on_device(const std::string& name, const DeviceInfo& info) {
    WizardPlugins* plugins = ui.plugins();
    plugin = plugins != nullptr ? plugins->find_plugin(name) : nullptr;
    auto* device = dynamic_cast<WizardDevicePlugin*>(plugin.get());
    try {
        if (device == nullptr)
            throw Error(fmt::format("{} implementation for {} plugin not found", "wizard", name));
        // Setup has to succeed before a path is asked for. A system error is taken as a connection
        // problem: the pairing is dropped and the devices are scanned again. Other errors are
        // shown, unless their text is blank, and also lead back to the scan. A cancel is passed on
        // to the caller with no message.
        device->setup_device(info, *this);
    } catch (const std::system_error& e) {
        ui.show_error(_("We encountered an error while connecting to your device:") + "\n\n\"" +
                      e.what() + "\"\n\n" +
                      _("To try to fix this, we will now re-pair with your device.") + " " +
                      _("Please try again."));
        if (plugins != nullptr)
            plugins->unpair_id(info.device.id_);
        choose_hw_device();
        return;
    } catch (const UserCancelled&) {
        throw;
    } catch (const std::exception& e) {
        if (!blank_separated(e.what()).empty())
            ui.show_error(e.what());
        choose_hw_device();
        return;
    }
    // The path offered at first depends on the wallet kind; the user can change it on the page.
    const std::string default_ = wallet_type == "multisig" ? "m/45'/0" : "m/44'/145'/0'";
    derivation_dialog(
        [this, name, info](const std::string& path) {
            run("on_hw_derivation", {name, info, path});
        },
        default_, std::nullopt, "");
}

// Reads the public key at the chosen path and builds a key store from it and the device's details.
// A cancel or an error ends the step before on_keystore(), so no store is added.
void BaseWizard::on_hw_derivation(const std::string& name, const DeviceInfo& info,
                                  const std::string& derivation) {
    auto* device = dynamic_cast<WizardDevicePlugin*>(plugin.get());
    std::string xpub;
    try {
        if (device == nullptr)
            throw Error(fmt::format("{} implementation for {} plugin not found", "wizard", name));
        xpub = device->get_xpub(info.device.id_, derivation, "standard", *this);
    } catch (const UserCancelled&) {
        return;
    } catch (const std::exception& e) {
        ui.show_error(e.what());
        return;
    }
    nlohmann::ordered_json d = {{"type", "hardware"},
                                {"hw_type", name},
                                {"derivation", derivation},
                                {"xpub", xpub},
                                {"label", info.label}};
    on_keystore(keystore::hardware_keystore(nlohmann::json(d)));
}

// All key stores arrive here, whatever their source. A refused one isn't added: the reason is
// shown and choose_keystore runs again, with the count and the cosigner number unchanged. An
// accepted one leads to the next cosigner, or to create_wallet once there are enough.
void BaseWizard::on_keystore(std::shared_ptr<KeyStore> k) {
    const std::optional<std::string> xpub = xpub_of(*k);
    const std::optional<std::string> t =
        xpub ? std::optional<std::string>(xpub_type(*xpub)) : std::nullopt;
    if (wallet_type == "standard") {
        // An old-format store has no extended key, so `t` is empty and the store is accepted here,
        // while a multi-signature wallet refuses it below.
        if (t && *t != "standard") {
            ui.show_error(_("Wrong key type") + " " + *t);
            run("choose_keystore");
            return;
        }
        keystores.push_back(std::move(k));
        run("create_wallet");
        return;
    }
    if (!xpub) {
        ui.show_error(_("Cannot add this cosigner: old-format seeds cannot be used in a "
                        "multi-signature wallet."));
        run("choose_keystore");
        return;
    }
    if (*t != "standard") {
        ui.show_error(_("Wrong key type") + " " + *t);
        run("choose_keystore");
        return;
    }
    // Each cosigner must bring a different key; the same one twice would let one holder sign for
    // two.
    for (const auto& held : keystores)
        if (held->get_master_public_key() == xpub) {
            ui.show_error(_("Error: duplicate master public key"));
            run("choose_keystore");
            return;
        }
    if (!keystores.empty()) {
        const std::string first = xpub_type(*xpub_of(*keystores.front()));
        if (first != *t) {
            ui.show_error(
                _("Cannot add this cosigner:") + "\n" +
                fmt::format(fmt::runtime(_("Their key type is '{}', we are '{}'")), *t, first));
            run("choose_keystore");
            return;
        }
    }
    keystores.push_back(std::move(k));
    // After the first store the user is shown their own key to pass on to the other cosigners.
    // Clearing the stack means that going back can't lead to the steps that made this store.
    if (keystores.size() == 1) {
        stack.clear();
        run("show_xpub_and_add_cosigners", {*xpub});
    } else if (static_cast<int>(keystores.size()) < n) {
        run("choose_keystore");
    } else {
        run("create_wallet");
    }
}

void BaseWizard::show_xpub_and_add_cosigners(const std::string& xpub) {
    ui.show_xpub_dialog(xpub, [this](WizardArgs) {
        // A 1-of-1 wallet is complete with its first key store.
        if (static_cast<int>(keystores.size()) >= n)
            run("create_wallet");
        else
            run("choose_keystore");
    });
}

// One store that can take a password is enough for the page to be shown. With none, on_password()
// is called at once with no password and no encryption.
void BaseWizard::create_wallet() {
    bool may_have_password = false;
    for (const auto& k : keystores)
        may_have_password = may_have_password || k->may_have_password();
    if (may_have_password) {
        stack.clear();
        ui.request_password(
            [this](WizardArgs a) { on_password(optional_text_arg(a, 0), bool_arg(a, 1)); });
    } else {
        on_password(std::nullopt, false);
    }
}

// Final step for all wallet kinds, and the order matters. The password is set on the storage and
// on the key stores first, then the stores are dumped into the storage, and the wallet is opened
// from that. An empty password text counts as none.
void BaseWizard::on_password(const std::optional<std::string>& password_, bool encrypt) {
    const Password pw = password_ && !password_->empty() ? password_ : std::nullopt;
    password = pw;
    if (wallet_type == "imported" && imported_keys_) {
        storage->put("keystore", Imported_KeyStore().dump());
        wallet = ImportedPrivkeyWallet::from_text(storage, *imported_keys_, pw);
        // Dropped as soon as the wallet has them, so the keys don't stay in the wizard and another
        // call doesn't import them again.
        imported_keys_.reset();
    }
    // Comes before the write() calls below, so the file is first written with these settings in
    // place.
    storage->set_password(pw ? std::optional<std::string_view>(*pw) : std::nullopt, encrypt);
    // The stores were made without a password, hence the empty old one. This must come before
    // dump(), which would otherwise record them as they were without it. Stores that can't have a
    // password are skipped.
    for (const auto& k : keystores)
        if (k->may_have_password())
            k->update_password(std::nullopt, pw);
    if (wallet_type == "standard") {
        const auto& k = keystores.front();
        // A key that came from no seed has no seed kind, even after a seed page was left.
        if (seed_type && k->has_seed())
            storage->put("seed_type", *seed_type);
        storage->put("keystore", k->dump());
        storage->put("wallet_type", "standard");
        wallet = Standard_Wallet::open(storage);
        run("create_addresses");
    } else if (wallet_type == "multisig") {
        // Cosigners are stored under "x1/", "x2/" and so on, in the order they were added. The
        // wallet type, such as "2of3", was put by choose_multisig().
        for (size_t i = 0; i < keystores.size(); ++i)
            storage->put(fmt::format("x{}/", i + 1), keystores[i]->dump());
        storage->write();
        wallet = Multisig_Wallet::open(storage);
        run("create_addresses");
    } else if (wallet_type == "imported" && wallet) {
        // Imported wallets have nothing to derive, so they are saved and the wizard ends here
        // without create_addresses.
        wallet->save_keystore();
        wallet->save_addresses();
        storage->write();
        ui.terminate();
    }
}

// Runs as the task of a waiting page, since deriving many addresses can take a while.
// synchronize() fills the chains, save_addresses() puts them into the storage and write() brings
// the file up to date; terminate() comes last, so the wizard doesn't end before the file is
// written.
void BaseWizard::create_addresses() {
    auto task = [this] {
        wallet->synchronize();
        wallet->save_addresses();
        storage->write();
        ui.terminate();
    };
    ui.waiting_dialog(task, _("Zelvar is generating your addresses, please wait."));
}

} // namespace zelvar
