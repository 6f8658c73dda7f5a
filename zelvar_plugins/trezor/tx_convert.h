#pragma once
// The translations between the wallet's transactions and the device library's messages, and the
// plug-in's other pure rules (the library's version range, the seed and word counts of a new or
// recovered device, the address text each firmware understands). No device is needed here.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvar/chain/transaction.h"
#include "zelvar_plugins/hw_wallet/device_library.h"
#include "zelvar_plugins/hw_wallet/plugin.h"

namespace zelvar::plugins::trezor {

namespace hw = hw_wallet;

// Initialisation methods of a device without a seed.
inline constexpr int TIM_NEW = 0;
inline constexpr int TIM_RECOVER = 1;

// The device library versions the plug-in speaks: from the minimum, below the maximum.
inline constexpr hw::FirmwareVersion MINIMUM_LIBRARY{0, 12, 0};
inline constexpr std::pair<uint32_t, uint32_t> MAXIMUM_LIBRARY{0, 13};

// Absent when `version` is in range; otherwise the refusal ("Library version for 'trezor' is
// incompatible." and the installed and needed versions). "unknown" and any text that is not a
// dotted version are refused.
std::optional<std::string> check_library_version(std::string_view version);

// What the initialisation worker asks of the device: a new seed or a recovery.
struct InitRequest {
    std::optional<hw::ResetDeviceOptions> reset;
    std::optional<hw::RecoverDeviceOptions> recover;
    std::optional<hw::RecoveryDeviceType> recovery_type; // of `recover`; none: on the device
};
// Item 0, 1, 2 makes a 128-, 192- or 256-bit seed, or recovers 12, 18 or 24 words. Error
// "Unsupported recovery method" for another method.
InitRequest init_request(int method, const hw::TrezorInitSettings& settings);

// In which form the device takes an address to pay.
enum class OutputAddressFormat { Legacy, CashAddr, UserFormat };
OutputAddressFormat output_address_format(const std::string& model,
                                          const hw::FirmwareVersion& firmware);

// Extended public key → the derivation of the key store that holds it ("m/44'/145'/0'").
using XpubPaths = std::map<std::string, std::string>;
// An extended public key with the path below it.
using XpubSuffix = std::pair<std::string, std::vector<uint32_t>>;

// No description for a single key. Otherwise one node per key with its suffix; `signatures`
// (one per key, "" for a missing one, hex with the hash-type byte) lose their last byte.
// Error "Mismatched number of signatures" for a list of another length.
std::optional<hw::MultisigRedeemScriptType>
make_multisig(int m, const std::vector<XpubSuffix>& xpubs,
              const std::optional<std::vector<std::string>>& signatures);

// The inputs as the device takes them. `for_sig`: the inputs being signed, with the device's
// derivation and the multisig description of each; otherwise those of a previous transaction.
std::vector<hw::TxInputType> tx_inputs(const Transaction& tx, const XpubPaths& xpub_paths,
                                       bool for_sig);

// The outputs: the wallet's change output (or, without one, its first own output, by the
// transaction's output_info) by derivation below `derivation`, the rest by address in `format`
// or as a single-push OP_RETURN. Error "Unsupported output script." for any other script.
std::vector<hw::TxOutputType> tx_outputs(const std::string& derivation, const Transaction& tx,
                                         OutputAddressFormat format);

// A previous transaction as the device receives it. Error when the hex does not decode.
hw::TransactionType mavrin_tx_to_txtype(std::string_view raw_hex);

// The 32 bytes of a transaction id in the order of its hex text.
bytes txid_bytes(std::string_view txid_hex);

} // namespace zelvar::plugins::trezor
