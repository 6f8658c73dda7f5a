#pragma once
// The key store of a wallet whose keys live on a Trezor device: it holds the device's extended
// public key and derivation, and signs transactions and messages through the plug-in.

#include <map>
#include <memory>
#include <string>

#include "zelvar/wallet/keystore.h"

namespace zelvar::plugins::trezor {

class TrezorClientBase;
class TrezorPlugin;

inline constexpr const char* TREZOR_HW_TYPE = "trezor";
inline constexpr const char* TREZOR_DEVICE = "Trezor";

class TrezorKeyStore : public Hardware_KeyStore {
  public:
    explicit TrezorKeyStore(const nlohmann::json& d) : Hardware_KeyStore(d) {}

    std::string hw_type() const override { return TREZOR_HW_TYPE; }
    std::string device() const { return TREZOR_DEVICE; }
    std::string diagnostic_name() const override { return "TrezorKeyStore"; }

    // The plug-in the init_keystore hook set; null while there is none.
    std::shared_ptr<TrezorPlugin> trezor_plugin() const;
    // The plug-in's client for this store; null when no device is paired (and none chosen).
    std::shared_ptr<TrezorClientBase> get_client(bool force_pair = true);

    bytes sign_message(const KeyDerivation& derivation, byte_span message,
                       const Password& password) override;
    // Devices keep their keys for signing only.
    bytes decrypt_message(const KeyDerivation& derivation, std::string_view message,
                          const Password& password) override;
    // Nothing for a complete transaction. Every input must carry its previous transaction
    // ("Offline signing with Trezor is not supported." otherwise), checked before the device
    // is reached.
    void sign_transaction(Transaction& tx, const Password& password,
                          bool use_cache = false) override;
};

} // namespace zelvar::plugins::trezor
