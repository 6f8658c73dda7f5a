/*
 * Derives the hash a cosigner's messages are stored under and converts transactions between hex
 * and encrypted messages. The sending side picks recipients with cosigner_can_sign and encrypts to
 * a cosigner's public key; the receiving side decrypts with the matching private key. No function
 * here keeps state.
 */
#include "zelvar_plugins/cosigner_pool/keys.h"

#include <cctype>

#include "zelvar/chain/bip32.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/chain/xpubkey.h"
#include "zelvar/crypto/crypto.h"
#include "zelvar/crypto/hash.h"

namespace zelvar::plugins::cosigner_pool {

std::string key_hash(std::string_view xpub) {
    const DecodedXKey key = deserialize_xpub(xpub);
    return bh2u(Hash(byte_span(key.key)));
}

bool cosigner_can_sign(const Transaction& tx, std::string_view xpub) {
    for (const TxInput& in : tx.inputs()) {
        if (!in.x_pubkeys)
            continue;
        for (const std::string& x : *in.x_pubkeys) {
            if (!is_xpubkey(x))
                continue;
            // An entry that fails to parse with ValueError is skipped, so the remaining keys and
            // inputs are still checked.
            try {
                if (parse_xpubkey(x).first == xpub)
                    return true;
            } catch (const ValueError&) {
            }
        }
    }
    return false;
}

std::string encrypt_transaction(std::string_view raw_hex, byte_span pubkey) {
    const bytes raw = bfh(raw_hex);
    return encrypt_message(byte_span(raw), pubkey);
}

std::string decrypt_transaction(std::string_view message, byte_span secret) {
    const bytes plain = decrypt_message(message, secret);
    const std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
    // Plaintext "0aFF" passes this test and comes back as "0aff"; the two bytes 0x01 0x00 fail it
    // and are encoded as "0100".
    const bool hex_text =
        !plain.empty() && plain.size() % 2 == 0 &&
        text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
    if (hex_text) {
        std::string hex(text);
        for (char& c : hex)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return hex;
    }
    return bh2u(byte_span(plain));
}

} // namespace zelvar::plugins::cosigner_pool
