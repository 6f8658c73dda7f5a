// The wallet's verification state and its attachment to a network: which transactions wait for
// a Merkle proof and which are proven where, undoing proofs after a reorganisation, the
// synchronisation flag with its save points, and starting and stopping the cleaner, the two
// jobs and the Cash Accounts companion.
//
// The jobs run on the network thread and call in here; every change happens under the wallet
// lock and every event it causes fires after the lock is released. No wallet lock is held
// across a call that may block on the network: the job controls take only their own small
// locks, which come after the wallet's.

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "zelvar/base/i18n.h"
#include "zelvar/base/version.h"
#include "zelvar/wallet/wallet.h"

namespace zelvar {

namespace {
using Guard = WalletGuard;
} // namespace

// ---------------------------------------------------------------------------------------------
// Attachment

std::shared_ptr<WalletNetwork> Abstract_Wallet::network() const {
    Guard g(lock_);
    return network_;
}

void Abstract_Wallet::set_network(std::shared_ptr<WalletNetwork> network) {
    Guard g(lock_);
    network_ = std::move(network);
}

void Abstract_Wallet::set_synchronizer(std::shared_ptr<WalletSynchronizer> synchronizer) {
    Guard g(lock_);
    synchronizer_ = std::move(synchronizer);
}

std::string Abstract_Wallet::mavrin_version() { return PACKAGE_VERSION; }

std::any Abstract_Wallet::event_object() { return std::any(shared_from_this()); }

bool Abstract_Wallet::is_up_to_date() const { return up_to_date_.load(); }

void Abstract_Wallet::set_up_to_date(bool flag) {
    Guard g(lock_);
    up_to_date_.store(flag);
    if (!flag)
        return;
    // Everything the synchronizer brought in reaches the file here, addresses derived since
    // the last save included, so that a process killed afterwards loses none of it.
    save_addresses();
    // The history maps are copied now and turned into text, stored and written once the wallet
    // lock is released, so that readers of the wallet never wait for that or for the disk.
    lock_.defer(save_transactions_after_release());
    // A verifier still busy saves its proofs itself once it is done.
    if (verifier_ && verifier_->is_up_to_date())
        lock_.defer(save_verified_tx_after_release());
    lock_.defer([storage = storage_] { storage->write(); });
}

// ---------------------------------------------------------------------------------------------
// Verification state

void Abstract_Wallet::add_unverified_tx(const std::string& tx_hash, int tx_height) {
    Guard g(lock_);
    if (tx_height == 0 && verified_tx_.count(tx_hash)) {
        verified_tx_.erase(tx_hash);
        drop_caches_listing(tx_hash);
        // Back in the mempool: the verifier must not keep the root it proved against.
        if (verifier_)
            verifier_->remove_spv_proof_for_tx(tx_hash);
    }
    if (!verified_tx_.count(tx_hash)) {
        if (auto [it, added] = unverified_tx_.try_emplace(tx_hash, tx_height);
            added || it->second != tx_height) {
            it->second = tx_height;
            unverified_changed(tx_hash);
            // A request at the old height may be in flight or have failed (after a
            // reorganisation the old block no longer holds it): it is asked again at this one.
            if (!added && verifier_)
                verifier_->remove_spv_proof_for_tx(tx_hash);
        }
        cashacct->add_unverified_tx_hook(tx_hash, tx_height);
    }
}

std::map<std::string, int> Abstract_Wallet::get_unverified_txs() const {
    Guard g(lock_);
    return unverified_tx_;
}

void Abstract_Wallet::unverified_changed(const std::string& tx_hash) {
    if (unverified_log_.size() >= 2 * unverified_tx_.size() + 1024)
        unverified_reset();
    unverified_log_.emplace_back(++unverified_generation_, tx_hash);
}

void Abstract_Wallet::unverified_reset() {
    unverified_log_floor_ = ++unverified_generation_;
    unverified_log_.clear();
}

UnverifiedChanges Abstract_Wallet::get_unverified_txs_since(std::optional<uint64_t> since) const {
    Guard g(lock_);
    if (!since || *since < unverified_log_floor_)
        return {unverified_tx_, true, unverified_generation_};
    UnverifiedChanges changes{{}, false, unverified_generation_};
    auto it = std::upper_bound(unverified_log_.begin(), unverified_log_.end(), *since,
                               [](uint64_t g, const auto& entry) { return g < entry.first; });
    for (; it != unverified_log_.end(); ++it)
        if (auto u = unverified_tx_.find(it->second); u != unverified_tx_.end())
            changes.txs.insert(*u);
    return changes;
}

void Abstract_Wallet::add_verified_tx(const std::string& tx_hash, const TxMinedInfo& info,
                                      const BlockHeader& header) {
    Guard g(lock_);
    unverified_tx_.erase(tx_hash);
    verified_tx_[tx_hash] = info;
    // Its coins and spends are confirmed from now on.
    drop_caches_listing(tx_hash);
    cashacct->add_verified_tx_hook(tx_hash, info, header);
    const TxHeight h = get_tx_height(tx_hash);
    fire_network_event("verified2", {std::any(tx_hash), std::any(h.height), std::any(h.conf),
                                     std::any(h.timestamp)});
    payment_received_step(tx_hash);
}

void Abstract_Wallet::save_verified_tx(bool write) {
    Guard g(lock_);
    std::function<void()> put = save_verified_tx_after_release();
    if (!write) {
        put(); // the caller may write the file itself while it holds the lock
        return;
    }
    lock_.defer([put = std::move(put), storage = storage_] {
        put();
        storage->write();
    });
}

std::function<void()> Abstract_Wallet::save_verified_tx_after_release() {
    Guard g(lock_);
    cashacct->save();
    auto verified = std::make_shared<const std::map<std::string, TxMinedInfo>>(verified_tx_);
    return [storage = storage_, sequence = storage_->reserve_put_sequence(), verified] {
        json out = json::object();
        for (const auto& [tx_hash, info] : *verified)
            out[tx_hash] = json::array({info.height, info.timestamp, info.txpos});
        storage->put("verified_tx3", std::move(out), sequence);
    };
}

std::optional<int> Abstract_Wallet::history_height(const std::string& tx_hash) const {
    ZELVAR_ASSERT_HELD(lock_);
    auto rev = tx_addr_hist_.find(tx_hash);
    if (rev == tx_addr_hist_.end())
        return std::nullopt;
    for (const Address& address : rev->second) {
        auto hist = history_.find(address);
        if (hist == history_.end())
            continue;
        for (const auto& [hash, height] : hist->second)
            if (hash == tx_hash)
                return height;
    }
    return std::nullopt;
}

std::set<std::string> Abstract_Wallet::undo_verifications(const Blockchain& /*chain*/, int height) {
    Guard g(lock_);
    std::set<std::string> undone;
    for (auto it = verified_tx_.begin(); it != verified_tx_.end();) {
        if (it->second.height < height) {
            ++it;
            continue;
        }
        undone.insert(it->first);
        unverified_tx_[it->first] = history_height(it->first).value_or(it->second.height);
        unverified_changed(it->first);
        it = verified_tx_.erase(it);
    }
    cashacct->undo_verifications_hook(undone);
    if (!undone.empty()) {
        drop_all_caches();
        for (const std::string& tx_hash : undone)
            payment_received_step(tx_hash);
    }
    return undone;
}

void Abstract_Wallet::verification_failed(const std::string& tx_hash, const std::string& reason) {
    Guard g(lock_);
    cashacct->verification_failed_hook(tx_hash, reason);
}

int Abstract_Wallet::get_unverified_tx_pending_count() const {
    Guard g(lock_);
    return static_cast<int>(std::count_if(unverified_tx_.begin(), unverified_tx_.end(),
                                          [](const auto& entry) { return entry.second > 0; }));
}

int Abstract_Wallet::get_local_height() const {
    if (auto net = network())
        return net->get_local_height();
    const json h = storage_->get("stored_height", 0);
    return h.is_number_integer() ? h.get<int>() : 0;
}

TxHeight Abstract_Wallet::tx_height_of(const TxMinedInfo* verified, const int* unverified,
                                       int local_height) {
    if (verified)
        return {verified->height, std::max(local_height - verified->height + 1, 0),
                verified->timestamp};
    if (unverified)
        return {*unverified, 0, 0};
    return {0, 0, 0};
}

std::pair<int64_t, int64_t> Abstract_Wallet::txpos_of(const TxMinedInfo* verified,
                                                      const int* unverified) {
    if (verified)
        return {verified->height, verified->txpos};
    if (unverified) {
        if (*unverified > 0)
            return {*unverified, 0};
        return {1000000000LL - *unverified, 0};
    }
    return {1000000001LL, 0};
}

TxHeight Abstract_Wallet::get_tx_height(const std::string& tx_hash) const {
    Guard g(lock_);
    const auto v = verified_tx_.find(tx_hash);
    const TxMinedInfo* verified = v != verified_tx_.end() ? &v->second : nullptr;
    if (verified)
        return tx_height_of(verified, nullptr, get_local_height());
    const auto u = unverified_tx_.find(tx_hash);
    return tx_height_of(nullptr, u != unverified_tx_.end() ? &u->second : nullptr, 0);
}

std::pair<int64_t, int64_t> Abstract_Wallet::get_txpos(const std::string& tx_hash) const {
    Guard g(lock_);
    if (auto v = verified_tx_.find(tx_hash); v != verified_tx_.end())
        return txpos_of(&v->second, nullptr);
    const auto u = unverified_tx_.find(tx_hash);
    return txpos_of(nullptr, u != unverified_tx_.end() ? &u->second : nullptr);
}

std::optional<TxMinedInfo> Abstract_Wallet::get_verified_tx(const std::string& tx_hash) const {
    Guard g(lock_);
    if (auto it = verified_tx_.find(tx_hash); it != verified_tx_.end())
        return it->second;
    return std::nullopt;
}

std::optional<std::string> Abstract_Wallet::get_block_hash(int height) const {
    auto net = network();
    if (!net || height < 0 || height > net->get_local_height())
        return std::nullopt;
    auto hash = net->get_block_hash(height);
    if (!hash || std::all_of(hash->begin(), hash->end(), [](char c) { return c == '0'; }))
        return std::nullopt;
    return hash;
}

std::optional<std::string> Abstract_Wallet::get_tx_block_hash(const std::string& tx_hash) const {
    // A transaction in the mempool is in no block; height 0 would name the genesis block.
    const int height = get_tx_height(tx_hash).height;
    if (height <= 0)
        return std::nullopt;
    return get_block_hash(height);
}

// ---------------------------------------------------------------------------------------------
// Starting and stopping

void Abstract_Wallet::prepare_for_verifier() {
    Guard g(lock_);
    for (const auto& [address, hist] : history_)
        for (const auto& [tx_hash, height] : hist)
            add_unverified_tx(tx_hash, height);
    // What no history lists any more would never be proven, nor shown.
    for (auto it = transactions_.begin(); it != transactions_.end();) {
        if (verified_tx_.count(it->first) || unverified_tx_.count(it->first)) {
            ++it;
            continue;
        }
        print_error("removing transaction", it->first);
        it = transactions_.erase(it);
    }
}

void Abstract_Wallet::start_threads(std::shared_ptr<WalletNetwork> network) {
    set_network(network);
    if (!network) {
        Guard g(lock_);
        verifier_.reset();
        synchronizer_.reset();
        return;
    }
    CleanerOptions cleaner;
    // Weakly: the cleaner thread may outlive the wallet for up to its last wait.
    cleaner.is_up_to_date = [weak = weak_from_this()] {
        auto wallet = weak.lock();
        return wallet && wallet->is_up_to_date();
    };
    start_pruned_txo_cleaner_thread(std::move(cleaner));
    prepare_for_verifier();

    // The jobs subscribe while they are built, so the lock is not held meanwhile.
    {
        Guard g(lock_);
        jobs_starting_ = true;
    }
    WalletJobs jobs;
    try {
        jobs = network->start_wallet_jobs(shared_from_this());
    } catch (...) {
        Guard g(lock_);
        jobs_starting_ = false;
        addresses_awaiting_synchronizer_.clear();
        throw;
    }
    {
        Guard g(lock_);
        jobs_starting_ = false;
        verifier_ = jobs.verifier;
        synchronizer_ = jobs.synchronizer;
        if (synchronizer_)
            for (const auto& [address, for_change] : addresses_awaiting_synchronizer_)
                synchronizer_->add(address, for_change);
        addresses_awaiting_synchronizer_.clear();
    }
    cashacct->start(network);
}

void Abstract_Wallet::stop_threads() {
    std::shared_ptr<WalletNetwork> net;
    std::shared_ptr<WalletSynchronizer> synchronizer;
    std::shared_ptr<WalletVerifier> verifier;
    {
        Guard g(lock_);
        net = network_;
        synchronizer = synchronizer_;
        verifier = verifier_;
    }
    if (net) {
        cashacct->stop();
        if (synchronizer) {
            synchronizer->save();
            synchronizer->release();
        }
        if (verifier)
            verifier->release();
        {
            Guard g(lock_);
            verifier_.reset();
        }
        set_synchronizer(nullptr);
        // Without the lock: the cleaner may take up to 3 s to end and needs it meanwhile.
        stop_pruned_txo_cleaner_thread();
        // Read while still attached: detached, the local height is this stored value.
        storage_->put("stored_height", get_local_height());
        set_network(nullptr);
    }
    save_network_state();
}

void Abstract_Wallet::save_network_state() {
    Guard g(lock_);
    save_addresses();
    save_transactions(); // the change reservations ride along
    save_verified_tx();
    storage_->put("frozen_coins",
                  json(std::vector<std::string>(frozen_coins_.begin(), frozen_coins_.end())));
    storage_->write();
}

void Abstract_Wallet::rebuild_history() {
    auto net = network();
    if (!net || !net->is_connected())
        throw Error("Refusing to rebuild wallet without a valid server connection!");
    std::shared_ptr<WalletSynchronizer> synchronizer;
    {
        Guard g(lock_);
        if (synchronizer_ && verifier_)
            synchronizer = synchronizer_;
    }
    if (!synchronizer)
        throw Error("Refusing to rebuild a stopped wallet!");

    synchronizer->clear_retired_change_addrs();
    stop_threads();
    {
        Guard g(lock_);
        transactions_.clear();
        unverified_tx_.clear();
        unverified_reset();
        verified_tx_.clear();
        clear_history();
        const bool cut = cut_chains_for_rebuild();
        change_reserved_.clear();
        change_reserved_default_.clear();
        change_unreserved_.clear();
        change_reserved_tmp_.clear();
        invalidate_address_set_cache();
        if (cut)
            save_addresses();
        save_transactions(); // the change reservations ride along
        save_verified_tx();
        storage_->write();
    }
    start_threads(net);
    fire_network_event("wallet_updated", {});
}

void Abstract_Wallet::wait_until_synchronized(
    const std::function<void(const std::string&)>& progress, std::optional<double> timeout,
    Clock clock, const std::function<void(double)>& sleep) {
    auto net = network();
    if (!net) {
        synchronize();
        return;
    }
    const double start = clock_now(clock);
    auto pause = [&sleep] {
        if (sleep)
            sleep(0.1);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    auto check_timed_out = [&] {
        if (timeout && clock_now(clock) - start > *timeout)
            throw TimeoutException();
    };
    while (!net->is_connected()) {
        if (progress)
            progress(_("Connecting...") + " \n");
        pause();
        check_timed_out();
    }
    set_up_to_date(false);
    while (!is_up_to_date()) {
        if (progress)
            progress(fmt::format("{}\n{} {}", _("Please wait..."), _("Addresses generated:"),
                                 get_addresses().size()));
        pause();
        check_timed_out();
    }
}

bool Abstract_Wallet::is_fully_settled_down() const {
    std::shared_ptr<WalletSynchronizer> synchronizer;
    std::shared_ptr<WalletVerifier> verifier;
    bool pruned_settled = false;
    {
        Guard g(lock_);
        synchronizer = synchronizer_;
        verifier = verifier_;
        pruned_settled = pruned_txo_values_.empty();
    }
    return is_up_to_date() && (!verifier || verifier->is_up_to_date()) &&
           (!synchronizer || synchronizer->is_up_to_date()) && pruned_settled;
}

} // namespace zelvar
