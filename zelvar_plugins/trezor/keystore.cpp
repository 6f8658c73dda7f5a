/*
 * Message and transaction signing requests of a wallet keystore are turned into calls on the
 * plug-in and its device client. Each path first resolves the plug-in through require_plugin,
 * which throws when it is gone. The keystore contributes key paths and previous transactions,
 * while passwords are ignored and decryption always throws.
 */
#include "zelvar_plugins/trezor/keystore.h"

#include <fmt/format.h>

#include "zelvar/base/i18n.h"
#include "zelvar/chain/xpubkey.h"
#include "zelvar_plugins/trezor/plugin.h"

namespace zelvar::plugins::trezor {

std::shared_ptr<TrezorPlugin> TrezorKeyStore::trezor_plugin() const {
    // Null both when the plug-in no longer exists and when it is of another type. The returned
    // shared_ptr keeps it alive while the caller uses it.
    return std::dynamic_pointer_cast<TrezorPlugin>(plugin.lock());
}

namespace {

std::shared_ptr<TrezorPlugin> require_plugin(const TrezorKeyStore& keystore) {
    std::shared_ptr<TrezorPlugin> p = keystore.trezor_plugin();
    if (!p)
        throw Error(
            fmt::format(fmt::runtime(_("The {} plugin is not loaded.")), keystore.device()));
    return p;
}

} // namespace

std::shared_ptr<TrezorClientBase> TrezorKeyStore::get_client(bool force_pair) {
    return require_plugin(*this)->get_client(*this, force_pair);
}

bytes TrezorKeyStore::sign_message(const KeyDerivation& derivation_, byte_span message,
                                   const Password&) {
    // Only a pair of numbers can be appended to the keystore's derivation; any other alternative
    // of the variant is refused before a device is sought.
    const auto* sequence = std::get_if<std::pair<uint32_t, uint32_t>>(&derivation_);
    if (!sequence)
        throw Error("a device signs messages with the keys of its own key tree only");
    std::shared_ptr<TrezorClientBase> client = get_client();
    if (!client)
        throw Error(fmt::format(fmt::runtime(_("No {} device is connected.")), device()));
    // With a derivation of "m/44'/0'/0'" and the pair (0, 5), the path is "m/44'/0'/0'/0/5".
    const std::string path =
        fmt::format("{}/{}/{}", get_derivation(), sequence->first, sequence->second);
    return client->sign_message(path, std::string(message.begin(), message.end())).signature;
}

bytes TrezorKeyStore::decrypt_message(const KeyDerivation&, std::string_view, const Password&) {
    throw Error(fmt::format(fmt::runtime(_("Encryption and decryption are not implemented by {}")),
                            device()));
}

void TrezorKeyStore::sign_transaction(Transaction& tx, const Password&, bool) {
    if (tx.is_complete())
        return;
    std::map<std::string, std::string> prev_txs;
    XpubPaths xpub_paths;
    for (const TxInput& txin : tx.inputs()) {
        if (txin.type == TxInType::coinbase)
            continue;
        // The full previous transaction is needed for every input except coinbase, so one missing
        // entry stops the signing before the plug-in is contacted.
        if (!txin.prev_tx || !txin.prevout_hash)
            throw Error(fmt::format(fmt::runtime(_("Offline signing with {} is not supported.")),
                                    device()));
        // Keyed by hash, so two inputs spending outputs of the same transaction share one entry.
        prev_txs[*txin.prevout_hash] = txin.prev_tx->str();
        for (const std::string& x : txin.x_pubkeys.value_or(std::vector<std::string>{}))
            if (is_xpubkey(x) && parse_xpubkey(x).first == xpub)
                xpub_paths[xpub] = get_derivation();
    }
    require_plugin(*this)->sign_transaction(*this, tx, prev_txs, xpub_paths);
}

} // namespace zelvar::plugins::trezor
