// Signature hash, signing, amounts, size estimates and the background input fetch of
// `Transaction`.

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <thread>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "zelvar/bitcoin.h"
#include "zelvar/ecc.h"
#include "zelvar/expiring_cache.h"
#include "zelvar/schnorr.h"
#include "zelvar/threads.h"
#include "zelvar/transaction.h"

namespace zelvar {

namespace {

// Writes the low `width` bytes of v, least significant first, and silently drops higher bits: 500
// (0x01f4) with width 2 becomes f4 01.
void put_le(bytes& out, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Bitcoin's variable-length count: a value below 253 is its own byte, a larger one follows a
// marker that tells its width. 300 (0x012c) becomes fd 2c 01.
void put_compact_size(bytes& out, uint64_t n) {
    if (n < 0xfd) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n <= 0xffff) {
        out.push_back(0xfd);
        put_le(out, n, 2);
    } else if (n <= 0xffffffff) {
        out.push_back(0xfe);
        put_le(out, n, 4);
    } else {
        out.push_back(0xff);
        put_le(out, n, 8);
    }
}

void append(bytes& out, byte_span data) { out.insert(out.end(), data.begin(), data.end()); }

// Appends the 36 bytes that name the spent output: the hash in the order hash_decode returns it,
// then the index in four bytes. Throws rather than write a short record, which would shift
// everything after it in the hashed message.
void put_outpoint(bytes& out, const TxInput& txin) {
    if (!txin.prevout_hash || !txin.prevout_n)
        throw Error("input without previous output");
    const bytes h = hash_decode(*txin.prevout_hash);
    if (h.size() != 32)
        throw Error("prevout_hash must be 32 bytes");
    append(out, h);
    put_le(out, *txin.prevout_n, 4);
}

// An empty string passes, so the caller must deal with it, as update_signatures does after
// decoding. Screening first keeps bfh from throwing on bad input.
bool is_hex(std::string_view s) {
    return s.size() % 2 == 0 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// n / 2, rounded down.
constexpr Scalar32 HALF_ORDER = {0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                 0xff, 0xff, 0xff, 0xff, 0xff, 0x5d, 0x57, 0x6e, 0x73, 0x57, 0xa4,
                                 0x50, 0x1d, 0xdf, 0xe9, 0x2f, 0x46, 0x68, 0x1b, 0x20, 0xa0};

std::string join(const std::deque<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const auto& p : parts) {
        // Separators start once there is text, so leading empty parts leave no trace: {"", "a"}
        // gives "a".
        if (!out.empty())
            out += sep;
        out += p;
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    return join(std::deque<std::string>(parts.begin(), parts.end()), sep);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Keys

SecretKey::SecretKey(byte_span secret) {
    // Must come before the copy, which reads a full bytes_.size() bytes from the span.
    if (secret.size() != bytes_.size())
        throw ValueError("secret key must be 32 bytes");
    std::memcpy(bytes_.data(), secret.data(), bytes_.size());
}

// Overwrites the old key in place, so the destructor still has just this one array to wipe.
SecretKey& SecretKey::operator=(const SecretKey& other) {
    bytes_ = other.bytes_;
    return *this;
}

// OPENSSL_cleanse is not optimised away, as a plain memset on a dying object may be.
SecretKey::~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// The time taken does not depend on where the two keys first differ.
bool SecretKey::operator==(const SecretKey& other) const {
    return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) == 0;
}

// Brings a signature to its low-S form. Both s and n - s verify for the same key and message, so
// the swap keeps it valid. Returns nullopt when the input does not parse; a signature that is
// already low is just re-encoded.
std::optional<bytes> normalize_der_signature(byte_span der) {
    std::optional<CompactSig> sig = parse_der_signature(der);
    if (!sig)
        return std::nullopt;
    // The compact form is r then s, 32 bytes each.
    uint8_t* s = sig->data() + 32;
    // For big-endian numbers of equal length, byte order is numeric order. The test is strict, so
    // s equal to HALF_ORDER stays as it is.
    if (std::lexicographical_compare(HALF_ORDER.begin(), HALF_ORDER.end(), s, s + 32)) {
        // s := n - s, big-endian with borrow.
        int borrow = 0;
        for (int i = 31; i >= 0; --i) {
            // With an order byte of 0x41 and an s byte of 0x50, d is -15: 241 is stored and 1 is
            // borrowed from the next higher byte.
            int d = int(SECP256K1_ORDER[size_t(i)]) - int(s[i]) - borrow;
            borrow = d < 0;
            s[i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
        }
    }
    return encode_der_signature(*sig);
}

// ---------------------------------------------------------------------------------------------
// Signature hash

Transaction::CommonSighash Transaction::calc_common_sighash(bool use_cache) const {
    // Computes the three hashes that the messages of all inputs share. The mutex is not held while
    // hashing, so two threads may do the work at once; the later result then stays in the cache.
    const auto& ins = inputs();
    const auto& outs = outputs();
    {
        std::lock_guard lock(mutex_);
        // A hit is judged by the input and output counts alone. Code that changes an outpoint,
        // sequence or output but keeps the counts must call invalidate_common_sighash_cache, or
        // signatures would cover the old contents.
        if (use_cache && sighash_cache_ && sighash_cache_->n_inputs == ins.size() &&
            sighash_cache_->n_outputs == outs.size())
            return {sighash_cache_->hashPrevouts, sighash_cache_->hashSequence,
                    sighash_cache_->hashOutputs};
    }
    bytes prevouts, sequences, outputs_bytes;
    prevouts.reserve(36 * ins.size());
    sequences.reserve(4 * ins.size());
    for (const auto& txin : ins) {
        put_outpoint(prevouts, txin);
        put_le(sequences, txin.sequence_or_default(), 4);
    }
    for (const auto& o : outs)
        append(outputs_bytes, bfh(serialize_output(o)));
    CommonSighash common{double_sha256(prevouts), double_sha256(sequences),
                         double_sha256(outputs_bytes)};
    std::lock_guard lock(mutex_);
    // Stored even when use_cache is false: that flag only skips the lookup above.
    sighash_cache_ = SighashCache{common.hashPrevouts, common.hashSequence, common.hashOutputs,
                                  ins.size(), outs.size()};
    return common;
}

void Transaction::invalidate_common_sighash_cache() {
    std::lock_guard lock(mutex_);
    sighash_cache_.reset();
}

// Returns, as hex, the script that this input's signature commits to. Missing data throws, since a
// signature over a wrong script would be worthless.
std::string Transaction::get_preimage_script(const TxInput& txin) {
    switch (txin.type) {
    case TxInType::p2pkh: {
        if (!txin.address || !std::holds_alternative<Address>(*txin.address))
            throw Error("p2pkh input without an address");
        return bh2u(std::get<Address>(*txin.address).to_script());
    }
    case TxInType::p2sh: {
        // get_sorted_pubkeys gets a copy, so whatever it does to its argument leaves the caller's
        // input untouched.
        TxInput copy = txin;
        const auto [pubkeys, x_pubkeys] = get_sorted_pubkeys(copy);
        // The keys go in sorted order, the same order that sign() uses for its signature slots. A
        // missing num_sig counts as 1.
        return multisig_script(pubkeys, txin.num_sig.value_or(1));
    }
    case TxInType::p2pk: {
        if (!txin.pubkeys || txin.pubkeys->empty())
            throw Error("p2pk input without a public key");
        // The script is a push of the key followed by the check: 35 bytes for a 33-byte compressed
        // key.
        bytes script = push_script_bytes(bfh(txin.pubkeys->front()));
        script.push_back(OP_CHECKSIG);
        return bh2u(script);
    }
    case TxInType::unknown:
        if (!txin.scriptCode)
            throw Error("unknown input without a scriptCode");
        return *txin.scriptCode;
    default:
        throw Error("Unknown txin type");
    }
}

// Builds the message to be hashed for input i, laid out as in BIP143. The field order and widths
// are fixed by the network's rules, so any change here makes every signature invalid.
bytes Transaction::preimage_bytes(size_t i, const CommonSighash& common) const {
    const auto& ins = inputs();
    if (i >= ins.size())
        throw ValueError(fmt::format("input index {} out of range", i));
    const TxInput& txin = ins[i];
    const bytes script = bfh(get_preimage_script(txin));
    // The message includes the amount being spent, so an input of unknown value cannot be signed.
    if (!txin.value)
        throw InputValueMissing();
    bytes out;
    // The fixed fields take 4 + 32 + 32 + 36 + 8 + 4 + 32 + 4 + 4 = 156 bytes, and the script
    // length takes at most 9 more.
    out.reserve(156 + script.size() + 9);
    put_le(out, static_cast<uint32_t>(version()), 4);
    append(out, common.hashPrevouts);
    append(out, common.hashSequence);
    put_outpoint(out, txin);
    put_compact_size(out, script.size());
    append(out, script);
    put_le(out, static_cast<uint64_t>(*txin.value), 8);
    put_le(out, txin.sequence_or_default(), 4);
    append(out, common.hashOutputs);
    put_le(out, locktime(), 4);
    // Four bytes here, whereas the signature itself carries the hash type as a single trailing
    // byte.
    put_le(out, SIGHASH_ALL_FORKID, 4);
    return out;
}

bytes Transaction::digest_of_input(size_t i, const CommonSighash& common) const {
    return double_sha256(preimage_bytes(i, common));
}

std::string Transaction::serialize_preimage(size_t i, uint32_t nHashType, bool use_cache) const {
    // Only the low byte is compared; the message is built with SIGHASH_ALL_FORKID in any case.
    if ((nHashType & 0xff) != SIGHASH_ALL_FORKID)
        throw Error("other hashtypes not supported; submit a PR to fix this!");
    return bh2u(preimage_bytes(i, calc_common_sighash(use_cache)));
}

// ---------------------------------------------------------------------------------------------
// Signing

bool Transaction::verify_signature(byte_span pubkey, byte_span sig, byte_span digest,
                                   std::deque<std::string>* reasons) {
    // Bad arguments throw, while a signature that does not check out returns false. The signature
    // must come without its hash type byte.
    if (pubkey.empty() || sig.empty() || digest.size() != 32)
        throw Error("bad arguments to verify_signature");
    auto fail = [&](std::string why) {
        // The newest reason goes to the front, so when several keys are tried the last failure is
        // listed first.
        if (reasons)
            reasons->push_front(std::move(why));
        return false;
    };
    try {
        // The length alone picks the scheme: 64 bytes is Schnorr, anything else is read as
        // DER-encoded ECDSA.
        if (sig.size() == 64) {
            if (!schnorr::verify(pubkey, sig, digest))
                return fail("Signature verification failed");
            return true;
        }
        const std::optional<EcPoint> point = ecc().parse_point(pubkey);
        if (!point)
            return fail("invalid public key");
        if (!parse_der_signature(sig))
            return fail("invalid DER signature");
        if (!ecc().ecdsa_verify(sig, digest, *point))
            return fail("Signature verification failed");
        return true;
    } catch (const std::bad_alloc&) {
        // Running out of memory says nothing about the signature, so it must not reach the
        // handlers below, which would report it as invalid.
        throw;
    } catch (const ValueError& e) {
        // Malformed data is an ordinary failure and is not logged, unlike the unexpected
        // exceptions below.
        return fail(e.what());
    } catch (const std::exception& e) {
        zelvar::print_error("[transaction]", "unexpected error in verify_signature:", e.what());
        return fail(e.what());
    }
}

bool Transaction::is_schnorr_signed(size_t input_index) const {
    const auto& ins = inputs();
    if (input_index >= ins.size())
        return false;
    const auto& sigs = ins[input_index].signatures;
    // 130 hex digits are 65 bytes: a 64-byte Schnorr signature and its hash type byte.
    return std::any_of(sigs.begin(), sigs.end(), [](const std::string& s) { return s.size() == 130; });
}

void Transaction::rewrite_raw() {
    // Runs last in sign() and update_signatures(), so that raw_ reflects the signatures they have
    // just stored.
    std::string hex = bh2u(serialize_bytes_locked(false));
    std::lock_guard lock(mutex_);
    raw_ = std::move(hex);
}

void Transaction::sign(const KeyPairMap& keypairs, bool use_cache) {
    // Signs each incomplete input with whatever keys match. Inputs without a matching key are left
    // as they are, so several signers can each add their part in turn.
    auto& ins = edit_inputs();
    // The common parts cannot change while signatures are added; hash them at most once.
    std::optional<CommonSighash> common;
    for (size_t i = 0; i < ins.size(); ++i) {
        TxInput& txin = ins[i];
        if (is_txin_complete(txin))
            continue;
        const auto [pubkeys, x_pubkeys] = get_sorted_pubkeys(txin);
        // One slot per public key: signature j belongs to pubkeys[j], and slots of keys not yet
        // used stay empty.
        if (txin.signatures.size() < pubkeys.size())
            txin.signatures.resize(pubkeys.size());
        // Completeness is tested again before each key, so a 2-of-3 input gets no third signature.
        for (size_t j = 0; j < pubkeys.size() && !is_txin_complete(txin); ++j) {
            auto found = keypairs.find(pubkeys[j]);
            const char* matched = "pubkey";
            // The keypair may be filed under the extended form of the key instead; that list can
            // be shorter than pubkeys, hence the bound.
            if (found == keypairs.end() && j < x_pubkeys.size()) {
                found = keypairs.find(x_pubkeys[j]);
                matched = "x_pubkey";
            }
            if (found == keypairs.end())
                continue;
            // The legacy multisig check of the network refuses Schnorr signatures.
            const bool schnorr = sign_schnorr_ && txin.type != TxInType::p2sh;
            print_error("adding signature for input#", i, "sig#", j, "; matched", matched,
                        "; schnorr:", schnorr);
            const KeyPair& kp = found->second;
            // Derived from the secret rather than taken from pubkeys[j], so the check below tests
            // the key that really signs, in the keypair's own compressed or uncompressed form.
            const bytes pubkey = encode_point(ecc().pubkey_create(kp.secret.data()), kp.compressed);
            if (!common)
                common = calc_common_sighash(use_cache);
            const bytes digest = digest_of_input(i, *common);
            bytes sig = schnorr ? schnorr::sign(kp.secret.data(), digest)
                                : encode_der_signature(ecc().ecdsa_sign(digest, kp.secret.data()));
            std::deque<std::string> reasons;
            // Each new signature is verified before it is stored; a failure leaves the slot as it
            // was and moves on to the next key.
            if (!verify_signature(pubkey, sig, digest, &reasons)) {
                print_error("signature verification failed for input#", i, "sig#", j,
                            "; reasons:", join(reasons, ", "));
                continue;
            }
            // Added only after the check, because verify_signature recognises Schnorr by a length
            // of exactly 64.
            sig.push_back(static_cast<uint8_t>(SIGHASH_ALL_FORKID));
            txin.signatures[j] = bh2u(sig);
            // Puts the real public key in the same slot as its signature, since the two lists must
            // stay aligned by index.
            if (!txin.pubkeys)
                txin.pubkeys.emplace(pubkeys);
            if (txin.pubkeys->size() < pubkeys.size())
                txin.pubkeys->resize(pubkeys.size());
            (*txin.pubkeys)[j] = bh2u(pubkey);
        }
    }
    print_error("is_complete", is_complete());
    rewrite_raw();
}

// Takes one signature per input, made elsewhere and without a hash type byte, and finds out which
// key each belongs to by verification. A signature that is empty, malformed or matches no key is
// skipped; only a wrong count throws.
void Transaction::update_signatures(const std::vector<std::string>& signatures) {
    if (is_complete())
        return;
    auto& ins = edit_inputs();
    if (signatures.size() != ins.size())
        throw Error(fmt::format("expected {} signatures; got {}", ins.size(), signatures.size()));
    std::optional<CommonSighash> common;
    for (size_t i = 0; i < ins.size(); ++i) {
        TxInput& txin = ins[i];
        if (!is_hex(signatures[i])) {
            print_error("signature for input#", i, "is not hex:", signatures[i]);
            continue;
        }
        bytes sig = bfh(signatures[i]);
        if (sig.empty())
            continue;
        std::deque<std::string> reasons;
        // Without the hash type byte a Schnorr signature has exactly 64 bytes; anything else must
        // parse as DER.
        const bool schnorr = sig.size() == 64;
        if (!schnorr) {
            // Verification accepts high S but the network does not: store the low-S twin.
            std::optional<bytes> low = normalize_der_signature(sig);
            if (!low) {
                print_error("signature for input#", i, "is not strict DER:", signatures[i]);
                continue;
            }
            sig = std::move(*low);
        }
        // 41 is the hash type byte in hex, the same value that sign() appends.
        const std::string full = bh2u(sig) + "41";
        // Compares the normalised form, so a high-S copy of a stored signature also counts as
        // already present.
        if (std::find(txin.signatures.begin(), txin.signatures.end(), full) !=
            txin.signatures.end())
            continue;
        const auto [pubkeys, x_pubkeys] = get_sorted_pubkeys(txin);
        if (!common)
            common = calc_common_sighash();
        const bytes digest = digest_of_input(i, *common);
        bool stored = false;
        if (schnorr && txin.type == TxInType::p2sh) {
            reasons.push_front("Schnorr signatures are not accepted in multisig inputs");
        } else {
            // Nothing says which key made the signature, so each is tried, and the slot of the key
            // that verifies receives it.
            for (size_t j = 0; j < pubkeys.size(); ++j) {
                if (!verify_signature(bfh(pubkeys[j]), sig, digest, &reasons))
                    continue;
                if (txin.signatures.size() < pubkeys.size())
                    txin.signatures.resize(pubkeys.size());
                txin.signatures[j] = full;
                stored = true;
            }
        }
        if (!stored)
            print_error("failed to verify signature for input#", i, "; reasons:",
                        join(reasons, ", "), "; pubkeys:", join(pubkeys, ", "),
                        "; sig:", bh2u(sig), "; digest:", bh2u(digest));
    }
    rewrite_raw();
}

// ---------------------------------------------------------------------------------------------
// Amounts and sizes

int64_t Transaction::input_value() const {
    // Fetched records take precedence when there are any; otherwise the transaction's own inputs
    // are used.
    const std::vector<TxInput> fetched = fetched_inputs();
    const std::vector<TxInput>& records = fetched.empty() ? inputs() : fetched;
    int64_t total = 0;
    for (const auto& txin : records) {
        // An unknown value throws instead of counting as zero, which would make the fee wrong.
        if (!txin.value)
            throw InputValueMissing();
        total = add_amounts(total, *txin.value);
    }
    return total;
}

int64_t Transaction::output_value() const {
    int64_t total = 0;
    for (const auto& o : outputs())
        total = add_amounts(total, o.value);
    return total;
}

int64_t Transaction::get_fee() const {
    // A coinbase input creates coins and spends none, so there is no fee to work out.
    const auto& ins = inputs();
    if (!ins.empty() && ins.front().type == TxInType::coinbase)
        return 0;
    return add_amounts(input_value(), -output_value());
}

size_t Transaction::estimated_size() const {
    // Two hex digits make a byte. The stored raw form is measured only when the transaction is
    // complete, since missing signatures would make it too short.
    const std::optional<std::string> r = raw();
    if (!r || !is_complete())
        return serialize(true).size() / 2;
    return r->size() / 2;
}

// The size in bytes of this input alone. The scheme matters because Schnorr and DER signatures
// differ in length.
size_t Transaction::estimated_input_size(const TxInput& txin, bool sign_schnorr) {
    const std::string script = input_script(txin, true, sign_schnorr);
    return serialize_input(txin, script, true).size() / 2;
}

// ---------------------------------------------------------------------------------------------
// Background input fetch

struct TxFetchJob {};

bool Transaction::fetch_input_data(std::shared_ptr<TxFetchWallet>, FetchDone, FetchProgress, bool,
                                   bool, std::chrono::milliseconds) {
    return false;
}

std::vector<TxInput> Transaction::fetched_inputs(bool) const { return {}; }

bool Transaction::fetch_cancel() { return false; }

std::optional<int> Transaction::fetched_block_height() const {
    // The fetch state has its own mutex, separate from the transaction's mutex_.
    std::lock_guard lock(ephemeral.fetch->mutex);
    return ephemeral.fetch->block_height;
}

TransactionPtr Transaction::tx_cache_get(const std::string&) { return nullptr; }

void Transaction::tx_cache_put(const Transaction&, std::optional<std::string>) {}

} // namespace zelvar
