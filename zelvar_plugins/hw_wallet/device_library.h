#pragma once
// What the hardware-wallet client and plug-in need of the device vendor's host library: a
// client over a transport that calls back into the program for button presses, PIN and
// passphrase, its device features, the key, address, message and transaction operations, the
// device settings and set-up operations, transport discovery, the message types, the errors and
// the library's version. Only the interfaces live here; zelvar_plugins/trezor/device/ holds the
// library.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelvar/base/util.h"

namespace zelvar::plugins::hw_wallet {

// ---------------------------------------------------------------------------------------------
// Passphrase entry on the device

// The marker a passphrase request answers with to have the passphrase typed on the device.
struct PassphraseOnDevice {
    friend bool operator==(PassphraseOnDevice, PassphraseOnDevice) = default;
};
inline constexpr PassphraseOnDevice PASSPHRASE_ON_DEVICE{};

// A passphrase typed on the computer, or the on-device marker.
using PassphraseAnswer = std::variant<std::string, PassphraseOnDevice>;

// ---------------------------------------------------------------------------------------------
// Message types

// The kinds of button request the device sends while it waits for a confirmation.
enum class ButtonRequestType {
    Other,
    ConfirmOutput,
    ResetDevice,
    ConfirmWord,
    WipeDevice,
    ProtectCall,
    SignTx,
    Address,
    PassphraseType, // older firmware: where the passphrase is entered
    PassphraseEntry,
};

// What a PIN request asks for.
enum class PinMatrixRequestType { Current = 1, NewFirst = 2, NewSecond = 3 };

// How recovery words are entered.
enum class RecoveryDeviceType { ScrambledWords = 0, Matrix = 1 };

// What a word request of a recovery asks for.
enum class WordRequestType { Plain = 0, Matrix9 = 1, Matrix6 = 2 };

enum class InputScriptType { SPENDADDRESS, SPENDMULTISIG };
enum class OutputScriptType { PAYTOADDRESS, PAYTOMULTISIG, PAYTOOPRETURN };

// The library's text names of the script types.
constexpr std::string_view script_type_name(InputScriptType type) {
    return type == InputScriptType::SPENDMULTISIG ? "SPENDMULTISIG" : "SPENDADDRESS";
}
constexpr std::string_view script_type_name(OutputScriptType type) {
    switch (type) {
    case OutputScriptType::PAYTOMULTISIG:
        return "PAYTOMULTISIG";
    case OutputScriptType::PAYTOOPRETURN:
        return "PAYTOOPRETURN";
    case OutputScriptType::PAYTOADDRESS:
        break;
    }
    return "PAYTOADDRESS";
}

struct HDNodeType {
    uint32_t depth = 0;
    uint32_t fingerprint = 0;
    uint32_t child_num = 0;
    bytes chain_code;
    bytes public_key;
};

struct HDNodePathType {
    HDNodeType node;
    std::vector<uint32_t> address_n;
};

struct MultisigRedeemScriptType {
    std::vector<HDNodePathType> pubkeys;
    std::vector<bytes> signatures; // empty entries for missing signatures
    uint32_t m = 0;
};

struct TxInputType {
    std::vector<uint32_t> address_n;
    bytes prev_hash;
    uint32_t prev_index = 0;
    std::optional<InputScriptType> script_type;
    std::optional<MultisigRedeemScriptType> multisig;
    std::optional<int64_t> amount;
    std::optional<bytes> script_sig;
    uint32_t sequence = 0xffffffff;
};

struct TxOutputType {
    int64_t amount = 0;
    OutputScriptType script_type = OutputScriptType::PAYTOADDRESS;
    std::vector<uint32_t> address_n;
    std::optional<std::string> address;
    std::optional<MultisigRedeemScriptType> multisig;
    std::optional<bytes> op_return_data;
};

struct TxOutputBinType {
    int64_t amount = 0;
    bytes script_pubkey;
};

// A previous transaction as the device receives it, and the details of the one being signed.
struct TransactionType {
    uint32_t version = 0;
    uint32_t lock_time = 0;
    std::vector<TxInputType> inputs;
    std::vector<TxOutputBinType> bin_outputs;
};

struct SignTxDetails {
    uint32_t version = 1;
    uint32_t lock_time = 0;
};

struct SignTxResult {
    std::vector<bytes> signatures; // one per input
    bytes serialized_tx;
};

struct MessageSignature {
    std::string address;
    bytes signature;
};

// The device's features record.
struct Features {
    std::optional<std::string> label;
    bool initialized = false;
    bool bootloader_mode = false;
    std::string device_id;
    bool pin_protection = false;
    bool passphrase_protection = false;
    std::string model; // "1" or "T"
};

struct FirmwareVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t patch = 0;
    friend auto operator<=>(const FirmwareVersion&, const FirmwareVersion&) = default;
};

// ---------------------------------------------------------------------------------------------
// Errors

// Any error of the library.
class DeviceLibraryError : public Error {
  public:
    explicit DeviceLibraryError(const std::string& text) : Error(text) {}
};
// The user cancelled on the device or at a prompt.
class DeviceCancelled : public DeviceLibraryError {
  public:
    DeviceCancelled() : DeviceLibraryError("Cancelled") {}
};
// The device refused an operation; the text is the device's.
class DeviceFailure : public DeviceLibraryError {
  public:
    using DeviceLibraryError::DeviceLibraryError;
};
// The device's firmware is too old for the library.
class OutdatedFirmwareError : public DeviceLibraryError {
  public:
    using DeviceLibraryError::DeviceLibraryError;
};
// The device could not be reached, went away, stayed silent or sent what no device sends.
class TransportError : public DeviceLibraryError {
  public:
    using DeviceLibraryError::DeviceLibraryError;
};
// A PIN the device refused or that cannot be a PIN; the text is the device's, or ours.
class PinException : public DeviceFailure {
  public:
    using DeviceFailure::DeviceFailure;
};

// ---------------------------------------------------------------------------------------------
// Transports, the user-interface callback and the client

class DeviceTransport {
  public:
    virtual ~DeviceTransport() = default;
    virtual std::string get_path() const = 0;
};

// The program's side of an operation: the library calls it while the device waits.
class DeviceUi {
  public:
    virtual ~DeviceUi() = default;
    virtual void button_request(ButtonRequestType kind) = 0;
    // The PIN, as positions on the scrambled matrix the device shows; throws DeviceCancelled.
    virtual std::string get_pin(std::optional<PinMatrixRequestType> kind) = 0;
    virtual PassphraseAnswer get_passphrase(bool available_on_device) = 0;
};

// Answers the word requests of a recovery: a word, or a matrix character.
using RecoveryInput = std::function<std::string(WordRequestType)>;

struct ResetDeviceOptions {
    int strength = 256; // bits of the new seed
    std::string label;
    bool pin_protection = false;
    bool passphrase_protection = false;
};

struct RecoverDeviceOptions {
    int word_count = 24;
    std::string label;
    bool pin_protection = false;
    bool passphrase_protection = false;
    RecoveryDeviceType type = RecoveryDeviceType::ScrambledWords;
};

struct DeviceSettings {
    std::optional<std::string> label;
    std::optional<bool> use_passphrase;
    std::optional<bytes> homescreen;
};

// One device session over a transport. Calls block until the device answers and may throw the
// errors above.
class DeviceClient {
  public:
    virtual ~DeviceClient() = default;

    virtual Features features() const = 0;
    virtual FirmwareVersion version() const = 0;
    // Whether the library considers the firmware too old.
    virtual bool is_outdated() const = 0;
    // Re-reads the features (the library's initialise call).
    virtual void init_device() = 0;
    virtual void clear_session() = 0;
    virtual void cancel() = 0;

    virtual HDNodeType get_public_node(const std::vector<uint32_t>& address_n) = 0;
    virtual std::string get_address(const std::string& coin_name,
                                    const std::vector<uint32_t>& address_n, bool show_display,
                                    InputScriptType script_type,
                                    const std::optional<MultisigRedeemScriptType>& multisig) = 0;
    virtual MessageSignature sign_message(const std::string& coin_name,
                                          const std::vector<uint32_t>& address_n,
                                          const std::string& message) = 0;
    // `prev_txes` is keyed by the previous transaction's id bytes, in the order the inputs'
    // prev_hash carries them (the id as shown, not as hashed).
    virtual SignTxResult
    sign_tx(const std::string& coin_name, const std::vector<TxInputType>& inputs,
            const std::vector<TxOutputType>& outputs, const SignTxDetails& details,
            const std::vector<std::pair<bytes, TransactionType>>& prev_txes) = 0;

    virtual void apply_settings(const DeviceSettings& settings) = 0;
    virtual void change_pin(bool remove) = 0;
    // No input callback: the words are entered on the device.
    virtual void recover_device(const RecoverDeviceOptions& options,
                                const std::optional<RecoveryInput>& input) = 0;
    virtual void reset_device(const ResetDeviceOptions& options) = 0;
    virtual void wipe_device() = 0;
};

// The library's entry points.
class DeviceLibrary {
  public:
    virtual ~DeviceLibrary() = default;
    // The library's version text; absent when it reports none.
    virtual std::optional<std::string> version() const = 0;
    virtual std::vector<std::shared_ptr<DeviceTransport>> enumerate_devices() = 0;
    // Opens the transport of `path`; throws DeviceLibraryError when it cannot.
    virtual std::shared_ptr<DeviceTransport> get_transport(const std::string& path) = 0;
    virtual std::unique_ptr<DeviceClient> open_client(std::shared_ptr<DeviceTransport> transport,
                                                      DeviceUi& ui) = 0;
};

} // namespace zelvar::plugins::hw_wallet
