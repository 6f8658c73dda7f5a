// Signature hash, signing, amounts, size estimates and the background input fetch of
// `Transaction`.

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <thread>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "zelvar/base/expiring_cache.h"
#include "zelvar/base/threads.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/chain/transaction_bytes.h"
#include "zelvar/crypto/ecc.h"
#include "zelvar/crypto/schnorr.h"
#include "zelvar/crypto/wipe.h"

namespace zelvar {

namespace {

using txbytes::append;
using txbytes::put_compact_size;
using txbytes::put_le;
using txbytes::put_outpoint;

// n / 2, rounded down.
constexpr Scalar32 HALF_ORDER = {0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                 0xff, 0xff, 0xff, 0xff, 0xff, 0x5d, 0x57, 0x6e, 0x73, 0x57, 0xa4,
                                 0x50, 0x1d, 0xdf, 0xe9, 0x2f, 0x46, 0x68, 0x1b, 0x20, 0xa0};

std::string join(const std::deque<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const auto& p : parts) {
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
    if (secret.size() != bytes_.size())
        throw ValueError("secret key must be 32 bytes");
    std::memcpy(bytes_.data(), secret.data(), bytes_.size());
}

SecretKey& SecretKey::operator=(const SecretKey& other) {
    bytes_ = other.bytes_;
    return *this;
}

SecretKey::~SecretKey() { secure_wipe(bytes_); }

bool SecretKey::operator==(const SecretKey& other) const {
    return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) == 0;
}

std::optional<bytes> normalize_der_signature(byte_span der) {
    std::optional<CompactSig> sig = parse_der_signature(der);
    if (!sig)
        return std::nullopt;
    uint8_t* s = sig->data() + 32;
    if (std::lexicographical_compare(HALF_ORDER.begin(), HALF_ORDER.end(), s, s + 32)) {
        // s := n - s, big-endian with borrow.
        int borrow = 0;
        for (int i = 31; i >= 0; --i) {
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
    const auto& ins = inputs();
    const auto& outs = outputs();
    {
        MutexLock lock(mutex_);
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
    MutexLock lock(mutex_);
    sighash_cache_ = SighashCache{common.hashPrevouts, common.hashSequence, common.hashOutputs,
                                  ins.size(), outs.size()};
    return common;
}

void Transaction::invalidate_common_sighash_cache() {
    MutexLock lock(mutex_);
    sighash_cache_.reset();
}

std::string Transaction::get_preimage_script(const TxInput& txin) {
    switch (txin.type) {
    case TxInType::p2pkh: {
        if (!txin.address || !std::holds_alternative<Address>(*txin.address))
            throw Error("p2pkh input without an address");
        return bh2u(std::get<Address>(*txin.address).to_script());
    }
    case TxInType::p2sh: {
        TxInput copy = txin;
        const auto [pubkeys, x_pubkeys] = get_sorted_pubkeys(copy);
        return multisig_script(pubkeys, txin.num_sig.value_or(1));
    }
    case TxInType::p2pk: {
        if (!txin.pubkeys || txin.pubkeys->empty())
            throw Error("p2pk input without a public key");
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

bytes Transaction::preimage_bytes(size_t i, const CommonSighash& common) const {
    const auto& ins = inputs();
    if (i >= ins.size())
        throw ValueError(fmt::format("input index {} out of range", i));
    const TxInput& txin = ins[i];
    const bytes script = bfh(get_preimage_script(txin));
    if (!txin.value)
        throw InputValueMissing();
    bytes out;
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
    put_le(out, SIGHASH_ALL_FORKID, 4);
    return out;
}

bytes Transaction::digest_of_input(size_t i, const CommonSighash& common) const {
    return double_sha256(preimage_bytes(i, common));
}

std::string Transaction::serialize_preimage(size_t i, uint32_t nHashType, bool use_cache) const {
    if ((nHashType & 0xff) != SIGHASH_ALL_FORKID)
        throw Error("other hashtypes not supported; submit a PR to fix this!");
    return bh2u(preimage_bytes(i, calc_common_sighash(use_cache)));
}

// ---------------------------------------------------------------------------------------------
// Signing

bool Transaction::verify_signature(byte_span pubkey, byte_span sig, byte_span digest,
                                   std::deque<std::string>* reasons) {
    if (pubkey.empty() || sig.empty() || digest.size() != 32)
        throw Error("bad arguments to verify_signature");
    auto fail = [&](std::string why) {
        if (reasons)
            reasons->push_front(std::move(why));
        return false;
    };
    try {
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
        throw;
    } catch (const ValueError& e) {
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
    return std::any_of(sigs.begin(), sigs.end(),
                       [](const std::string& s) { return s.size() == 130; });
}

void Transaction::rewrite_raw() {
    std::string hex = bh2u(serialize_bytes_locked(false));
    MutexLock lock(mutex_);
    raw_ = std::move(hex);
}

void Transaction::sign(const KeyPairMap& keypairs, bool use_cache) {
    auto& ins = edit_inputs();
    // The common parts cannot change while signatures are added; hash them at most once.
    std::optional<CommonSighash> common;
    for (size_t i = 0; i < ins.size(); ++i) {
        TxInput& txin = ins[i];
        if (is_txin_complete(txin))
            continue;
        const auto [pubkeys, x_pubkeys] = get_sorted_pubkeys(txin);
        if (txin.signatures.size() < pubkeys.size())
            txin.signatures.resize(pubkeys.size());
        for (size_t j = 0; j < pubkeys.size() && !is_txin_complete(txin); ++j) {
            auto found = keypairs.find(pubkeys[j]);
            const char* matched = "pubkey";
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
            // A key found under its own hex needs no derivation: the verification below proves
            // that the secret belongs to it. A signer name gives no key to trust, so derive it.
            const bytes pubkey =
                matched[0] == 'p'
                    ? bfh(pubkeys[j])
                    : encode_point(ecc().pubkey_create(kp.secret.data()), kp.compressed);
            if (!common)
                common = calc_common_sighash(use_cache);
            const bytes digest = digest_of_input(i, *common);
            // A compressed key in hand spares the Schnorr signer deriving it again; the
            // verification below still catches one that is not the secret's.
            const bool compressed_key = pubkey.size() == 33;
            bytes sig = schnorr ? schnorr::sign(kp.secret.data(), digest,
                                                compressed_key ? byte_span(pubkey) : byte_span())
                                : encode_der_signature(ecc().ecdsa_sign(digest, kp.secret.data()));
            std::deque<std::string> reasons;
            if (!verify_signature(pubkey, sig, digest, &reasons)) {
                print_error("signature verification failed for input#", i, "sig#", j,
                            "; reasons:", join(reasons, ", "));
                continue;
            }
            sig.push_back(static_cast<uint8_t>(SIGHASH_ALL_FORKID));
            txin.signatures[j] = bh2u(sig);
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

void Transaction::update_signatures(const std::vector<std::string>& signatures) {
    if (is_complete())
        return;
    if (signatures.size() != inputs().size())
        throw Error(
            fmt::format("expected {} signatures; got {}", inputs().size(), signatures.size()));
    // Every entry is decoded before any input changes, so that a malformed one fails the call
    // with the decoder's ValueError and leaves the transaction as it was.
    std::vector<bytes> decoded;
    decoded.reserve(signatures.size());
    for (const auto& text : signatures)
        decoded.push_back(bfh(text));
    auto& ins = edit_inputs();
    std::optional<CommonSighash> common;
    for (size_t i = 0; i < ins.size(); ++i) {
        TxInput& txin = ins[i];
        bytes sig = std::move(decoded[i]);
        if (sig.empty())
            continue;
        std::deque<std::string> reasons;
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
        const std::string full = bh2u(sig) + "41";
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
            print_error("failed to verify signature for input#", i,
                        "; reasons:", join(reasons, ", "), "; pubkeys:", join(pubkeys, ", "),
                        "; sig:", bh2u(sig), "; digest:", bh2u(digest));
    }
    rewrite_raw();
}

// ---------------------------------------------------------------------------------------------
// Amounts and sizes

int64_t Transaction::input_value() const {
    const std::vector<TxInput> fetched = fetched_inputs();
    const std::vector<TxInput>& records = fetched.empty() ? inputs() : fetched;
    int64_t total = 0;
    for (const auto& txin : records) {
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
    const auto& ins = inputs();
    if (!ins.empty() && ins.front().type == TxInType::coinbase)
        return 0;
    return add_amounts(input_value(), -output_value());
}

size_t Transaction::estimated_size() const {
    const std::optional<std::string> r = raw();
    if (!r || !is_complete()) {
        // Counted in bytes: the hex text of a large spend is only ever halved again.
        ensure_parsed();
        return serialize_bytes_locked(true).size();
    }
    return r->size() / 2;
}

size_t Transaction::estimated_input_size(const TxInput& txin, bool sign_schnorr) {
    const std::string script = input_script(txin, true, sign_schnorr);
    return serialize_input(txin, script, true).size() / 2;
}

// ---------------------------------------------------------------------------------------------
// Background input fetch

namespace {

using FetchCache = ExpiringCache<std::string, std::string>;

// Leaked on purpose: fetch threads may still use it while the process exits.
FetchCache& fetch_cache() {
    static FetchCache* cache = new FetchCache(1000, "TransactionFetchCache");
    return *cache;
}

void fetch_log(const std::string& text) { print_error("[transaction]", text); }

// The output of a previous transaction as the spending record's address and value.
void fill_from_output(TxInput& rec, const Transaction& prev, uint32_t n) {
    const auto& outs = prev.outputs();
    if (n >= outs.size()) {
        fetch_log(fmt::format("fetch_input_data: output {} beyond the outputs of {}", n,
                              rec.prevout_hash.value_or("")));
        return;
    }
    if (const Address* a = std::get_if<Address>(&outs[n].destination))
        rec.address = *a;
    else
        rec.address = UnknownAddress();
    rec.value = outs[n].value;
}

} // namespace

// One run of the fetch. The thread holds it and the shared state, never the transaction.
struct TxFetchJob {
    struct Response {
        std::optional<std::string> txid; // absent for the block-height answer
        nlohmann::json response;
        bool bad = false;
    };

    Mutex mutex;
    std::condition_variable cv;
    bool stopped GUARDED_BY(mutex) = false;
    std::deque<Response> responses GUARDED_BY(mutex);

    void stop() {
        {
            MutexLock lock(mutex);
            stopped = true;
        }
        cv.notify_all();
    }
    void push(Response r) {
        {
            MutexLock lock(mutex);
            responses.push_back(std::move(r));
        }
        cv.notify_all();
    }
};

namespace {

// One run of fetch_input_data, on a detached thread of its own. It completes a snapshot of the
// transaction's records in order: a coinbase record, or one that already names its address and
// value, is kept; for the others the previous transaction comes from the shared cache or the
// wallet's raw copy (one that does not parse is asked of the network instead), and what neither
// has is left to the network phase. The records are published as they grow, so that readers see
// the progress. A run is current while the state's `_fetch` is its job and the job is not
// stopped; a newer run or fetch_cancel ends that, and from then on the run publishes nothing
// and never calls `done`. A run that ends current publishes every record, clears `_fetch` and
// calls `done`, even when some answers never came.
struct FetchRun {
    std::shared_ptr<TxFetchState> state;
    std::shared_ptr<TxFetchJob> job;
    std::vector<TxInput> inputs; // snapshot of the transaction's records
    std::vector<TxInput> fetched;
    std::optional<std::string> own_txid;
    std::shared_ptr<TxFetchWallet> wallet;
    Transaction::FetchDone done;
    Transaction::FetchProgress progress;
    bool use_network = true;
    std::chrono::milliseconds timeout{10000};
    std::chrono::steady_clock::time_point t0;
    int last_progress = -1;

    bool is_current() const {
        {
            MutexLock lock(job->mutex);
            if (job->stopped)
                return false;
        }
        MutexLock lock(state->mutex);
        return state->_fetch == job;
    }

    // Publishes the records found so far, while this run is the current one.
    void publish() {
        MutexLock lock(state->mutex);
        if (state->_fetch == job)
            state->fetched_inputs = fetched;
    }

    void report(int percent, bool first = false) {
        if (progress && (first || percent > last_progress + 5)) {
            last_progress = percent;
            progress(percent);
        }
    }

    void abandon() {
        MutexLock lock(state->mutex);
        if (state->_fetch == job)
            state->_fetch.reset();
    }

    static std::shared_ptr<Transaction> reparse(const std::optional<std::string>& raw,
                                                const std::string& txid) {
        if (!raw) {
            fetch_log(fmt::format("fetch_input_data: {} has no raw", txid));
            return nullptr;
        }
        try {
            auto tx = std::make_shared<Transaction>(*raw);
            tx->outputs();
            return tx;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            fetch_log(fmt::format("fetch_input_data: cannot parse {}: {}", txid, e.what()));
            return nullptr;
        }
    }

    void run() {
        try {
            body();
        } catch (const std::bad_alloc&) {
            abandon();
            throw;
        } catch (const std::exception& e) {
            // An early end must not leave the fetch looking as if it still ran.
            fetch_log(fmt::format("fetch_input_data: {}", e.what()));
            abandon();
        }
    }

    void body() {
        // txid to download → (input index, output number) waiting for it
        std::map<std::string, std::vector<std::pair<size_t, uint32_t>>> wanted;
        for (size_t i = fetched.size(); i < inputs.size(); ++i) {
            if (!is_current())
                return abandon();
            TxInput rec = inputs[i];
            if (!rec.prevout_hash || !rec.prevout_n)
                throw Error(fmt::format("input {} without prevout_hash or prevout_n", i));
            const bool has_address = rec.address && std::holds_alternative<Address>(*rec.address);
            if (rec.type != TxInType::coinbase && (!has_address || !rec.value)) {
                const std::string& prev_txid = *rec.prevout_hash;
                std::shared_ptr<const Transaction> prev;
                if (TransactionPtr cached = Transaction::tx_cache_get(prev_txid))
                    prev = reparse(cached->raw(), prev_txid);
                if (!prev && wallet)
                    if (std::optional<std::string> raw = wallet->get_raw_tx(prev_txid))
                        prev = reparse(raw, prev_txid);
                if (prev)
                    fill_from_output(rec, *prev, *rec.prevout_n);
                else
                    wanted[prev_txid].emplace_back(i, *rec.prevout_n);
            }
            fetched.push_back(std::move(rec));
            publish();
        }

        std::shared_ptr<TxFetchNetwork> network =
            use_network && wallet && is_current() ? wallet->network() : nullptr;
        if (network)
            network_phase(*network, wanted);

        if (fetched.size() != inputs.size() || !is_current())
            return abandon();
        {
            MutexLock lock(state->mutex);
            if (state->_fetch != job)
                return;
            state->fetched_inputs = fetched;
            state->_fetch.reset();
        }
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        fetch_log(fmt::format("fetch_input_data: elapsed {:.4f} sec", elapsed));
        if (done)
            done();
    }

    // Asks random servers for the previous transactions still wanted and, while the block height
    // is unknown, the main server for this transaction's confirmations. An answer arrives on
    // the network thread, which checks that it hashes to the asked txid, keeps a good one in the
    // shared cache and queues it on the job; this thread then fills the waiting records or the
    // block height. The callbacks hold the job weakly, so a late answer reaches nothing, and the
    // requests still queued are withdrawn on every way out. Each answer is waited for at most
    // `timeout`: a wait that runs out, a stopped job or a run no longer current ends the phase,
    // the records still missing keeping their gaps.
    void network_phase(TxFetchNetwork& network,
                       std::map<std::string, std::vector<std::pair<size_t, uint32_t>>>& wanted) {
        std::vector<TxFetchNetwork::CallbackPtr> callbacks;
        // Whatever happens below, no answer may reach this run afterwards.
        struct CancelAll {
            TxFetchNetwork& network;
            std::vector<TxFetchNetwork::CallbackPtr>& callbacks;
            ~CancelAll() {
                for (const auto& cb : callbacks) {
                    try {
                        network.cancel_requests(cb);
                    } catch (const std::exception& e) {
                        fetch_log(fmt::format("fetch_input_data: cancel_requests: {}", e.what()));
                    }
                }
            }
        } cancel_all{network, callbacks};

        report(0, true);
        std::weak_ptr<TxFetchJob> weak_job = job;
        for (const auto& [txid, waiting] : wanted) {
            auto cb = std::make_shared<TxFetchNetwork::Callback>(
                [weak_job, txid = txid](const nlohmann::json& response) {
                    auto job = weak_job.lock();
                    if (!job)
                        return;
                    TxFetchJob::Response r{txid, response, false};
                    const auto it = response.find("result");
                    try {
                        if (it == response.end() || !it->is_string() ||
                            Transaction::_txid(it->get<std::string>()) != txid)
                            r.bad = true;
                        else
                            Transaction::tx_cache_put(Transaction(it->get<std::string>()), txid);
                    } catch (const std::bad_alloc&) {
                        throw;
                    } catch (const std::exception&) {
                        r.bad = true;
                    }
                    job->push(std::move(r));
                });
            callbacks.push_back(cb);
        }
        bool want_height = false;
        {
            MutexLock lock(state->mutex);
            want_height = !state->block_height && own_txid;
        }
        if (want_height) {
            callbacks.push_back(std::make_shared<TxFetchNetwork::Callback>(
                [weak_job](const nlohmann::json& response) {
                    if (auto job = weak_job.lock())
                        job->push(TxFetchJob::Response{std::nullopt, response, false});
                }));
        }
        const size_t q = callbacks.size();
        {
            size_t k = 0;
            for (const auto& [txid, waiting] : wanted)
                network.queue_request("blockchain.transaction.get", nlohmann::json::array({txid}),
                                      true, callbacks[k++]);
            if (want_height)
                network.queue_request("blockchain.transaction.get",
                                      nlohmann::json::array({*own_txid, true}), false,
                                      callbacks.back());
        }

        for (size_t k = 0; k < q; ++k) {
            TxFetchJob::Response r;
            {
                UniqueLock lock(job->mutex);
                const bool ready =
                    job->cv.wait_for(lock.native(), timeout, [&]() REQUIRES(job->mutex) {
                        return job->stopped || !job->responses.empty();
                    });
                if (job->stopped)
                    return;
                if (!ready) {
                    fetch_log(fmt::format("fetch_input_data: timed out after {:.1f}s fetching "
                                          "from network, giving up.",
                                          std::chrono::duration<double>(timeout).count()));
                    return;
                }
                r = std::move(job->responses.front());
                job->responses.pop_front();
            }
            if (!is_current())
                return;
            try {
                handle(network, r, wanted);
            } catch (const std::bad_alloc&) {
                throw;
            } catch (const std::exception& e) {
                fetch_log(fmt::format("fetch_input_data: error handling a response: {}", e.what()));
            }
            report(static_cast<int>((k + 1) * 100 / q));
        }
    }

    void handle(TxFetchNetwork& network, const TxFetchJob::Response& r,
                std::map<std::string, std::vector<std::pair<size_t, uint32_t>>>& wanted) {
        if (r.response.contains("error")) {
            fetch_log(
                fmt::format("fetch_input_data: server error: {}", r.response["error"].dump()));
            return;
        }
        if (!r.txid) {
            const nlohmann::json& result = r.response.at("result");
            const int confirmations = result.value("confirmations", 0);
            int height = network.get_server_height();
            if (height == 0 && wallet)
                height = wallet->get_local_height();
            if (confirmations != 0 && height != 0) {
                MutexLock lock(state->mutex);
                if (state->_fetch == job)
                    state->block_height = height - confirmations + 1;
            }
            return;
        }
        if (r.bad) {
            fetch_log(fmt::format("fetch_input_data: bad transaction for {}", *r.txid));
            return;
        }
        const auto prev = reparse(r.response.at("result").get<std::string>(), *r.txid);
        if (!prev)
            return;
        for (const auto& [i, n] : wanted[*r.txid])
            fill_from_output(fetched[i], *prev, n);
        publish();
    }
};

} // namespace

bool Transaction::fetch_input_data(std::shared_ptr<TxFetchWallet> wallet, FetchDone done,
                                   FetchProgress progress, bool force, bool use_network,
                                   std::chrono::milliseconds timeout) {
    const auto& ins = inputs();
    if (ins.empty())
        return false;
    std::vector<TxInput> fetched;
    if (!force) {
        fetched = fetched_inputs(true);
        if (fetched.size() == ins.size())
            return false;
    }
    auto run = std::make_shared<FetchRun>();
    run->state = ephemeral.fetch;
    run->job = std::make_shared<TxFetchJob>();
    run->inputs = ins;
    run->fetched = fetched;
    try {
        run->own_txid = txid();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        // Records that cannot be written have no id; the fetch reports them itself.
    }
    run->wallet = std::move(wallet);
    run->done = std::move(done);
    run->progress = std::move(progress);
    run->use_network = use_network;
    run->timeout = timeout;
    run->t0 = std::chrono::steady_clock::now();
    std::shared_ptr<TxFetchJob> previous;
    {
        MutexLock lock(run->state->mutex);
        run->state->fetched_inputs = std::move(fetched);
        previous = std::exchange(run->state->_fetch, run->job);
    }
    if (previous)
        previous->stop();
    // Detached: the fetch never keeps its caller waiting. It is registered so that the end of
    // the process stops it before the statics it logs through are gone.
    start_stoppable_thread(
        "fetch_input_data", [run] { run->run(); }, [job = run->job] { job->stop(); })
        .detach();
    return true;
}

std::vector<TxInput> Transaction::fetched_inputs(bool require_complete) const {
    const auto& ins = inputs();
    if (ins.empty())
        return {};
    const TxFetchState& state = *ephemeral.fetch;
    MutexLock lock(state.mutex);
    const size_t have = state.fetched_inputs.size();
    const bool running = state._fetch != nullptr;
    if (have < ins.size() && running && !require_complete) {
        std::vector<TxInput> out = state.fetched_inputs;
        out.insert(out.end(), ins.begin() + static_cast<std::ptrdiff_t>(have), ins.end());
        return out;
    }
    if (have == ins.size() && (!require_complete || !running))
        return state.fetched_inputs;
    return {};
}

// A fetch must not outlive its transaction and call back into whoever owned it.
Transaction::~Transaction() { fetch_cancel(); }

bool Transaction::fetch_cancel() {
    std::shared_ptr<TxFetchJob> job;
    {
        MutexLock lock(ephemeral.fetch->mutex);
        job = std::exchange(ephemeral.fetch->_fetch, nullptr);
    }
    if (!job)
        return false;
    job->stop();
    return true;
}

std::optional<int> Transaction::fetched_block_height() const {
    MutexLock lock(ephemeral.fetch->mutex);
    return ephemeral.fetch->block_height;
}

TransactionPtr Transaction::tx_cache_get(const std::string& txid) {
    std::optional<std::string> raw = fetch_cache().get(txid);
    if (!raw)
        return nullptr;
    return std::make_shared<Transaction>(*raw);
}

void Transaction::tx_cache_put(const Transaction& tx, std::optional<std::string> txid) {
    const std::optional<std::string> raw = tx.raw();
    if (!raw)
        throw Error("Please pass a tx which has a valid .raw attribute!");
    fetch_cache().put(txid ? *txid : _txid(*raw), *raw);
}

} // namespace zelvar
