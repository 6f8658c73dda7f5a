/*
 * Proves that transactions reported by a delegate are in blocks, by asking a server for merkle
 * branches and comparing the root each one yields with a locally held header. Each run() pass puts
 * due failures back in play, requests proofs for unverified transactions, then undoes
 * verifications if the chain has changed. Answers come back through verify_merkle(), which hands a
 * proven transaction to the delegate or queues it for a retry. Both paths share the requested,
 * proven and failed records under mutex_, which is released before the delegate or network is
 * called.
 */
#include "zelvar/network/verifier.h"

#include <climits>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "zelvar/base/perf_timers.h"
#include "zelvar/chain/blockchain.h"

namespace zelvar {

namespace {

// Indexes into failure_reasons, which fail() uses to pick the text for the delegate, so the values
// must stay in step with that table's order.
constexpr size_t MISSING_HEADER = 1;
constexpr size_t MERKLE_MISMATCH = 2;
constexpr size_t ERROR_RESPONSE = 3;
constexpr size_t MISC_FAILURE = 4;
constexpr size_t TX_NOT_FOUND = 5;

// Divides a height into its chunk index: 4031 / 2016 gives chunk 1, 4032 gives chunk 2.
constexpr int CHUNK_HEADERS = 2016;

// A non-negative JSON integer; absent for anything else (a negative value, a fraction, text).
std::optional<uint64_t> unsigned_integer(const json& value) {
    // The unsigned case goes first because is_number_integer() is also true for unsigned values,
    // and one above INT64_MAX read as int64_t would come out negative.
    if (value.is_number_unsigned())
        return value.get<uint64_t>();
    if (value.is_number_integer() && value.get<int64_t>() >= 0)
        return uint64_t(value.get<int64_t>());
    return std::nullopt;
}

} // namespace

// Construction takes two steps because the callback needs a weak pointer to the job, which exists
// only once a shared_ptr owns it.
std::shared_ptr<SPV> SPV::create(std::shared_ptr<VerifierNetwork> network,
                                 const std::shared_ptr<SPVDelegate>& delegate, Clock clock,
                                 RetryDelays retry) {
    // Checked before construction, since the constructor's initializer list already dereferences
    // the delegate.
    if (!delegate)
        throw std::logic_error("Verifier instance needs to be passed a wallet that is an object "
                               "implementing the SPVDelegate interface.");
    std::shared_ptr<SPV> job(new SPV(network, delegate, std::move(clock), retry));
    // The handle holds the job weakly: an answer arriving after the job is gone touches nothing.
    job->proof_handle_ = make_request_callback(
        [weak = std::weak_ptr<SPV>(job)](const ServerResponse& response) {
            if (auto self = weak.lock())
                self->verify_merkle(response);
        },
        "SPV.verify_merkle");
    return job;
}

SPV::SPV(const std::shared_ptr<VerifierNetwork>& network,
         const std::shared_ptr<SPVDelegate>& delegate, Clock clock, RetryDelays retry)
    : network_(network), delegate_(delegate), delegate_name_(delegate->diagnostic_name()),
      clock_(std::move(clock)), failed_(retry) {
    if (network) {
        blockchain_ = network->blockchain();
        blockchain_generation_ = blockchain_ ? blockchain_->generation() : 0;
        server_ = network->main_server();
        // Starting without a main server counts as having lost one, so the first pass that gets as
        // far as retry_failed() treats its server as new.
        server_lost_ = server_.empty();
    }
}

// Kept from creation: asking the delegate for its name while logging could mean taking its
// lock from inside ours.
std::string SPV::diagnostic_name() const { return "SPV/" + delegate_name_; }

// Only raises the flag: verify_merkle() ignores answers from then on, while the requests and the
// job itself are removed by the next run().
void SPV::release() { release_requested_ = true; }

// A failed proof waiting for its retry still counts as unfinished. Entries in pending_ that have
// not been asked for, such as those above the local height, are not counted here.
bool SPV::is_up_to_date() const {
    MutexLock lock(mutex_);
    return requested_merkle_.empty() && failed_.waiting_count() == 0;
}

// Forgets the transaction in all three records, as any one of them would make request_proofs()
// skip it. The rescan is needed because it left pending_ when it was requested, so only a full
// read of the delegate's map brings it back.
void SPV::remove_spv_proof_for_tx(const std::string& tx_hash) {
    MutexLock lock(mutex_);
    merkle_roots_.erase(tx_hash);
    requested_merkle_.erase(tx_hash);
    failed_.forget(tx_hash);
    rescan_ = true;
}

void SPV::perform_release(VerifierNetwork* network) {
    // Set before the network check so that later run() calls return at once even if the network is
    // already gone.
    cleaned_up_ = true;
    if (!network)
        return;
    network->cancel_requests(proof_handle_);
    network->remove_jobs({shared_from_this()});
}

// Each message passes its own last-time field, so one cannot silence the other. With calls at
// 10.0, 10.4 and 11.0 seconds, the first one printed, the second is dropped and the third prints.
void SPV::rate_limited(const char* text, double& last) {
    const double now = clock_now(clock_);
    if (now - last >= 1.0) {
        last = now;
        print_error(text);
    }
}

void SPV::run() {
    if (cleaned_up_)
        return;
    const auto network = network_.lock();
    const auto delegate = delegate_.lock();
    // With the delegate gone nobody can receive results, so the job releases itself.
    if (!delegate)
        release_requested_ = true;
    if (release_requested_) {
        perform_release(network.get());
        return;
    }
    if (!network)
        return;
    if (ticks_++ == 0)
        print_error("started");
    if (!network->has_main_interface()) {
        // Remembered so that a reconnection, even to the same server, makes retry_failed() retry
        // everything without waiting.
        server_lost_ = true;
        rate_limited("v.no interface", last_no_interface_log_);
        return;
    }
    // Runs before request_proofs() so that the rescan it asks for takes effect in this same pass.
    retry_failed(*network);
    const auto chain = network->main_interface_blockchain();
    if (!chain) {
        rate_limited("v.no blockchain", last_no_blockchain_log_);
        return;
    }
    request_proofs(*network, *delegate, *chain);
    undo_if_chain_changed(*network, *delegate);
}

void SPV::retry_failed(VerifierNetwork& network) {
    const std::string server = network.main_server();
    const bool new_server = server_lost_ || server != server_;
    server_lost_ = false;
    server_ = server;
    MutexLock lock(mutex_);
    // A new server may succeed where the old one failed, so every failure is taken regardless of
    // its delay; otherwise only those whose delay has run out.
    const std::vector<std::string> again =
        new_server ? failed_.take_all() : failed_.take_due(clock_now(clock_));
    if (again.empty())
        return;
    print_error(fmt::format("asking again for {} failed merkle proof(s){}", again.size(),
                            new_server ? " from a new server" : ""));
    // They left the pending map when first asked: the next pass reads the delegate's whole
    // map, which also drops what it no longer wants proven.
    rescan_ = true;
}

void SPV::request_proofs(VerifierNetwork& network, SPVDelegate& delegate, const Blockchain& chain) {
    const std::pair<const Blockchain*, uint64_t> followed{&chain, chain.generation()};
    std::optional<uint64_t> since;
    {
        MutexLock lock(mutex_);
        // Asking only for changes since the last generation works while the same chain at the same
        // generation is followed; otherwise since stays empty and the delegate is asked for
        // everything.
        if (!rescan_ && followed == pending_chain_)
            since = pending_generation_;
        qbusy_ = false;
        // Cleared before the delegate is asked, so a removal that comes in during that call sets
        // it again and is honoured on the next pass.
        rescan_ = false;
    }
    // The delegate answers a copy taken under its own lock, so iterating holds nothing.
    UnverifiedChanges changes = delegate.get_unverified_txs_since(since);
    pending_chain_ = followed;
    pending_generation_ = changes.generation;
    // A complete answer replaces pending_, dropping what the delegate no longer lists; a partial
    // one is merged over it, the newer height winning.
    if (changes.complete)
        pending_ = std::move(changes.txs);
    else
        for (auto& [tx_hash, height] : changes.txs)
            pending_.insert_or_assign(tx_hash, height);

    const int local_height = network.get_local_height();
    for (auto it = pending_.begin(); it != pending_.end();) {
        const auto& [tx_hash, height] = *it;
        if (height <= 0) { // unconfirmed: reported again once mined
            it = pending_.erase(it);
            continue;
        }
        // Stays in pending_ until the local chain reaches this height.
        if (height > local_height) {
            ++it;
            continue;
        }
        {
            MutexLock lock(mutex_);
            // Already asked, proven or waiting to retry. A waiting one is not lost by dropping it
            // here, as retry_failed() forces a rescan when its turn comes.
            if (requested_merkle_.count(tx_hash) || merkle_roots_.count(tx_hash) ||
                failed_.waiting(tx_hash)) {
                it = pending_.erase(it);
                continue;
            }
        }
        // The sparse main file lacks most headers below the checkpoint: fetch the chunk first
        // and prove the transaction on a later pass.
        if (!chain.read_header(height) && height <= chain.params().VERIFICATION_BLOCK_HEIGHT) {
            const int index = height / CHUNK_HEADERS;
            if (network.request_chunk_from_main_interface(index))
                print_error(
                    fmt::format("verifier requesting chunk {} for height {}", index, height));
            ++it;
            continue;
        }
        // A refused request ends the pass: this entry and those after it stay in pending_ for the
        // next one, and qbusy_ holds back saving meanwhile.
        if (!network.get_merkle_for_transaction(tx_hash, height, proof_handle_)) {
            MutexLock lock(mutex_);
            qbusy_ = true;
            break;
        }
        print_error("requested merkle", tx_hash);
        {
            MutexLock lock(mutex_);
            requested_merkle_.insert_or_assign(tx_hash, height);
        }
        // tx_hash and height refer into this map entry, so it can be erased only after their last
        // use.
        it = pending_.erase(it);
    }
}

void SPV::undo_if_chain_changed(VerifierNetwork& network, SPVDelegate& delegate) {
    const auto chain = network.blockchain();
    const uint64_t generation = chain ? chain->generation() : 0;
    // The generation is compared as well as the pointer, because the same chain object can change
    // its contents.
    if (chain == blockchain_ && generation == blockchain_generation_)
        return;
    blockchain_ = chain;
    blockchain_generation_ = generation;
    if (!chain)
        return;
    for (const std::string& tx_hash :
         delegate.undo_verifications(*chain, chain->get_base_height())) {
        print_error("redoing", tx_hash);
        // Takes mutex_ itself, so the loop must finish before the lock below is taken.
        remove_spv_proof_for_tx(tx_hash);
    }
    MutexLock lock(mutex_);
    qbusy_ = false;
}

void SPV::fail(SPVDelegate& delegate, const std::optional<std::string>& tx_hash, size_t reason,
               std::optional<int> asked_height) {
    if (!tx_hash)
        return;
    {
        MutexLock lock(mutex_);
        // Only the current question counts: a transaction asked again since (at a new height)
        // waits for that answer.
        auto asked = requested_merkle_.find(*tx_hash);
        // If a transaction asked at height 100 was asked again at 105, a failure for 100 leaves
        // the newer request in place. An answer without a height matches whichever request is
        // current.
        if (asked != requested_merkle_.end() && (!asked_height || asked->second == *asked_height)) {
            requested_merkle_.erase(asked);
            failed_.failed(*tx_hash, clock_now(clock_));
        }
    }
    delegate.verification_failed(*tx_hash, std::string(failure_reasons[reason]));
}

// Saves once per batch: while answers are outstanding or requests were refused, it returns and
// leaves unsaved_ set for a later call.
void SPV::save_if_settled(VerifierNetwork& network, SPVDelegate& delegate) {
    {
        MutexLock lock(mutex_);
        if (!unsaved_ || !requested_merkle_.empty() || qbusy_)
            return;
    }
    if (!delegate.is_up_to_date())
        return;
    {
        MutexLock lock(mutex_);
        // Cleared before saving, so a proof recorded while the save runs sets it again and gets
        // its own save.
        unsaved_ = false;
    }
    delegate.save_verified_tx(true);
    network.trigger_callback("wallet_updated", {delegate.event_object()});
}

void SPV::verify_merkle(const ServerResponse& response) {
    // Checked before anything else: once release is asked, a late answer must not change a
    // delegate that may already have saved for the last time.
    if (release_requested_ || cleaned_up_)
        return;
    const auto network = network_.lock();
    const auto delegate = delegate_.lock();
    if (!network || !delegate)
        return;

    std::optional<std::string> tx_hash;
    if (response.params.is_array() && !response.params.empty() && response.params[0].is_string())
        tx_hash = response.params[0].get<std::string>();
    std::optional<int> asked_height;
    if (response.params.is_array() && response.params.size() > 1 &&
        response.params[1].is_number_integer())
        asked_height = response.params[1].get<int>();
    // A failure may be the last outstanding answer, so earlier proofs of the batch may now be
    // ready to save.
    const auto failed = [&](size_t reason) {
        fail(*delegate, tx_hash, reason, asked_height);
        save_if_settled(*network, *delegate);
    };

    if (response.has_error()) {
        const std::string text = error_text(response.error);
        print_error("verify_merkle:", tx_hash.value_or("?"), text);
        failed(ascii_lower(text).find("not in block") != std::string::npos ? TX_NOT_FOUND
                                                                           : ERROR_RESPONSE);
        return;
    }
    const json& result = response.result;
    // Includes tx_hash, so everything past the check below can dereference it.
    const bool complete = tx_hash && result.is_object() && result.contains("block_height") &&
                          result.contains("merkle") && result.contains("pos");
    const auto height = complete ? unsigned_integer(result["block_height"]) : std::nullopt;
    const auto pos = complete ? unsigned_integer(result["pos"]) : std::nullopt;
    // The height must fit an int for read_header(); pos is checked later, once the branch length
    // is known.
    if (!height || !pos || *height > uint64_t(INT_MAX)) {
        print_error("verify_merkle: no block_height, merkle or pos in", result.dump());
        failed(ERROR_RESPONSE);
        return;
    }

    std::string root;
    size_t depth = 0;
    std::optional<perf::Scope> timed(std::in_place, perf::Phase::verification);
    // A merkle value that is not an array of strings throws here and ends as MISC_FAILURE.
    try {
        const auto branch = result["merkle"].get<std::vector<std::string>>();
        depth = branch.size();
        root = hash_merkle_root(branch, *tx_hash, *pos);
    } catch (const std::exception& e) {
        print_error("exception while verifying tx", *tx_hash, e.what());
        failed(MISC_FAILURE);
        return;
    }
    // Bits of the position above the branch take no part in the root, so a server could set
    // them freely; the position is stored, so only one the branch really proves is accepted.
    if (*pos > uint64_t(INT_MAX) || (depth < 64 && (*pos >> depth) != 0)) {
        print_error(
            fmt::format("verify_merkle: position {} out of range for a branch of {}", *pos, depth));
        failed(ERROR_RESPONSE);
        return;
    }

    const auto chain = network->blockchain();
    const auto header = chain ? chain->read_header(int(*height)) : std::nullopt;
    // Ends the timing before logging and delegate calls; on the early returns above, the
    // destructor ends it.
    timed.reset();
    if (!header) {
        print_error(fmt::format("merkle verification failed for {} (missing header {})", *tx_hash,
                                *height));
        failed(MISSING_HEADER);
        return;
    }
    if (header->merkle_root_hex() != root) {
        print_error(fmt::format("merkle verification failed for {} (merkle root mismatch {} != {})",
                                *tx_hash, header->merkle_root_hex(), root));
        failed(MERKLE_MISMATCH);
        return;
    }

    {
        MutexLock lock(mutex_);
        merkle_roots_[*tx_hash] = root;
        requested_merkle_.erase(*tx_hash);
        failed_.forget(*tx_hash);
        unsaved_ = true;
    }
    print_error("verified", *tx_hash);
    // Comes before save_if_settled() so that the save includes this transaction. Both int casts
    // fit, as larger values were refused above.
    delegate->add_verified_tx(*tx_hash, TxMinedInfo{int(*height), header->timestamp, int(*pos)},
                              *header);
    save_if_settled(*network, *delegate);
}

// Masks the position to the branch length: with two levels the mask is 3, so position 6 is walked
// as 2. Callers that keep the position must check its range themselves, as verify_merkle() does.
std::string SPV::hash_merkle_root(const std::vector<std::string>& merkle_branch,
                                  const std::string& tx_hash, uint64_t leaf_pos_in_tree) {
    std::vector<Hash32> branch;
    branch.reserve(merkle_branch.size());
    for (const std::string& element : merkle_branch)
        branch.push_back(hash_from_hex(element));
    // Only as many position bits as there are levels count; the shared walk refuses the rest.
    if (branch.size() < 64)
        leaf_pos_in_tree &= (uint64_t(1) << branch.size()) - 1;
    return hash_to_hex(root_from_proof(hash_from_hex(tx_hash), branch, leaf_pos_in_tree));
}

} // namespace zelvar
