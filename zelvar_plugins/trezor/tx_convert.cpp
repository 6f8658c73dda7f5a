/*
 * Builds the device library's message structs from wallet transactions, along with a few pure
 * checks on versions and setup choices. Inputs from both a wallet transaction and a decoded raw
 * one pass through convert_inputs, which looks up keys and derivations only when the inputs are to
 * be signed. Outputs to be signed go through tx_outputs, which picks one own output to describe by
 * derivation before it builds the list. Both directions use make_multisig for multi-key scripts
 * and joined to extend a derivation. Input that can't be expressed ends in an exception, except in
 * check_library_version, which returns the refusal as text.
 */
#include "zelvar_plugins/trezor/tx_convert.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "zelvar/base/i18n.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/bip32.h"
#include "zelvar/chain/xpubkey.h"

namespace zelvar::plugins::trezor {

namespace {

// "a.b.c" with at least two numbers; absent for anything else.
std::optional<std::vector<uint32_t>> dotted_numbers(std::string_view text) {
    std::vector<uint32_t> parts;
    while (true) {
        const size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        uint32_t value = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // from_chars stops at the first character that is not a digit, so the end pointer has to
        // be compared too: "12b" would otherwise pass as 12. An empty part catches "0..1" and a
        // trailing dot, and ec catches a number too large for 32 bits.
        if (part.empty() || ec != std::errc() || end != part.data() + part.size())
            return std::nullopt;
        parts.push_back(value);
        if (dot == std::string_view::npos)
            break;
        text.remove_prefix(dot + 1);
    }
    // check_library_version reads the first two numbers without looking at the size, so it relies
    // on this minimum.
    if (parts.size() < 2)
        return std::nullopt;
    return parts;
}

// Each byte is widened before the shift so that a first byte of 0x80 or more lands in the top bit
// of an unsigned value: 80 00 00 01 becomes 0x80000001, the hardened child 1.
uint32_t big_endian(const XKeyBytes4& b) {
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

hw::HDNodeType node_of(const std::string& xpub) {
    const DecodedXKey key = deserialize_xpub(xpub);
    hw::HDNodeType node;
    node.depth = key.depth;
    node.fingerprint = big_endian(key.fingerprint);
    node.child_num = big_endian(key.child_number);
    node.chain_code.assign(key.chain_code.begin(), key.chain_code.end());
    node.public_key = key.key;
    return node;
}

// Takes head by value, so the caller's path stays as it was. m/44'/145'/0' with the suffix {1, 7}
// gives the five steps m/44'/145'/0'/1/7.
std::vector<uint32_t> joined(std::vector<uint32_t> head, const std::vector<uint32_t>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

[[noreturn]] void unsupported_script() { throw Error(_("Unsupported output script.")); }

} // namespace

std::optional<std::string> check_library_version(std::string_view version) {
    const std::optional<std::vector<uint32_t>> parts = dotted_numbers(version);
    // Stays false when the text doesn't parse, so such a version gets the same message as one out
    // of range, quoted as it was given.
    bool ok = false;
    if (parts) {
        const std::vector<uint32_t>& v = *parts;
        // A missing third number counts as 0, so "0.12" is taken as 0.12.0 and accepted; numbers
        // after the third are ignored.
        const hw::FirmwareVersion installed{v[0], v[1], v.size() > 2 ? v[2] : 0};
        // The upper bound looks at major and minor only: 0.12.9 is in range, while 0.13.0 and
        // 1.0.0 are not.
        ok = installed >= MINIMUM_LIBRARY &&
             std::pair(installed.major, installed.minor) < MAXIMUM_LIBRARY;
    }
    if (ok)
        return std::nullopt;
    // The format text is translated at run time, hence fmt::runtime. A translation must not hold
    // more placeholders than there are arguments, or fmt throws.
    return fmt::format(fmt::runtime(_("Library version for '{}' is incompatible.")), "trezor") +
           "\n" +
           fmt::format(fmt::runtime(_("Installed: {}, Needed: {} <= x < {}")), version,
                       fmt::format("{}.{}.{}", MINIMUM_LIBRARY.major, MINIMUM_LIBRARY.minor,
                                   MINIMUM_LIBRARY.patch),
                       fmt::format("{}.{}", MAXIMUM_LIBRARY.first, MAXIMUM_LIBRARY.second));
}

InitRequest init_request(int method, const hw::TrezorInitSettings& settings) {
    // Runs before the method is looked at, as both the strength and the word count below are
    // computed from this number.
    if (settings.item < 0 || settings.item > 2)
        throw ValueError(fmt::format("seed length choice {} out of range", settings.item));
    InitRequest request;
    if (method == TIM_NEW) {
        hw::ResetDeviceOptions reset;
        // Item 1, for instance, gives 64 * 3 = 192 bits.
        reset.strength = 64 * (settings.item + 2);
        reset.label = settings.label;
        reset.pin_protection = settings.pin_protection;
        reset.passphrase_protection = settings.passphrase_protection;
        request.reset = reset;
    } else if (method == TIM_RECOVER) {
        hw::RecoverDeviceOptions recover;
        // The same scale in words: item 1 gives 6 * 3 = 18.
        recover.word_count = 6 * (settings.item + 2);
        recover.label = settings.label;
        recover.pin_protection = settings.pin_protection;
        recover.passphrase_protection = settings.passphrase_protection;
        if (settings.recovery_type)
            recover.type = *settings.recovery_type;
        request.recover = recover;
        // Passed on as an optional, so the caller can still tell "no type chosen" from a chosen
        // one; recover.type alone just keeps its default in that case.
        request.recovery_type = settings.recovery_type;
    } else {
        throw Error(_("Unsupported recovery method"));
    }
    return request;
}

OutputAddressFormat output_address_format(const std::string& model,
                                          const hw::FirmwareVersion& firmware) {
    if (model == "T") {
        if (firmware >= hw::FirmwareVersion{2, 0, 8})
            return OutputAddressFormat::UserFormat;
        // Reached only below 2.0.8, so this case is 2.0.7 alone. The newest threshold has to be
        // tested first.
        if (firmware >= hw::FirmwareVersion{2, 0, 7})
            return OutputAddressFormat::CashAddr;
        return OutputAddressFormat::Legacy;
    }
    // Applies to every model other than "T".
    if (firmware >= hw::FirmwareVersion{1, 6, 2})
        return OutputAddressFormat::UserFormat;
    return OutputAddressFormat::Legacy;
}

std::optional<hw::MultisigRedeemScriptType>
make_multisig(int m, const std::vector<XpubSuffix>& xpubs,
              const std::optional<std::vector<std::string>>& signatures) {
    // Signatures are not examined for a single key. An empty list is not caught here:
    // convert_inputs rejects it beforehand, and tx_outputs calls only with more than one key.
    if (xpubs.size() == 1)
        return std::nullopt;
    hw::MultisigRedeemScriptType multisig;
    multisig.m = static_cast<uint32_t>(m);
    for (const auto& [xpub, suffix] : xpubs)
        multisig.pubkeys.push_back({node_of(xpub), suffix});
    // No list at all means nothing is signed yet, so each key gets an empty slot. A list that is
    // given must match the keys one to one, since a signature belongs to its key by position.
    if (!signatures) {
        multisig.signatures.assign(xpubs.size(), bytes());
        return multisig;
    }
    if (signatures->size() != xpubs.size())
        throw Error("Mismatched number of signatures");
    for (const std::string& sig : *signatures) {
        bytes b = sig.empty() ? bytes() : bfh(sig);
        // A missing signature stays in the list as empty bytes to hold its slot, and pop_back on
        // an empty container is undefined.
        if (!b.empty())
            b.pop_back(); // the hash type
        multisig.signatures.push_back(std::move(b));
    }
    return multisig;
}

bytes txid_bytes(std::string_view txid_hex) {
    bytes b = bfh(txid_hex);
    if (b.size() != 32)
        throw ValueError(fmt::format("not a transaction id: {}", txid_hex));
    return b;
}

namespace {

std::vector<hw::TxInputType> convert_inputs(const std::vector<TxInput>& txins,
                                            const XpubPaths& xpub_paths, bool for_sig) {
    std::vector<hw::TxInputType> inputs;
    for (const TxInput& txin : txins) {
        hw::TxInputType input;
        // A coinbase spends no earlier output, so it gets the conventional null outpoint and skips
        // both the key lookup and the outpoint check, even when for_sig is set.
        if (txin.type == TxInType::coinbase) {
            input.prev_hash.assign(32, 0);
            input.prev_index = 0xffffffffu;
        } else {
            if (for_sig) {
                // The keys in the script's order, which the signatures' slots follow: the device
                // builds the script it signs from the keys in the order it is sent them, while
                // an input nobody has signed yet still lists them in key-store order.
                TxInput slots = txin;
                std::vector<XpubSuffix> pairs;
                for (const std::string& x : Transaction::get_sorted_pubkeys(slots).second)
                    pairs.push_back(parse_xpubkey(x));
                // make_multisig returns nothing only for exactly one key, so an empty list would
                // otherwise become a multisig description without nodes.
                if (pairs.empty())
                    throw Error("an input to sign names no keys");
                // A 2-of-3 input gives m = 2 and three nodes. A single key gives no description,
                // which selects SPENDADDRESS below.
                input.multisig = make_multisig(txin.num_sig.value_or(1), pairs, txin.signatures);
                input.script_type = input.multisig ? hw::InputScriptType::SPENDMULTISIG
                                                   : hw::InputScriptType::SPENDADDRESS;
                // The first key, in script order, that xpub_paths knows decides the derivation.
                // When none is known, address_n stays empty.
                for (const auto& [xpub, suffix] : pairs)
                    if (auto it = xpub_paths.find(xpub); it != xpub_paths.end()) {
                        input.address_n = joined(bip32_derivation(it->second), suffix);
                        break;
                    }
            }
            // Needed for previous transactions as well as for inputs to sign, so it stands outside
            // the for_sig branch.
            if (!txin.prevout_hash || !txin.prevout_n)
                throw Error("an input lacks its outpoint");
            input.prev_hash = txid_bytes(*txin.prevout_hash);
            input.prev_index = *txin.prevout_n;
        }
        if (txin.value)
            input.amount = *txin.value;
        if (txin.scriptSig)
            input.script_sig = bfh(*txin.scriptSig);
        input.sequence = txin.sequence_or_default();
        inputs.push_back(std::move(input));
    }
    return inputs;
}

} // namespace

std::vector<hw::TxInputType> tx_inputs(const Transaction& tx, const XpubPaths& xpub_paths,
                                       bool for_sig) {
    return convert_inputs(tx.inputs(), xpub_paths, for_sig);
}

std::vector<hw::TxOutputType> tx_outputs(const std::string& derivation, const Transaction& tx,
                                         OutputAddressFormat format) {
    const std::vector<TxOutput>& outs = tx.outputs();
    // The own output that goes by derivation: the first on the change branch, else the first.
    std::optional<size_t> chosen;
    std::optional<size_t> first_own;
    // Returns a pointer into tx.output_info, or null for a destination that is no address or an
    // address without an entry there.
    auto info_of = [&](const TxOutput& out) -> const json* {
        const Address* address = std::get_if<Address>(&out.destination);
        if (!address || !tx.output_info.is_object())
            return nullptr;
        auto it = tx.output_info.find(address->to_storage_string());
        return it == tx.output_info.end() ? nullptr : &*it;
    };
    // With own outputs at index [0, 4], [1, 2] and [1, 3], first_own is the first and chosen the
    // second, where the loop stops; the other two are then sent by address.
    for (size_t i = 0; i < outs.size() && !chosen; ++i)
        if (const json* info = info_of(outs[i])) {
            if (!first_own)
                first_own = i;
            const json& index = info->at("index");
            if (index.at(0).get<int>() != 0)
                chosen = i;
        }
    // Still empty when no output is the wallet's own; then everything goes by address or script.
    if (!chosen)
        chosen = first_own;

    // Read once before the loop, so all outputs of one call are written in the same format even if
    // the user setting changes meanwhile.
    const int fmt_code = format == OutputAddressFormat::Legacy     ? Address::FMT_LEGACY
                         : format == OutputAddressFormat::CashAddr ? Address::FMT_CASHADDR
                                                                   : Address::FMT_UI.load();
    std::vector<hw::TxOutputType> result;
    for (size_t i = 0; i < outs.size(); ++i) {
        const TxOutput& out = outs[i];
        hw::TxOutputType output;
        output.amount = out.value;
        if (chosen && *chosen == i) {
            // Never null here, because chosen is only set to an output for which info_of found an
            // entry.
            const json& info = *info_of(out);
            const json& index = info.at("index");
            const std::vector<uint32_t> suffix{index.at(0).get<uint32_t>(),
                                               index.at(1).get<uint32_t>()};
            std::vector<XpubSuffix> xpubs;
            // Every cosigner's key takes the same suffix, as the index belongs to the address and
            // not to one key.
            for (const json& x : info.at("xpubs"))
                xpubs.emplace_back(x.get<std::string>(), suffix);
            // A missing or null "m" counts as 1, and the value matters only with several keys.
            const json& m = info.value("m", json());
            output.multisig = xpubs.size() > 1
                                  ? make_multisig(m.is_number() ? m.get<int>() : 1, xpubs, {})
                                  : std::nullopt;
            output.script_type = output.multisig ? hw::OutputScriptType::PAYTOMULTISIG
                                                 : hw::OutputScriptType::PAYTOADDRESS;
            output.address_n = joined(bip32_derivation(derivation), suffix);
        } else if (const auto* script = std::get_if<ScriptOutputPtr>(&out.destination)) {
            // A null script pointer becomes empty bytes and so fails the size test below, which
            // must come first because the later tests index s[0] and s[1].
            const bytes s = *script ? to_script(out.destination) : bytes();
            // OP_RETURN, one direct push of 1 to 75 bytes, nothing after it, and no value.
            if (s.size() < 3 || s[0] != 0x6a || s[1] < 1 || s[1] > 75 ||
                s.size() != size_t(2) + s[1] || out.value != 0)
                unsupported_script();
            output.script_type = hw::OutputScriptType::PAYTOOPRETURN;
            // For 6a 03 61 62 63 the size is 2 + 3 = 5 and the data sent is 61 62 63.
            output.op_return_data = bytes(s.begin() + 2, s.end());
        } else if (const Address* address = std::get_if<Address>(&out.destination)) {
            output.script_type = hw::OutputScriptType::PAYTOADDRESS;
            output.address = address->to_full_string(fmt_code);
        } else {
            unsupported_script();
        }
        result.push_back(std::move(output));
    }
    return result;
}

hw::TransactionType mavrin_tx_to_txtype(std::string_view raw_hex) {
    // The decoded form keeps every output script as it is, standard or not.
    const DecodedTransaction tx = deserialize(raw_hex);
    hw::TransactionType t;
    t.version = static_cast<uint32_t>(tx.version);
    t.lock_time = tx.lockTime;
    // No key paths are needed, since with for_sig false the map is not consulted.
    t.inputs = convert_inputs(tx.inputs, {}, false);
    for (const DecodedOutput& out : tx.outputs) {
        hw::TxOutputBinType bin;
        bin.amount = out.value;
        // Scripts are copied as raw bytes without being classified, so a form that tx_outputs
        // would refuse passes here.
        bin.script_pubkey = bfh(out.scriptPubKey);
        t.bin_outputs.push_back(std::move(bin));
    }
    return t;
}

} // namespace zelvar::plugins::trezor
