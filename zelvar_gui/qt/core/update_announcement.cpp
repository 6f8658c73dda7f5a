/*
 * Decides whether an announcement offers a newer release signed by a known address. The JSON maps
 * version texts to objects, and those map signing addresses to base64 signatures over the version
 * text. evaluate_announcement passes over other variants and unknown addresses and verifies the
 * first entry that is newer. Its result is that version, or the caller's own text when known
 * signers list nothing newer, or nullopt when the announcement cannot be used.
 */
#include "zelvar_gui/qt/core/update_announcement.h"

#include <algorithm>

#include "zelvar/base/base64.h"
#include "zelvar/base/util.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/networks.h"
#include "zelvar/crypto/hash.h"

namespace zelvar::qt {

namespace {

// Placeholders until the release owner publishes the real signing addresses: the P2PKH
// addresses of HASH160("zelvar placeholder signer 1") to ("... 3"), whose keys nobody holds,
// so that no announcement verifies. The release owner replaces them with the addresses of the
// three keys kept offline.
constexpr const char* kSigningAddresses[] = {
    "bitcoincash:qzx8z539fl20t5es09u5vldp70psmknk9u34dpysaj",
    "bitcoincash:qzxjzdlrerwr7w95xxxf2fa2gjvtdq6pt5yjfnqtcn",
    "bitcoincash:qr6t55x3nrqjh57w269razuuy8zljgdewgg6juajra",
};

std::string trimmed(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return std::string(s);
}

// A null log is allowed and drops the text.
void log_line(const PrintError* log, const std::string& text) {
    if (log)
        log->print_error(text);
}

} // namespace

const std::vector<Address>& VERSION_ANNOUNCEMENT_SIGNING_ADDRESSES() {
    // Parsed once, on the first call; later calls return the same vector.
    static const std::vector<Address> addresses = [] {
        std::vector<Address> out;
        for (const char* text : kSigningAddresses)
            out.push_back(Address::from_string(text, MainNet));
        return out;
    }();
    return addresses;
}

// Derives the placeholders from their seeds instead of reading kSigningAddresses, so that real
// addresses put into that table are not taken for placeholders. One other address among the
// signers makes the result false; an empty list gives true.
bool only_placeholder_signers(const std::vector<Address>& signers) {
    static const std::vector<Address> placeholders = [] {
        std::vector<Address> out;
        for (const char* seed : {"zelvar placeholder signer 1", "zelvar placeholder signer 2",
                                 "zelvar placeholder signer 3"}) {
            const std::string_view text(seed);
            out.push_back(Address::from_P2PKH_hash(
                hash_160(byte_span(reinterpret_cast<const uint8_t*>(text.data()), text.size()))));
        }
        return out;
    }();
    return std::all_of(signers.begin(), signers.end(), [](const Address& a) {
        return std::find(placeholders.begin(), placeholders.end(), a) != placeholders.end();
    });
}

bool is_matching_variant(std::string_view version, const PackageVersion& own) {
    return parse_package_version(version).variant == own.variant;
}

bool is_newer(std::string_view version, const PackageVersion& own) {
    const PackageVersion v = parse_package_version(version);
    // Equal numbers are not newer, and another variant does not count however high its numbers
    // are.
    return v.variant == own.variant && v.numbers > own.numbers;
}

std::optional<std::string> evaluate_announcement(const nlohmann::ordered_json& file,
                                                 const PackageVersion& own,
                                                 const std::vector<Address>& signers,
                                                 std::string_view own_text, const PrintError* log) {
    // Any exception below, from a wrong shape to an address or version that fails to parse by
    // throwing, turns the whole announcement into nullopt.
    try {
        if (!file.is_object())
            throw ValueError("the announcement is not an object");
        int counted = 0;
        for (const auto& [version, signatures] : file.items()) {
            // Entries of other variants are left before their shape is checked, so a malformed one
            // among them does not spoil the rest.
            if (!is_matching_variant(version, own))
                continue;
            if (!signatures.is_object())
                throw ValueError("the signatures of " + version + " are not an object");
            for (const auto& [address_text, signature] : signatures.items()) {
                const Address address = Address::from_string(address_text, MainNet);
                if (std::find(signers.begin(), signers.end(), address) == signers.end())
                    continue;
                // Counted before the version is compared, so that the end can tell "known signers,
                // nothing newer" from "no known signer". A version that is not newer is counted
                // without a look at its signature, as it can only lead to the caller's own text.
                ++counted;
                if (!is_newer(version, own))
                    continue;
                bool good = false;
                // A signature that is not a string throws here and is caught here, so it is logged
                // and handled as a bad signature rather than as an unreadable announcement.
                try {
                    const bytes sig = base64_decode(signature.get<std::string>());
                    const std::string_view message(version);
                    good =
                        verify_message(address, sig,
                                       byte_span(reinterpret_cast<const uint8_t*>(message.data()),
                                                 message.size()));
                } catch (const std::exception& e) {
                    log_line(log, std::string("signature check failed: ") + e.what());
                }
                // One bad signature by a known address on a newer version ends the evaluation;
                // later entries are not tried.
                if (!good) {
                    log_line(log, "bad signature on " + version + " by " + address_text);
                    return std::nullopt;
                }
                // The first verified newer entry in file order wins, not the highest: with own
                // version 1.0 and entries 1.2 and 1.3 in that order, the result is 1.2. The
                // signature covers the key as written; blanks are trimmed only from the result.
                return trimmed(version);
            }
        }
        if (counted == 0) {
            log_line(log, "Error: Got a valid reply from server but none of the variants match "
                          "us and/or none of the signing keys are known!");
            return std::nullopt;
        }
        // At least one known signer was found for this variant and nothing was newer, so the
        // caller gets its own version text back.
        return std::string(own_text);
    } catch (const std::exception& e) {
        log_line(log, std::string("unreadable announcement: ") + e.what());
        return std::nullopt;
    }
}

} // namespace zelvar::qt
