/*
 * Bridges the wallet and devices reached through one device library. The constructor registers an
 * enumeration function with the device manager, and create_client opens a client for a device so
 * listed. Wizard steps then find that client in the manager by device id, while signing and
 * address display find it by key store through get_client. Initialising a device runs on a worker
 * thread while the caller waits on a loop, which the work or a cancel ends with a code. Without an
 * accepted library the plug-in stays marked unavailable.
 */
#include "zelvar_plugins/trezor/plugin.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "zelvar/base/i18n.h"
#include "zelvar/chain/networks.h"
#include "zelvar/chain/xpubkey.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_plugins/trezor/device/library.h"

namespace zelvar::plugins::trezor {

namespace {

// The built-in library, when the system's USB HID starts.
std::shared_ptr<hw::DeviceLibrary> system_library() {
    // Default options bring their own HID layer. If it is absent or fails to start, the null
    // returned here leaves the constructor with no library, and the plug-in reports itself
    // unavailable.
    TrezorLibrary::Options options;
    if (!options.hid || !options.hid->init())
        return nullptr;
    return std::make_shared<TrezorLibrary>(std::move(options));
}

// Takes the library by reference and touches no plug-in state, so the function registered with the
// manager can call it after the plug-in is gone.
std::vector<Device> enumerate_with(hw::DeviceLibrary& library) {
    std::vector<Device> devices;
    for (const auto& transport : library.enumerate_devices()) {
        Device d;
        d.path = transport->get_path();
        // The transport path doubles as the device id, so the id changes if the device turns up at
        // another path. create_client later opens the transport by that same path.
        d.id_ = d.path;
        d.interface_number = -1;
        // Must equal the key DEVICE_IDS returns, which is built from the same constant.
        d.product_key = std::string(TREZOR_PRODUCT_KEY);
        d.usage_page = 0;
        devices.push_back(std::move(d));
    }
    return devices;
}

// True for an empty string too, as all_of holds on an empty range. The unsigned char parameter
// matters: isspace is undefined for negative values, which bytes of translated UTF-8 text can be
// where char is signed.
bool blank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

// Seconds from an arbitrary starting point, so only differences between two readings mean
// anything. It stands in for the manager's clock once the manager is gone.
double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

bool BlockingWizardLoop::is_running() const {
    // The optional itself is the running flag, which lets 0 be a real exit code: an empty code_
    // means running, and a code_ of 0 means ended with success.
    MutexLock g(mutex_);
    return !code_;
}

void BlockingWizardLoop::exit(int code) {
    {
        MutexLock g(mutex_);
        // A later code is dropped. If a cancel calls exit(2) and the worker then finishes with
        // exit(0), wait() still returns 2.
        if (code_)
            return;
        code_ = code;
    }
    cv_.notify_all();
}

int BlockingWizardLoop::wait() {
    UniqueLock lock(mutex_);
    // The condition is tested before sleeping, so an exit() that came before wait() is not missed,
    // and tested again after each wake-up, because condition variables may wake spuriously.
    while (!code_)
        cv_.wait(lock.native());
    return *code_;
}

TrezorPlugin::TrezorPlugin(const std::shared_ptr<Plugins>& parent,
                           std::shared_ptr<SimpleConfig> config, std::string name,
                           std::shared_ptr<hw::DeviceLibrary> library)
    : HW_PluginBase(parent, std::move(config), std::move(name), TREZOR_DEVICE, TREZOR_HW_TYPE),
      library_(library ? std::move(library) : system_library()) {
    // A missing library makes the plug-in unavailable without a word.
    if (!library_)
        return;
    // A library that reports no version is still checked, under the text "unknown";
    // check_library_version decides whether that is refused.
    const std::string version = library_->version().value_or("unknown");
    if (std::optional<std::string> refusal = check_library_version(version)) {
        libraries_message_ = *refusal;
        zelvar::print_stderr(*refusal);
        return;
    }
    // Set only after the version check, so both early returns above leave it false. Only the
    // refused version also leaves a message for the interface to show.
    libraries_available_ = true;
    // Registration uses this->name because the constructor's own parameter of that name was moved
    // into the base class and must not be read any more.
    if (std::shared_ptr<DeviceMgr> manager = device_manager())
        // The function holds the library, not the plug-in, which may close first. Under the
        // plug-in's name: loaded again, it replaces its earlier one instead of listing every
        // device twice.
        manager->register_enumerate_func([lib = library_] { return enumerate_with(*lib); },
                                         this->name);
}

std::string TrezorPlugin::firmware_URL() const {
    // The default applies both without a configuration and when json_string finds no string in the
    // setting. library_URL falls back in the same way.
    return config ? json_string(config->get(FIRMWARE_URL_KEY)).value_or(FIRMWARE_URL_DEFAULT)
                  : FIRMWARE_URL_DEFAULT;
}

std::string TrezorPlugin::library_URL() const {
    return config ? json_string(config->get(LIBRARY_URL_KEY)).value_or(LIBRARY_URL_DEFAULT)
                  : LIBRARY_URL_DEFAULT;
}

std::vector<Device> TrezorPlugin::enumerate() {
    return library_ ? enumerate_with(*library_) : std::vector<Device>{};
}

std::shared_ptr<DeviceClient> TrezorPlugin::create_client(const Device& device,
                                                          std::shared_ptr<DeviceHandler> handler) {
    if (!library_)
        return nullptr;
    print_error("connecting to device at", device.path);
    std::shared_ptr<TrezorClientBase> client;
    // A failure to open the transport or build the client is logged and turned into null, so one
    // unreachable device does not throw into the caller.
    try {
        std::shared_ptr<hw::DeviceTransport> transport = library_->get_transport(device.path);
        // The client lives in the manager: it reaches the clock through a weak pointer.
        DeviceMgr::Clock now = [manager = std::weak_ptr<DeviceMgr>(device_manager())] {
            std::shared_ptr<DeviceMgr> m = manager.lock();
            return m ? m->now() : steady_seconds();
        };
        // The client receives references to the library and to this plug-in, not shared ownership.
        // A handler that is not a HwPromptHandler becomes null in the cast.
        client = std::make_shared<TrezorClientBase>(
            *library_, std::move(transport),
            std::dynamic_pointer_cast<hw::HwPromptHandler>(std::move(handler)), *this,
            std::move(now));
    } catch (const std::exception& e) {
        print_error("cannot connect at", device.path, e.what());
        return nullptr;
    }
    print_error("connected to device at", device.path);
    return client;
}

std::shared_ptr<TrezorClientBase> TrezorPlugin::get_client(TrezorKeyStore& keystore,
                                                           bool force_pair) {
    std::shared_ptr<DeviceMgr> manager = device_manager();
    if (!manager)
        return nullptr;
    // No manager lock here: the manager takes hid_lock itself around its device scans, and the
    // user may be asked to choose a device meanwhile.
    auto client = std::dynamic_pointer_cast<TrezorClientBase>(
        manager->client_for_keystore(*this, keystore.handler, keystore, force_pair));
    // Null covers a device that was not paired as well as a client of another type, which the cast
    // rejects. Callers in this class turn it into an error saying no device is connected.
    if (client)
        client->used();
    return client;
}

std::string TrezorPlugin::get_coin_name() const {
    return net().TESTNET ? "Bcash Testnet" : "Bcash";
}

void TrezorPlugin::run_device_step(BaseWizard&, const std::function<void()>& fn) { fn(); }

int TrezorPlugin::run_init_loop(BaseWizard&, hw::HwPromptHandler& handler,
                                const std::function<void(hw::WizardLoop&)>& work) {
    // Shared ownership is needed because handler.loops keeps a pointer too, through which a cancel
    // on the device can end the wait from outside the worker.
    auto loop = std::make_shared<BlockingWizardLoop>();
    handler.loops = {loop};
    // Clears the handler's loops on every way out, including an exception, so a later cancel
    // cannot reach a loop whose step is over.
    struct Detach {
        hw::HwPromptHandler& h;
        ~Detach() { h.loops.clear(); }
    } detach{handler};
    std::thread worker([&] { work(*loop); });
    const int code = loop->wait();
    // The wait may end on a cancel while the worker is still busy. Joining before returning is
    // essential: the work refers to the caller's local variables, and the caller reads its results
    // next.
    worker.join();
    return code;
}

std::optional<int> TrezorPlugin::choose_init_method(BaseWizard&, hw::HwPromptHandler& handler) {
    const std::string message =
        fmt::format(fmt::runtime(_("Choose how you want to initialize your {}.")), device) +
        "\n\n" +
        _("Either method is secure since no secret information will be entered into your "
          "computer.");
    const std::vector<std::string> choices{
        _("Let the device generate a completely new seed randomly"),
        _("Recover from a seed you have previously written down")};
    const std::optional<int> index = handler.query_choice(message, choices);
    if (!index)
        return std::nullopt;
    // Depends on the order of the choices above: index 0 is the new seed, and the other entry is
    // recovery. Reordering them means changing this mapping.
    return *index == 0 ? TIM_NEW : TIM_RECOVER;
}

// Checks come in a fixed order: a client must exist, its firmware must be recent enough, and only
// then is a device without a seed initialised. An already initialised device goes straight to the
// root key test.
void TrezorPlugin::setup_device(const DeviceInfo& info, BaseWizard& wizard) {
    const std::string device_id = info.device.id_;
    std::shared_ptr<DeviceMgr> manager = device_manager();
    std::shared_ptr<TrezorClientBase> client;
    // Looked up inside a device step because the interface half runs such steps off its own
    // thread. Without a manager the client stays null and meets the same error as a failed lookup.
    run_device_step(wizard, [&] {
        if (manager)
            client = std::dynamic_pointer_cast<TrezorClientBase>(manager->client_by_id(device_id));
    });
    if (!client)
        throw Error(_("Failed to create a client for this device.") + "\n" +
                    _("Make sure it is in the correct state."));
    if (!client->is_uptodate())
        throw hw::UserFacingException(fmt::format(
            fmt::runtime(_("Outdated {} firmware for device labelled {}. Please download the "
                           "updated firmware from {}")),
            device, client->label(), firmware_URL()));
    std::shared_ptr<hw::HwPromptHandler> handler = wizard_handler(wizard);
    // Set before any initialisation, so that prompts raised by the device reach the wizard's
    // handler.
    client->set_handler(handler);
    if (!client->is_initialized())
        initialize_device(device_id, wizard, handler);
    // Reading the root key proves the device works.
    run_device_step(wizard, [&] { client->get_xpub("m", "standard", true); });
    client->used();
}

void TrezorPlugin::initialize_device(const std::string& device_id, BaseWizard& wizard,
                                     const std::shared_ptr<hw::HwPromptHandler>& handler) {
    // Asked before the client is looked up, so declining ends the setup without touching the
    // device.
    const std::optional<int> method = choose_init_method(wizard, *handler);
    if (!method)
        throw UserCancelled();
    std::shared_ptr<DeviceMgr> manager = device_manager();
    auto client =
        manager ? std::dynamic_pointer_cast<TrezorClientBase>(manager->client_lookup(device_id))
                : nullptr;
    if (!client)
        throw Error(_("Failed to create a client for this device.") + "\n" +
                    _("Make sure it is in the correct state."));
    // The model is read first because the settings dialog depends on it, and so does the warning
    // about entering words below.
    const std::string model = client->get_trezor_model();
    if (!handler->win)
        throw Error("the device's settings need a window");
    const hw::TrezorInitSettings settings =
        request_trezor_init_settings(*handler->win, *method, model);
    if (*method == TIM_RECOVER &&
        settings.recovery_type == hw::RecoveryDeviceType::ScrambledWords && model != "T")
        handler->show_error(
            _("You will be asked to enter 24 words regardless of your seed's actual length.  If "
              "you enter a word incorrectly or misspell it, you cannot change it or go back - you "
              "will need to start again from the beginning.") +
            "\n\n" + _("So please enter the words carefully!"));

    // Written by the worker before it ends the loop, read after it is joined.
    std::string kept_error;
    // The loop's code carries the outcome: 0 for success, 2 for a cancel by the user, 1 for any
    // other failure, whose text goes to kept_error before the loop is ended.
    const int code = run_init_loop(wizard, *handler, [&](hw::WizardLoop& loop) {
        try {
            const InitRequest request = init_request(*method, settings);
            if (request.reset)
                client->reset_device(*request.reset);
            else
                client->recover_device(request.recovery_type, *request.recover);
            loop.exit(0);
        } catch (const UserCancelled&) {
            loop.exit(2);
        } catch (const std::exception& e) {
            print_error("initialisation failed:", describe_current_exception());
            kept_error = e.what();
            loop.exit(1);
        }
    });
    // Any non-zero code leaves as UserCancelled, even a real failure; its text is shown here
    // first, since the exception does not carry it.
    if (code != 0) {
        if (!blank(kept_error))
            handler->show_error(kept_error);
        throw UserCancelled();
    }
}

std::string TrezorPlugin::get_xpub(const std::string& device_id, const std::string& derivation,
                                   const std::string& xtype, BaseWizard& wizard) {
    std::shared_ptr<DeviceMgr> manager = device_manager();
    // Fetched outside the device step, on the caller's thread, because an interface half may
    // search its windows to build the handler.
    std::shared_ptr<hw::HwPromptHandler> handler = wizard_handler(wizard);
    std::string xpub;
    // The lambda writes xpub by reference, which works because run_device_step returns only once
    // the function has ended, rethrowing what it threw.
    run_device_step(wizard, [&] {
        auto client =
            manager ? std::dynamic_pointer_cast<TrezorClientBase>(manager->client_by_id(device_id))
                    : nullptr;
        if (!client)
            throw Error(_("Failed to create a client for this device.") + "\n" +
                        _("Make sure it is in the correct state."));
        client->set_handler(handler);
        xpub = client->get_xpub(derivation, xtype);
        client->used();
    });
    return xpub;
}

void TrezorPlugin::sign_transaction(TrezorKeyStore& keystore, Transaction& tx,
                                    const std::map<std::string, std::string>& prev_txs,
                                    const XpubPaths& xpub_paths) {
    // Each previous transaction once, keyed by its id's bytes as the inputs name it.
    std::vector<std::pair<bytes, hw::TransactionType>> prev;
    for (const auto& [txid, raw] : prev_txs)
        prev.emplace_back(txid_bytes(txid), mavrin_tx_to_txtype(raw));
    // Built before get_client, like the previous transactions, so data that cannot be converted
    // fails before the user is asked to connect or choose a device.
    const std::vector<hw::TxInputType> inputs = tx_inputs(tx, xpub_paths, true);
    std::shared_ptr<TrezorClientBase> client = get_client(keystore);
    if (!client)
        throw Error(fmt::format(fmt::runtime(_("No {} device is connected.")), device));
    // Outputs have to wait for the client, because the address format depends on the device's
    // model and firmware version.
    const std::vector<hw::TxOutputType> outputs =
        tx_outputs(keystore.get_derivation(), tx,
                   output_address_format(client->get_trezor_model(), client->client->version()));
    hw::SignTxDetails details;
    details.version = static_cast<uint32_t>(tx.version());
    details.lock_time = tx.locktime();
    const hw::SignTxResult result =
        client->sign_tx(get_coin_name(), inputs, outputs, details, prev);
    // Signatures are matched to inputs by position, so a shorter or longer list cannot be assigned
    // and is refused before the transaction is changed.
    if (result.signatures.size() != tx.inputs().size())
        throw hw::DeviceFailure("the device returned the wrong number of signatures");
    std::vector<std::string> signatures;
    for (const bytes& sig : result.signatures)
        signatures.push_back(bh2u(sig)); // update_signatures adds the hash type
    tx.update_signatures(signatures);
    // update_signatures keeps only signatures that verify. A slot of this device still empty
    // means it signed something other than this transaction, which must not pass for signed.
    for (size_t i = 0; i < inputs.size() && !tx.is_complete(); ++i) {
        if (inputs[i].address_n.empty())
            continue; // none of its keys
        TxInput txin = tx.inputs()[i];
        const std::vector<std::string> x_pubkeys = Transaction::get_sorted_pubkeys(txin).second;
        // Only slots whose extended key belongs to this device count. In a 2-of-3 input with this
        // device at slot 1, an empty slot 0 is a cosigner's and is passed over, while an empty or
        // absent slot 1 throws.
        for (size_t j = 0; j < x_pubkeys.size(); ++j)
            if (is_xpubkey(x_pubkeys[j]) && xpub_paths.count(parse_xpubkey(x_pubkeys[j]).first) &&
                (j >= txin.signatures.size() || txin.signatures[j].empty()))
                throw hw::DeviceFailure(
                    fmt::format("the device's signature for input {} does not verify", i));
    }
}

std::string TrezorPlugin::show_address(Abstract_Wallet& wallet, const Address& address,
                                       TrezorKeyStore* keystore) {
    if (!keystore)
        keystore = dynamic_cast<TrezorKeyStore*>(wallet.get_keystore());
    if (!keystore)
        throw Error("the wallet holds no device key store");
    std::shared_ptr<TrezorClientBase> client = get_client(*keystore);
    if (!client)
        throw Error(fmt::format(fmt::runtime(_("No {} device is connected.")), device));
    const AddressIndex index = wallet.get_address_index(address);
    // Only addresses derived from the key tree have a (change, index) pair; any other kind has no
    // path to send to the device.
    const auto* sequence = std::get_if<std::pair<bool, int>>(&index);
    if (!sequence)
        throw Error("not an address of the wallet's key tree");
    const uint32_t change = sequence->first ? 1 : 0;
    const uint32_t n = static_cast<uint32_t>(sequence->second);
    // For a derivation of m/44'/145'/0', the sixth change address (change 1, index 5) gives
    // m/44'/145'/0'/1/5.
    const std::string path = fmt::format("{}/{}/{}", keystore->get_derivation(), change, n);
    const std::vector<std::string> xpubs = wallet.get_master_public_keys();
    std::optional<hw::MultisigRedeemScriptType> multisig;
    if (xpubs.size() > 1) {
        // Sorted by public key: the order of the multisig script.
        const std::vector<std::string> pubkeys = wallet.get_public_keys(address);
        std::vector<std::pair<bytes, std::string>> pairs;
        // Relies on both lists naming the cosigners in the same order, pairing each address key
        // with its master key. Sorting then moves them together: keys 03.. and 02.. with masters A
        // and B become B, A.
        for (size_t k = 0; k < std::min(pubkeys.size(), xpubs.size()); ++k)
            pairs.emplace_back(bfh(pubkeys[k]), xpubs[k]);
        std::sort(pairs.begin(), pairs.end());
        std::vector<XpubSuffix> sorted;
        for (const auto& pr : pairs)
            sorted.emplace_back(pr.second, std::vector<uint32_t>{change, n});
        multisig = make_multisig(wallet.multisig_m().value_or(1), sorted, std::nullopt);
    }
    // A single master key leaves multisig empty and selects the plain address type; two or more
    // select the multisig type.
    const hw::InputScriptType script_type =
        multisig ? hw::InputScriptType::SPENDMULTISIG : hw::InputScriptType::SPENDADDRESS;
    return client->show_address(path, script_type, multisig);
}

std::shared_ptr<Hardware_KeyStore> TrezorPlugin::make_keystore(const nlohmann::json& d) {
    return std::make_shared<TrezorKeyStore>(d);
}

} // namespace zelvar::plugins::trezor
