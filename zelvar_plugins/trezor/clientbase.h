#pragma once
// One connected device as the device manager and the plug-in use it. Every device operation
// runs inside a "flow": one at a time per client, immune to session time-outs while it runs,
// its library errors turned into the program's, and the prompt handler's `finished` called at
// its end. The client answers the library's button, PIN and passphrase requests through the
// current handler, and clears the session when the device has been idle too long.
//
// Locking: a flow holds `io_mutex` from start to end (the device client below holds its own
// exchange lock inside); `handler`, `msg` and `creating_wallet` sit behind `fields_mutex`, which
// is never held while a prompt or the device runs. `timeout` and
// `has_usable_connection_with_device` and `close` are called by the manager under its
// `hid_lock`: they only try `io_mutex`, and a client whose lock is taken is busy, not idle.

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/util.h"
#include "zelvar/wallet/device_mgr.h"
#include "zelvar_plugins/hw_wallet/device_library.h"
#include "zelvar_plugins/hw_wallet/plugin.h"

namespace zelvar::plugins::trezor {

// What the client needs of its plug-in.
class TrezorClientPlugin {
  public:
    virtual ~TrezorClientPlugin() = default;
    // "Bcash", or "Bcash Testnet" on a test network.
    virtual std::string get_coin_name() const = 0;
    virtual hw_wallet::FirmwareVersion minimum_firmware() const = 0;
};

class TrezorClientBase : public DeviceClient, public hw_wallet::DeviceUi, public PrintError {
  public:
    // Opens the library's client on `transport` (Initialize, no prompt). `now` is the device
    // manager's clock (DeviceMgr::now).
    TrezorClientBase(hw_wallet::DeviceLibrary& library,
                     std::shared_ptr<hw_wallet::DeviceTransport> transport,
                     std::shared_ptr<hw_wallet::HwPromptHandler> handler,
                     TrezorClientPlugin& plugin, DeviceMgr::Clock now);
    ~TrezorClientBase() override;

    std::string diagnostic_name() const override { return "TrezorClientBase"; }
    // label "/" device id
    std::string to_string() const;

    // The manager's calls.
    void set_handler(std::shared_ptr<DeviceHandler> handler) override EXCLUDES(fields_mutex);
    void timeout(double cutoff) override EXCLUDES(io_mutex);
    void close() override EXCLUDES(io_mutex);
    bool is_pairable() override;
    std::string get_xpub(const std::string& derivation, const std::string& xtype) override;
    std::string get_xpub(const std::string& derivation, const std::string& xtype, bool creating);
    std::string label() override;
    bool is_initialized() override;
    bool has_usable_connection_with_device() override EXCLUDES(io_mutex);

    // The plug-in's calls.
    void used();
    // "1" for the first model, "T" for every other.
    std::string get_trezor_model() const;
    bool atleast_version(uint32_t major, uint32_t minor = 0, uint32_t patch = 0) const;
    bool is_uptodate() const;
    std::string show_address(const std::string& path, hw_wallet::InputScriptType script_type,
                             const std::optional<hw_wallet::MultisigRedeemScriptType>& multisig);
    hw_wallet::MessageSignature sign_message(const std::string& path, const std::string& message);
    hw_wallet::SignTxResult
    sign_tx(const std::string& coin_name, const std::vector<hw_wallet::TxInputType>& inputs,
            const std::vector<hw_wallet::TxOutputType>& outputs,
            const hw_wallet::SignTxDetails& details,
            const std::vector<std::pair<bytes, hw_wallet::TransactionType>>& prev_txes);
    void reset_device(const hw_wallet::ResetDeviceOptions& options);
    // No recovery type: the words are entered on the device.
    void recover_device(std::optional<hw_wallet::RecoveryDeviceType> recovery_type,
                        hw_wallet::RecoverDeviceOptions options);
    void wipe_device();
    void toggle_passphrase();
    void change_label(const std::string& label);
    void change_homescreen(const bytes& image);
    void set_pin(bool remove);
    // PIN and passphrase must be entered again afterwards; errors are logged and ignored.
    void clear_session() EXCLUDES(io_mutex);

    // The library's calls while an operation runs (on the flow's thread).
    void button_request(hw_wallet::ButtonRequestType kind) override EXCLUDES(fields_mutex);
    std::string get_pin(std::optional<hw_wallet::PinMatrixRequestType> kind) override;
    hw_wallet::PassphraseAnswer get_passphrase(bool available_on_device) override;

    // The words of a recovery as the handler gives them: no type, no input.
    std::optional<hw_wallet::RecoveryInput>
    recovery_input(std::optional<hw_wallet::RecoveryDeviceType> recovery_type);

    // "m/0/-1/1'" → 0, 0x80000001, 0x80000001. ValueError for an element that is not a
    // decimal below 2^31 with at most one hardening mark.
    static std::vector<uint32_t> parse_path(std::string_view text);

    // The button-request texts by kind; "{}" is the device name.
    static const std::map<hw_wallet::ButtonRequestType, std::string> MESSAGES;

    // Runs `f` as the client's one flow (see the header comment); the flow's message (or none)
    // replaces the button texts. "Overlapping call to run_flow" when a flow already runs.
    template <class F>
    auto run_flow(std::optional<std::string> msg, bool creating, F&& f) EXCLUDES(io_mutex);

    const std::string device = "Trezor";
    TrezorClientPlugin& plugin;
    std::unique_ptr<hw_wallet::DeviceClient> client;

  private:
    std::shared_ptr<hw_wallet::HwPromptHandler> current_handler() const EXCLUDES(fields_mutex);
    // The current handler; DeviceCancelled without one (nobody to ask).
    std::shared_ptr<hw_wallet::HwPromptHandler> prompt_handler() const EXCLUDES(fields_mutex);
    void begin_flow(std::optional<std::string> msg, bool creating) EXCLUDES(fields_mutex);
    void end_flow() EXCLUDES(fields_mutex);
    void clear_session_locked() REQUIRES(io_mutex);
    // Clears the session (when idle since before `cutoff`, if given) unless a flow holds the
    // client; false when busy.
    bool clear_session_unless_busy(std::optional<double> cutoff) EXCLUDES(io_mutex);
    [[noreturn]] static void translate_current_exception();
    std::string format_message(std::string_view text) const;

    const DeviceMgr::Clock now_;
    Mutex io_mutex;
    mutable Mutex fields_mutex;
    std::shared_ptr<hw_wallet::HwPromptHandler> handler GUARDED_BY(fields_mutex);
    std::optional<std::string> msg GUARDED_BY(fields_mutex);
    bool creating_wallet GUARDED_BY(fields_mutex) = false;
    std::atomic<bool> in_flow{false};
    std::atomic<double> last_operation{0};
};

template <class F>
auto TrezorClientBase::run_flow(std::optional<std::string> flow_msg, bool creating, F&& f) {
    bool expected = false;
    if (!in_flow.compare_exchange_strong(expected, true))
        throw std::runtime_error("Overlapping call to run_flow");
    // Immune to time-outs from here; a time-out already clearing the session finishes first.
    last_operation = std::numeric_limits<double>::infinity();
    struct Guard {
        TrezorClientBase& self;
        ~Guard() { self.end_flow(); }
    } guard{*this};
    begin_flow(std::move(flow_msg), creating);
    LockGuard<Mutex> io(io_mutex);
    try {
        return f();
    } catch (...) {
        translate_current_exception();
    }
}

} // namespace zelvar::plugins::trezor
