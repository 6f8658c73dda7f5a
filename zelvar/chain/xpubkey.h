#pragma once
// Signer names (x_pubkey): the hex texts that name one signer inside an input of an unsigned
// or partially signed transaction, and their resolution to a public key and an address.
//
// The first byte gives the form: 02/03/04 a plain public key; "ff" an extended public key
// payload plus (change, index); "fe" an old-style master public key plus (change, index);
// "fd" an output script, for which no public key is known. Resolution needs no key store:
// only extended-key derivation and the old-style public derivation.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

#include "zelvar/base/util.h"
#include "zelvar/chain/address.h"

namespace zelvar {

// True when the name's first byte is "ff".
bool is_xpubkey(std::string_view x_pubkey);

// (xpub text, [change, index]) of an "ff" name. ValueError unless the name is hex, begins
// "ff", holds a 78-byte payload and exactly two derivation numbers follow.
std::pair<std::string, std::vector<uint32_t>> parse_xpubkey(std::string_view x_pubkey);

// The "ff" name of child (change, index) below an extended public key. InvalidXKey when the
// text is not an xpub of the active chain.
std::string get_xpubkey(std::string_view xpub, uint32_t change, uint32_t index);
// The two parts of get_xpubkey: "ff" and the key's payload, the same in every name below the
// key (InvalidXKey as above), then the name of child (change, index) from that prefix.
std::string xpubkey_prefix(std::string_view xpub);
std::string xpubkey_with_prefix(std::string_view prefix, uint32_t change, uint32_t index);

// Compressed public key hex of the non-hardened child along `sequence` below the xpub.
std::string get_pubkey_from_xpub(std::string_view xpub, std::span<const uint32_t> sequence);

// (public key hex, P2PKH address) of any name; for "fd" the name itself and the script's
// address. ValueError "Cannot parse pubkey" for an unknown first byte; the other forms fail
// with ValueError, AddressError or InvalidXKey as their parts do.
std::pair<std::string, Address> xpubkey_to_address(std::string_view x_pubkey);
std::string xpubkey_to_pubkey(std::string_view x_pubkey);

// The old key store's deterministic scheme: a 64-byte master public key X ‖ Y (128 hex
// characters, no prefix) and sequence numbers from a double SHA-256.
namespace old_keystore {

// (master public key hex, [change, index]) of an "fe" name. ValueError unless the name is
// hex, begins "fe", and exactly two 2-byte numbers follow the 64-byte key.
std::pair<std::string, std::vector<uint32_t>> parse_xpubkey(std::string_view x_pubkey);

// The "fe" name of (change, index); ValueError for numbers of 65536 or more, which the
// 2-byte form cannot hold.
std::string get_xpubkey(std::string_view mpk_hex, uint32_t change, uint32_t index);

// The integer of Hash("<index>:<change>:" ‖ mpk). ValueError unless mpk is 64 bytes of hex.
boost::multiprecision::cpp_int get_sequence(std::string_view mpk_hex, uint32_t change,
                                            uint32_t index);

// Uncompressed public key hex ("04" ‖ X ‖ Y) of mpk + get_sequence(...)·G. ValueError when the
// key is not on the curve.
std::string get_pubkey_from_mpk(std::string_view mpk_hex, uint32_t change, uint32_t index);

} // namespace old_keystore

} // namespace zelvar
