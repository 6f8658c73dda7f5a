#pragma once
// One session with a device: the call loop that answers the device's button, PIN and
// passphrase requests through the program's DeviceUi, and every operation of the library.
//
// Locking: an exchange (a request up to its final reply, or a whole signing) holds `io_mutex_`,
// the client's own lock, and never a lock of the device manager: a prompt the exchange shows
// may wait for the user as long as they like without blocking device scans or the manager's
// time-outs. `cancel()` takes only `write_mutex_`, which every write of an exchange also takes,
// and never reads: the exchange's own thread reads the device's answer to it. Order: io_mutex_
// before write_mutex_ and before state_mutex_; prompts run with neither of the latter held.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "zelvar/base/thread_annotations.h"
#include "zelvar_plugins/hw_wallet/device_library.h"
#include "zelvar_plugins/trezor/device/transport.h"

namespace zelvar::plugins::trezor {

// How long a reply may take: the device may wait that long for a button press.
inline constexpr std::chrono::milliseconds DEFAULT_REPLY_TIMEOUT = std::chrono::minutes(5);

class TrezorDeviceClient : public hw_wallet::DeviceClient {
  public:
    // Opens the handle and initialises the session (Initialize, then Features); no prompt runs.
    // TransportError "unsupported device" for a vendor this library does not speak to.
    TrezorDeviceClient(std::shared_ptr<Handle> handle, hw_wallet::DeviceUi& ui,
                       std::chrono::milliseconds reply_timeout = DEFAULT_REPLY_TIMEOUT);
    ~TrezorDeviceClient() override;

    hw_wallet::Features features() const override;
    hw_wallet::FirmwareVersion version() const override;
    bool is_outdated() const override;
    void init_device() override;
    void clear_session() override;
    void cancel() override;

    hw_wallet::HDNodeType get_public_node(const std::vector<uint32_t>& address_n) override;
    std::string
    get_address(const std::string& coin_name, const std::vector<uint32_t>& address_n,
                bool show_display, hw_wallet::InputScriptType script_type,
                const std::optional<hw_wallet::MultisigRedeemScriptType>& multisig) override;
    hw_wallet::MessageSignature sign_message(const std::string& coin_name,
                                             const std::vector<uint32_t>& address_n,
                                             const std::string& message) override;
    hw_wallet::SignTxResult
    sign_tx(const std::string& coin_name, const std::vector<hw_wallet::TxInputType>& inputs,
            const std::vector<hw_wallet::TxOutputType>& outputs,
            const hw_wallet::SignTxDetails& details,
            const std::vector<std::pair<bytes, hw_wallet::TransactionType>>& prev_txes) override;

    void apply_settings(const hw_wallet::DeviceSettings& settings) override;
    void change_pin(bool remove) override;
    void recover_device(const hw_wallet::RecoverDeviceOptions& options,
                        const std::optional<hw_wallet::RecoveryInput>& input) override;
    void reset_device(const hw_wallet::ResetDeviceOptions& options) override;
    void wipe_device() override;

    // Whether the device can take the passphrase itself (its features' capabilities).
    bool passphrase_entry_available() const;

  private:
    using MessagePtr = std::unique_ptr<google::protobuf::Message>;
    struct State;

    void send(const google::protobuf::Message& message) EXCLUDES(write_mutex_);
    MessagePtr receive() REQUIRES(io_mutex_);
    // Writes `request` and answers the device's requests until a final reply; throws for
    // Failure.
    MessagePtr call(const google::protobuf::Message& request) REQUIRES(io_mutex_);
    // Cancels the device's side of an exchange this program abandons: Cancel, then the replies
    // are read until the device's Failure (or an error) ends them.
    void abandon_exchange() REQUIRES(io_mutex_);
    void initialize() REQUIRES(io_mutex_) EXCLUDES(state_mutex_);
    void check_firmware() const EXCLUDES(state_mutex_);
    MessagePtr call_expecting_success(const google::protobuf::Message& request) REQUIRES(io_mutex_);

    const std::shared_ptr<Handle> handle_;
    hw_wallet::DeviceUi& ui_;
    const std::chrono::milliseconds reply_timeout_;
    Mutex io_mutex_;
    Mutex write_mutex_;
    mutable Mutex state_mutex_;
    std::unique_ptr<State> state_ PT_GUARDED_BY(state_mutex_);
};

} // namespace zelvar::plugins::trezor
