// Signing-related wallet operations.

#include "zelvar/keystore.h"
#include "zelvar/wallet.h"

namespace zelvar {

namespace {
// The signer name a deterministic key store gives the key at (change, index).
std::string signer_name(const KeyStore& keystore, bool change, int index) {
    auto c = static_cast<uint32_t>(change ? 1 : 0);
    auto i = static_cast<uint32_t>(index);
    // The concrete store type picks the encoding; a store that is neither kind ends in the throw
    // below, before a caller has changed its input.
    if (auto* xpub = dynamic_cast<const Xpub*>(&keystore)) return xpub->get_xpubkey(c, i);
    if (auto* old = dynamic_cast<const Old_KeyStore*>(&keystore)) return old->get_xpubkey(c, i);
    throw Error("key store has no signer names");
}
} // namespace

namespace sig_info {

void standard(TxInput& txin, const KeyStore& keystore, bool change, int index) {
    txin.x_pubkeys = std::vector<std::string>{signer_name(keystore, change, index)};
    txin.signatures = {""};
    txin.num_sig = 1;
}

// For 2-of-3, three key stores give three names and three signature slots in key store order,
// while num_sig becomes 2.
void multisig(TxInput& txin, const std::vector<KeyStore*>& keystores, int m, bool change,
              int index) {
    std::vector<std::string> names;
    names.reserve(keystores.size());
    for (const KeyStore* ks : keystores) names.push_back(signer_name(*ks, change, index));
    // Sized before the move below, which leaves names without a dependable size.
    txin.signatures.assign(names.size(), "");
    txin.x_pubkeys = std::move(names);
    txin.pubkeys.reset();
    txin.num_sig = m;
}

void imported_key(TxInput& txin, const PublicKey& pubkey) {
    // An imported key has no derivation path, so the hex of the public key itself is the name.
    txin.x_pubkeys = std::vector<std::string>{bh2u(pubkey.pubkey())};
    txin.signatures = {""};
    txin.num_sig = 1;
}

void imported_address(TxInput& txin, const Address& address) {
    // Only the address is known here, so its script stands in for the key; num_sig keeps its
    // earlier value.
    txin.x_pubkeys = std::vector<std::string>{"fd" + address.to_script_hex()};
    txin.signatures = {""};
}

} // namespace sig_info
} // namespace zelvar
