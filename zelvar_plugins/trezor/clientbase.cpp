/*
 * Drives one hardware device for the wallet and answers the device library's requests while an
 * operation runs. Public operations prepare their arguments, then hand a lambda to run_flow, which
 * marks the client busy, takes io_mutex and calls the library client. During that call the library
 * may come back through button_request, get_pin or get_passphrase, which ask the user through the
 * current handler and throw DeviceCancelled when there is no answer. When the lambda ends,
 * end_flow resets the per-flow fields and restarts the idle clock. Session clearing shares
 * io_mutex with the flows, and last_operation decides whether the client has been idle long
 * enough.
 */
#include "zelvar_plugins/trezor/clientbase.h"

#include <fmt/format.h>

#include "zelvar/base/i18n.h"
#include "zelvar/chain/bip32.h"
#include "zelvar/wallet/mnemonic.h"

namespace zelvar::plugins::trezor {

namespace hw = hw_wallet;

// The texts keep their "{}" here and are filled in by format_message at the time of use. The Other
// entry must stay, because button_request falls back to it with at(), which throws when the key is
// absent.
const std::map<hw::ButtonRequestType, std::string> TrezorClientBase::MESSAGES = {
    {hw::ButtonRequestType::ConfirmOutput, N_("Confirm the transaction output on your {} device")},
    {hw::ButtonRequestType::ResetDevice,
     N_("Complete the initialization process on your {} device")},
    {hw::ButtonRequestType::ConfirmWord, N_("Write down the seed word shown on your {}")},
    {hw::ButtonRequestType::WipeDevice, N_("Confirm on your {} that you want to wipe it clean")},
    {hw::ButtonRequestType::ProtectCall, N_("Confirm on your {} device the message to sign")},
    {hw::ButtonRequestType::SignTx,
     N_("Confirm the total amount spent and the transaction fee on your {} device")},
    {hw::ButtonRequestType::Address, N_("Confirm wallet address on your {} device")},
    {hw::ButtonRequestType::PassphraseType,
     N_("Choose on your {} device where to enter your passphrase")},
    {hw::ButtonRequestType::PassphraseEntry, N_("Please enter your passphrase on the {} device")},
    {hw::ButtonRequestType::Other, N_("Check your {} device to continue")},
};

namespace {

constexpr size_t MAX_PASSPHRASE_CHARS = 50;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", stored as C3 A9,
// counts as one.
size_t code_points(std::string_view utf8) {
    size_t n = 0;
    for (unsigned char c : utf8)
        n += (c & 0xc0) != 0x80;
    return n;
}

// Most significant byte first on every host: 0x01020304 becomes 01 02 03 04.
XKeyBytes4 big_endian4(uint32_t value) {
    return {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
}

} // namespace

// The handler and clock are set in the initializer list, before open_client receives *this as the
// object to call back. The idle time starts counting only once the client has been opened.
TrezorClientBase::TrezorClientBase(hw::DeviceLibrary& library,
                                   std::shared_ptr<hw::DeviceTransport> transport,
                                   std::shared_ptr<hw::HwPromptHandler> handler_,
                                   TrezorClientPlugin& plugin_, DeviceMgr::Clock now)
    : plugin(plugin_), now_(std::move(now)), handler(std::move(handler_)) {
    client = library.open_client(std::move(transport), *this);
    last_operation = now_();
}

TrezorClientBase::~TrezorClientBase() = default;

std::string TrezorClientBase::to_string() const {
    const auto features = client->features();
    return features.label.value_or("") + "/" + features.device_id;
}

std::string TrezorClientBase::format_message(std::string_view text) const {
    return _f(text, device);
}

// ---------------------------------------------------------------------------------------------
// Handler and flows

void TrezorClientBase::set_handler(std::shared_ptr<DeviceHandler> new_handler) {
    // A handler of another type, or null, becomes null here, and later prompts then end in
    // DeviceCancelled.
    auto prompt = std::dynamic_pointer_cast<hw::HwPromptHandler>(std::move(new_handler));
    LockGuard<Mutex> fields(fields_mutex);
    handler = std::move(prompt);
}

// Returns a shared copy, so a prompt in progress keeps its handler alive even if set_handler
// replaces it, and fields_mutex is free while the user is asked.
std::shared_ptr<hw::HwPromptHandler> TrezorClientBase::current_handler() const {
    LockGuard<Mutex> fields(fields_mutex);
    return handler;
}

std::shared_ptr<hw::HwPromptHandler> TrezorClientBase::prompt_handler() const {
    auto current = current_handler();
    if (!current)
        throw hw::DeviceCancelled();
    return current;
}

// Called by run_flow once its guard exists, so end_flow undoes these two fields however the
// operation ends.
void TrezorClientBase::begin_flow(std::optional<std::string> flow_msg, bool creating) {
    LockGuard<Mutex> fields(fields_mutex);
    msg = std::move(flow_msg);
    creating_wallet = creating;
}

// Runs from the destructor of run_flow's guard, after io_mutex has been released, because the lock
// there is declared later than the guard and so destroyed first.
void TrezorClientBase::end_flow() {
    std::shared_ptr<hw::HwPromptHandler> current;
    {
        // The handler is copied under the lock but called after it, since finished() may take time
        // or come back into this client.
        LockGuard<Mutex> fields(fields_mutex);
        msg.reset();
        creating_wallet = false;
        current = handler;
    }
    if (current) {
        // An exception leaving here would escape a destructor and end the program, so whatever the
        // handler throws is only logged.
        try {
            current->finished();
        } catch (...) {
            print_exception("finished");
        }
    }
    // The time is stamped before in_flow is released. In the other order, a new flow could start
    // in between and have its infinite last_operation overwritten with the current time.
    last_operation = now_();
    in_flow = false;
}

// Rethrows the exception being handled in order to sort it by type, so it may only be called from
// inside a catch block. Types not listed here pass through unchanged.
void TrezorClientBase::translate_current_exception() {
    try {
        throw;
    } catch (const hw::DeviceCancelled&) {
        throw UserCancelled();
    } catch (const hw::DeviceFailure& e) {
        throw std::runtime_error(e.what());
    } catch (const hw::OutdatedFirmwareError& e) {
        throw hw::UserFacingException(e.what());
    }
}

// ---------------------------------------------------------------------------------------------
// The manager's calls

bool TrezorClientBase::clear_session_unless_busy(std::optional<double> cutoff) {
    // Never waits: the manager calls this under hid_lock, and a flow may be waiting for the
    // user at a prompt.
    if (in_flow || !io_mutex.try_lock())
        return false;
    // A flow sets last_operation to infinity before it takes io_mutex, so one that starts just
    // after the in_flow test still fails this comparison and keeps its session. With a cutoff of
    // 100, a last use at 99 is cleared and one at 100 is not. Without a cutoff the session is
    // cleared whatever its age.
    try {
        if (!cutoff || last_operation < *cutoff) {
            if (cutoff)
                print_error("timed out");
            clear_session_locked();
        }
    } catch (...) {
        // The lock came from try_lock with no guard object, so each way out has to release it by
        // hand.
        io_mutex.unlock();
        throw;
    }
    io_mutex.unlock();
    return true;
}

// The result is dropped on purpose: a busy client is not idle, so there is nothing to clear.
void TrezorClientBase::timeout(double cutoff) { clear_session_unless_busy(cutoff); }

void TrezorClientBase::close() {
    print_error("closing client");
    // A flow that waits for the user keeps its session; the manager drops the client anyway.
    if (!clear_session_unless_busy(std::nullopt))
        print_error("closing client: busy, the session is left to the running flow");
}

bool TrezorClientBase::is_pairable() { return !client->features().bootloader_mode; }

std::string TrezorClientBase::get_xpub(const std::string& derivation, const std::string& xtype) {
    return get_xpub(derivation, xtype, false);
}

std::string TrezorClientBase::get_xpub(const std::string& derivation, const std::string& xtype,
                                       bool creating) {
    // Parsed before the flow starts, so a malformed path raises ValueError without touching the
    // device or the idle clock.
    const auto path = parse_path(derivation);
    return run_flow(std::nullopt, creating, [&] {
        const hw::HDNodeType node = client->get_public_node(path);
        // serialize_xpub gets the depth as a single byte, so 256 would silently wrap to 0. The
        // DeviceFailure thrown here is inside the flow and reaches the caller as a runtime_error.
        if (node.depth > 255)
            throw hw::DeviceFailure(_("The device sent an invalid public key."));
        return serialize_xpub(xtype, node.chain_code, node.public_key, uint8_t(node.depth),
                              big_endian4(node.fingerprint), big_endian4(node.child_num));
    });
}

std::string TrezorClientBase::label() {
    return client->features().label.value_or(_("An unnamed trezor"));
}

bool TrezorClientBase::is_initialized() { return client->features().initialized; }

bool TrezorClientBase::has_usable_connection_with_device() {
    // A running flow counts as a working connection; probing now would interfere with its exchange
    // or wait for the user.
    if (in_flow)
        return true;
    if (!io_mutex.try_lock())
        return true; // a time-out is clearing the session: the device answers
    bool usable = true;
    // The probe is a fresh init_device call; a standard exception from it is logged and reported
    // as an unusable connection.
    try {
        client->init_device();
    } catch (const std::exception&) {
        print_exception("has_usable_connection_with_device");
        usable = false;
    }
    io_mutex.unlock();
    return usable;
}

// ---------------------------------------------------------------------------------------------
// The plug-in's calls

void TrezorClientBase::used() { last_operation = now_(); }

// What the plug-in does tells two families apart: the first model, and every later one, which
// works like the second.
std::string TrezorClientBase::get_trezor_model() const {
    return client->features().model == "1" ? "1" : "T";
}

bool TrezorClientBase::atleast_version(uint32_t major, uint32_t minor, uint32_t patch) const {
    // Compares whole versions, so a call with only the major number asks for that major, 0, 0 or
    // later.
    return client->version() >= hw::FirmwareVersion{major, minor, patch};
}

// The library's own verdict comes first; a firmware it accepts must still reach the plug-in's
// minimum.
bool TrezorClientBase::is_uptodate() const {
    if (client->is_outdated())
        return false;
    return client->version() >= plugin.minimum_firmware();
}

std::string
TrezorClientBase::show_address(const std::string& path, hw::InputScriptType script_type,
                               const std::optional<hw::MultisigRedeemScriptType>& multisig) {
    const auto address_n = parse_path(path);
    return run_flow(std::nullopt, false, [&] {
        return client->get_address(plugin.get_coin_name(), address_n, true, script_type, multisig);
    });
}

hw::MessageSignature TrezorClientBase::sign_message(const std::string& path,
                                                    const std::string& message) {
    const auto address_n = parse_path(path);
    return run_flow(std::nullopt, false, [&] {
        return client->sign_message(plugin.get_coin_name(), address_n, message);
    });
}

hw::SignTxResult
TrezorClientBase::sign_tx(const std::string& coin_name, const std::vector<hw::TxInputType>& inputs,
                          const std::vector<hw::TxOutputType>& outputs,
                          const hw::SignTxDetails& details,
                          const std::vector<std::pair<bytes, hw::TransactionType>>& prev_txes) {
    return run_flow(std::nullopt, false, [&] {
        return client->sign_tx(coin_name, inputs, outputs, details, prev_txes);
    });
}

// No flow message is given, so button_request picks its text by the kind of request. The same
// holds for the other flows started with nullopt.
void TrezorClientBase::reset_device(const hw::ResetDeviceOptions& options) {
    run_flow(std::nullopt, false, [&] { client->reset_device(options); });
}

// Builds the callback through which the library asks for recovery words. An absent type gives no
// callback; otherwise each call prompts the handler current at that moment, and a cancelled prompt
// throws DeviceCancelled.
std::optional<hw::RecoveryInput>
TrezorClientBase::recovery_input(std::optional<hw::RecoveryDeviceType> recovery_type) {
    if (!recovery_type)
        return std::nullopt;
    if (*recovery_type == hw::RecoveryDeviceType::Matrix)
        return hw::RecoveryInput([this](hw::WordRequestType type) {
            // The matrix has 9 or 6 choices depending on the request, and 'x' is the handler's
            // answer for cancel. Any other character goes to the library as a one-character
            // string.
            const char c =
                prompt_handler()->get_matrix(type == hw::WordRequestType::Matrix9 ? 9 : 6);
            if (c == 'x')
                throw hw::DeviceCancelled();
            return std::string(1, c);
        });
    // The counter is shared, so copies of the callback continue one count; the first word asked
    // for shows "Step 1/24". Each recovery builds a new callback and starts again.
    auto step = std::make_shared<int>(0);
    return hw::RecoveryInput([this, step](hw::WordRequestType) {
        ++*step;
        const std::string word = prompt_handler()->get_word(
            _f("Step {}/24.  Enter seed word as explained on your {}:", *step, device));
        if (word.empty())
            throw hw::DeviceCancelled();
        return word;
    });
}

void TrezorClientBase::recover_device(std::optional<hw::RecoveryDeviceType> recovery_type,
                                      hw::RecoverDeviceOptions options) {
    // A given type overrides the one in the options; without it the caller's options.type is kept.
    if (recovery_type)
        options.type = *recovery_type;
    const auto input = recovery_input(recovery_type);
    run_flow(std::nullopt, false, [&] { client->recover_device(options, input); });
}

void TrezorClientBase::wipe_device() {
    run_flow(std::nullopt, false, [&] { client->wipe_device(); });
}

void TrezorClientBase::toggle_passphrase() {
    // Read once before the flow, so the text the user confirms and the setting sent to the device
    // agree.
    const bool enabled = client->features().passphrase_protection;
    const std::string text =
        enabled ? format_message("Confirm on your {} device to disable passphrases")
                : format_message("Confirm on your {} device to enable passphrases");
    run_flow(text, false, [&] {
        hw::DeviceSettings settings;
        settings.use_passphrase = !enabled;
        client->apply_settings(settings);
    });
}

void TrezorClientBase::change_label(const std::string& new_label) {
    run_flow(format_message("Confirm the new label on your {} device"), false, [&] {
        hw::DeviceSettings settings;
        settings.label = new_label;
        client->apply_settings(settings);
    });
}

void TrezorClientBase::change_homescreen(const bytes& image) {
    run_flow(format_message("Confirm on your {} device to change your home screen"), false, [&] {
        hw::DeviceSettings settings;
        settings.homescreen = image;
        client->apply_settings(settings);
    });
}

void TrezorClientBase::set_pin(bool remove) {
    std::string text;
    // Removal is tested first, so the device's present PIN state matters only for choosing between
    // "change" and "set".
    if (remove)
        text = format_message("Confirm on your {} device to disable PIN protection");
    else if (client->features().pin_protection)
        text = format_message("Confirm on your {} device to change your PIN");
    else
        text = format_message("Confirm on your {} device to set a PIN");
    run_flow(text, false, [&] { client->change_pin(remove); });
}

// Unlike timeout and close, this waits for a running operation to end, so it must not be called
// from inside a flow, which already holds io_mutex.
void TrezorClientBase::clear_session() {
    LockGuard<Mutex> io(io_mutex);
    clear_session_locked();
}

void TrezorClientBase::clear_session_locked() {
    print_error("clear session:", to_string());
    // Infinity keeps later time-outs from clearing the same session again; used() or the end of
    // the next flow sets a real time and makes the client eligible once more.
    last_operation = std::numeric_limits<double>::infinity();
    // A device that fails to answer, perhaps because it was unplugged, must not make closing or a
    // time-out fail.
    try {
        client->clear_session();
    } catch (const std::exception&) {
        print_exception("clear_session: ignoring error");
    }
}

// ---------------------------------------------------------------------------------------------
// The library's calls

void TrezorClientBase::button_request(hw::ButtonRequestType kind) {
    // The message is copied out so that fields_mutex is free before the handler is called.
    std::optional<std::string> flow_msg;
    {
        LockGuard<Mutex> fields(fields_mutex);
        flow_msg = msg;
    }
    std::string text;
    // A flow's own message replaces the text for every button request in that flow; a kind missing
    // from the table gets the Other text.
    if (flow_msg) {
        text = *flow_msg;
    } else {
        const auto it = MESSAGES.find(kind);
        text = format_message(it != MESSAGES.end() ? it->second
                                                   : MESSAGES.at(hw::ButtonRequestType::Other));
    }
    const auto current = prompt_handler();
    // The callback holds the handler weakly. If the handler stored a callback that owned it, the
    // two would keep each other alive.
    std::weak_ptr<hw::HwPromptHandler> weak = current;
    current->show_message(text, [this, weak] {
        const auto target = weak.lock();
        // Runs when the user cancels the message. A failed cancel leaves the device state unknown,
        // so the user is told, provided the handler still exists.
        try {
            client->cancel();
        } catch (const std::exception& e) {
            print_error("Exception during cancel call:", e.what());
            if (target)
                target->show_error(
                    format_message("The {} device is now in an inconsistent state.") + "\n\n" +
                    _("You may have to unplug the device and plug it back in and restart what "
                      "you were doing."));
        }
        // Ends the last loop in the handler's list with code 3, and only if it is running; this
        // happens whether or not the cancel call succeeded.
        if (target && !target->loops.empty() && target->loops.back()->is_running())
            target->loops.back()->exit(3);
    });
}

// An empty kind equals neither enumerator, so it falls through to the request for the current PIN,
// as does any other kind.
std::string TrezorClientBase::get_pin(std::optional<hw::PinMatrixRequestType> kind) {
    std::string text;
    if (kind == hw::PinMatrixRequestType::NewFirst)
        text = format_message("Enter a new PIN for your {}:");
    else if (kind == hw::PinMatrixRequestType::NewSecond)
        text = format_message("Re-enter the new PIN for your {}.") + "\n\n" +
               _("NOTE: the positions of the numbers have changed!");
    else
        text = format_message("Enter your current {} PIN:");
    const auto current = prompt_handler();
    const std::string pin = current->get_pin(text);
    // An empty answer means the user gave up. The exception leaves through the library call
    // instead of sending the device an empty PIN.
    if (pin.empty())
        throw hw::DeviceCancelled();
    // Nine characters pass and ten are refused; the reason is shown first because the exception
    // itself reads as a plain cancel.
    if (pin.size() > 9) {
        current->show_error(_("The PIN cannot be longer than 9 characters."));
        throw hw::DeviceCancelled();
    }
    return pin;
}

hw::PassphraseAnswer TrezorClientBase::get_passphrase(bool available_on_device) {
    bool creating = false;
    {
        // The flag was set by the running flow: get_xpub with creating true is what leads to the
        // text for a new wallet.
        LockGuard<Mutex> fields(fields_mutex);
        creating = creating_wallet;
    }
    const std::string text =
        creating ? format_message("Enter a passphrase to generate this wallet.  Each time you use "
                                  "this wallet your {} will prompt you for the passphrase.  If "
                                  "you forget the passphrase you cannot access the bitcoins in "
                                  "the wallet.")
                 : _("Enter the passphrase to unlock this wallet:");
    const auto current = prompt_handler();
    // Must be set before the prompt below, so the handler knows whether to offer entry on the
    // device.
    current->passphrase_on_device = available_on_device;
    const auto answer = current->get_passphrase(text, creating);
    if (!answer)
        throw hw::DeviceCancelled();
    // An answer that holds no string is not typed text, so it goes back to the library as it is,
    // without normalization or a length check.
    const auto* typed = std::get_if<std::string>(&*answer);
    if (!typed)
        return *answer;
    // Normalized before it is measured, because normalization can change the number of code
    // points, and the normalized form is what gets sent.
    std::string passphrase = MnemonicBase::normalize_text(*typed, /*is_passphrase=*/true);
    const size_t length = code_points(passphrase);
    // The limit is in code points, not bytes: 50 two-byte characters take 100 bytes and pass,
    // while 51 of any size are refused.
    if (length > MAX_PASSPHRASE_CHARS) {
        current->show_error(_f("Too long passphrase ({} > 50 chars).", length));
        throw hw::DeviceCancelled();
    }
    return passphrase;
}

// ---------------------------------------------------------------------------------------------

std::vector<uint32_t> TrezorClientBase::parse_path(std::string_view text) {
    // Always throws; the return type only lets callers write "return refuse()" as a single
    // statement.
    const auto refuse = [&]() -> std::vector<uint32_t> {
        throw ValueError(fmt::format("invalid bip32 derivation path: {}", text));
    };
    std::vector<uint32_t> path;
    size_t at = 0;
    bool first = true;
    // After the last element, at becomes size + 1 and ends the loop. An empty text makes one pass
    // over an empty element and yields an empty path.
    while (at <= text.size()) {
        const size_t slash = std::min(text.find('/', at), text.size());
        std::string_view element = text.substr(at, slash - at);
        at = slash + 1;
        const bool was_first = first;
        first = false;
        // Empty elements are skipped, so "m//0/" gives just 0. The "m" is accepted only as the
        // very first element: in "/m/0" the empty element before the slash uses up that place, and
        // "m" is refused as a non-digit.
        if (element.empty() || (was_first && element == "m"))
            continue;
        bool hardened = false;
        // Only one mark is removed, so "-1'" keeps its minus sign and is refused by the digit test
        // below.
        if (element.back() == '\'') {
            hardened = true;
            element.remove_suffix(1);
        } else if (element.front() == '-') {
            hardened = true;
            element.remove_prefix(1);
        }
        // A lone mark leaves nothing and is refused. Ten digits are enough for any value below
        // 2^31, and the limit keeps the sum below from overflowing 64 bits.
        if (element.empty() || element.size() > 10)
            return refuse();
        uint64_t value = 0;
        for (char c : element) {
            if (c < '0' || c > '9')
                return refuse();
            value = value * 10 + uint64_t(c - '0');
        }
        // The top bit is reserved for hardening: 2147483647 is accepted and 2147483648 refused.
        if (value >= 0x80000000u)
            return refuse();
        // For example, 44' becomes 0x8000002c and plain 44 stays 0x0000002c.
        path.push_back(uint32_t(value) | (hardened ? 0x80000000u : 0));
    }
    return path;
}

} // namespace zelvar::plugins::trezor
