#pragma once
// Run-time binding of libsecp256k1. The library is opened with dlopen (never linked), its
// functions are bound by name, and one randomised signing-and-verifying context is created.
// Nothing is ever unloaded or destroyed. Other modules with optional functions of their own
// (Schnorr) look them up through `Library::lookup` on the same handle and use `ctx`.

#include <memory>
#include <string>
#include <vector>

// For the types, flags and function signatures only.
#include <secp256k1.h>

#include "zelvar/crypto/ecc.h"

namespace zelvar::secp256k1 {

struct Library {
    void* handle = nullptr;                 // from dlopen, never closed
    std::string path;                       // the candidate that loaded
    const secp256k1_context* ctx = nullptr; // sign | verify, randomised; read-only afterwards

    decltype(&secp256k1_context_create) context_create = nullptr;
    decltype(&secp256k1_context_randomize) context_randomize = nullptr;
    decltype(&secp256k1_ec_pubkey_create) ec_pubkey_create = nullptr;
    decltype(&secp256k1_ecdsa_sign) ecdsa_sign = nullptr;
    decltype(&secp256k1_ecdsa_verify) ecdsa_verify = nullptr;
    decltype(&secp256k1_ec_pubkey_parse) ec_pubkey_parse = nullptr;
    decltype(&secp256k1_ec_pubkey_serialize) ec_pubkey_serialize = nullptr;
    decltype(&secp256k1_ecdsa_signature_parse_compact) ecdsa_signature_parse_compact = nullptr;
    decltype(&secp256k1_ecdsa_signature_normalize) ecdsa_signature_normalize = nullptr;
    decltype(&secp256k1_ecdsa_signature_serialize_compact) ecdsa_signature_serialize_compact =
        nullptr;
    decltype(&secp256k1_ec_pubkey_tweak_mul) ec_pubkey_tweak_mul = nullptr;
    decltype(&secp256k1_ec_pubkey_combine) ec_pubkey_combine = nullptr;
    decltype(&secp256k1_ec_seckey_tweak_add) ec_seckey_tweak_add = nullptr;
    decltype(&secp256k1_ec_pubkey_tweak_add) ec_pubkey_tweak_add = nullptr;
    // A data symbol in the library: the value of the exported pointer.
    secp256k1_nonce_function nonce_function_rfc6979 = nullptr;

    // dlsym on the handle; nullptr when the symbol is absent.
    void* lookup(const char* symbol) const;
};

// The file names tried, in order, on this platform.
const std::vector<std::string>& default_candidates();

// Tries each name, first in the program's own folder, then through the loader's search path,
// and keeps the first that opens; then binds it and creates the context. On failure writes
// the matching warning to standard error and gives nullptr.
std::shared_ptr<const Library> load_library(const std::vector<std::string>& names);

// The process-wide library, loaded with the default candidates on the first call; nullptr
// when it is not available.
std::shared_ptr<const Library> library();

// The fast backend over a loaded library.
std::shared_ptr<const EccBackend> make_backend(std::shared_ptr<const Library> lib);

} // namespace zelvar::secp256k1
