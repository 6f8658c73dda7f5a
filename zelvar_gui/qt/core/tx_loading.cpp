/*
 * Loads transactions from text or a server reply, prepares swept coins for spending, and imports
 * pasted pieces one by one. For a sweep, sweep_coins turns inputs into coins, and swept_keypairs
 * keeps the keys as text by address. complete_swept_inputs later rebuilds the keys from that text
 * and fills in the inputs that name no signer. The other functions stand alone.
 */
#include "zelvar_gui/qt/core/tx_loading.h"

#include <cctype>
#include <exception>
#include <unordered_map>
#include <variant>

#include "zelvar/base/i18n.h"
#include "zelvar/base/util.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/outpoint.h"

namespace zelvar::qt::core {

std::shared_ptr<Transaction> load_transaction(std::string_view text, bool sign_schnorr,
                                              const std::vector<Coin>& coins) {
    auto tx = std::make_shared<Transaction>(tx_from_str(text), sign_schnorr);
    tx->deserialize();
    // One look-up per input: a wallet may hold many coins and a transaction many inputs.
    std::unordered_map<std::string, int64_t> values;
    values.reserve(coins.size());
    // On a repeated outpoint, emplace keeps the first coin's value.
    for (const Coin& c : coins)
        values.emplace(c.name(), c.value);
    for (TxInput& txin : tx->edit_inputs()) {
        if (!txin.prevout_hash || !txin.prevout_n)
            continue;
        // Finds a coin only while outpoint_name and Coin::name spell an outpoint alike. Inputs
        // that match no coin keep the value they had.
        auto it = values.find(outpoint_name(*txin.prevout_hash, *txin.prevout_n));
        if (it == values.end())
            continue;
        txin.value = it->second;
    }
    return tx;
}

std::shared_ptr<Transaction> fetched_transaction(const std::string& raw_hex, std::string_view txid,
                                                 bool sign_schnorr) {
    auto tx = std::make_shared<Transaction>(raw_hex, sign_schnorr);
    tx->deserialize();
    const std::optional<std::string> id = tx->txid();
    // The id comes from the parsed reply and is compared without regard to case; a transaction
    // that yields no id is refused too.
    if (!id || ascii_lower(*id) != ascii_lower(strip(txid)))
        throw Error(_("The server returned a different transaction."));
    return tx;
}

std::vector<Coin> sweep_coins(const std::vector<TxInput>& inputs) {
    std::vector<Coin> coins;
    for (const TxInput& txin : inputs) {
        // Null for an input without an address and for a destination of another kind; such inputs
        // become no coin.
        const Address* address = txin.address ? std::get_if<Address>(&*txin.address) : nullptr;
        if (!address || !txin.prevout_hash || !txin.prevout_n)
            continue;
        coins.push_back(Coin{.address = *address,
                             .value = txin.value.value_or(0),
                             .prevout_hash = *txin.prevout_hash,
                             .prevout_n = *txin.prevout_n,
                             .height = 0,
                             .coinbase = false,
                             .is_frozen_coin = false,
                             .slp_token = std::nullopt});
    }
    return coins;
}

// Stores each secret as private-key text under its address, with the compressed flag beside it;
// complete_swept_inputs reverses this.
SweptKeypairs swept_keypairs(const KeyPairMap& keypairs) {
    SweptKeypairs out;
    for (const auto& [pubkey, pair] : keypairs)
        out.insert_or_assign(
            Address::from_pubkey(std::string_view(pubkey)).to_storage_string(),
            std::pair{serialize_privkey(pair.secret.data(), pair.compressed, "p2pkh"),
                      pair.compressed});
    return out;
}

// Returns the keys of every entry by public key, whether or not an input used them. An input is
// changed only when its address matches and it names no signer yet.
KeyPairMap complete_swept_inputs(Transaction& tx, const SweptKeypairs& keys) {
    KeyPairMap pairs;
    std::map<Address, std::string> pubkeys;
    for (const auto& [address_text, key] : keys) {
        const DeserializedPrivkey d = deserialize_privkey(key.first);
        // The flag decides which public key, and so which address, a secret yields; the wrong one
        // would match no input.
        const std::string pubkey = public_key_from_private_key(d.secret, key.second);
        pairs.insert_or_assign(pubkey, KeyPair{SecretKey(d.secret), key.second});
        pubkeys.insert_or_assign(Address::from_pubkey(std::string_view(pubkey)), pubkey);
    }
    // Coins of outside keys enter the form with their address alone; own coins already name
    // their signers.
    for (TxInput& txin : tx.edit_inputs()) {
        const Address* address = txin.address ? std::get_if<Address>(&*txin.address) : nullptr;
        if (!address || (txin.x_pubkeys && !txin.x_pubkeys->empty()))
            continue;
        auto it = pubkeys.find(*address);
        if (it == pubkeys.end())
            continue;
        txin.type = TxInType::p2pkh;
        txin.pubkeys = std::vector<std::string>{it->second};
        txin.x_pubkeys = std::vector<std::string>{it->second};
        // One empty slot for the single signature that p2pkh needs.
        txin.signatures = {""};
        txin.num_sig = 1;
    }
    return pairs;
}

// Splits at runs of whitespace and imports piece by piece: for "a  b c" with b refused, `added`
// holds two results, `failed` holds "b", and the loop still reaches c.
ImportTally import_pieces(std::string_view text,
                          const std::function<std::string(const std::string&)>& import_one) {
    ImportTally tally;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        size_t end = i;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])))
            ++end;
        if (end == i)
            break;
        const std::string piece(text.substr(i, end - i));
        // Set outside the try block, so a refused piece is not visited again.
        i = end;
        try {
            tally.added.push_back(import_one(piece));
        } catch (const std::exception& e) {
            // A refusal derived from std::exception is recorded and the loop goes on; anything
            // else thrown ends the whole import.
            tally.failed.push_back(piece);
            tally.errors.push_back(piece + ": " + e.what());
        }
    }
    return tally;
}

} // namespace zelvar::qt::core
