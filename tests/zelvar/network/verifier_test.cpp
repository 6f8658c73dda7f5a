#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/fixtures/real_block.h"
#include "tests/fixtures/test_support.h"
#include "zelvar/chain/blockchain.h"
#include "zelvar/chain/networks.h"
#include "zelvar/crypto/hash.h"
#include "zelvar/network/verifier.h"
#include "zelvar/wallet/wallet.h"

namespace {

using namespace zelvar;
using zelvar::test::TempDir;
using zelvar::test::VerboseCapture;

// The verifier calls the wallet and the network one after the other, never one inside the
// other: every call into a fake must come with no wallet lock held on the calling thread.
void expect_no_wallet_lock() { EXPECT_EQ(WalletLock::thread_hold_count(), 0); }

class FakeNetwork final : public VerifierNetwork {
  public:
    struct Ask {
        std::string tx_hash;
        int height;
        RequestCallback callback;
    };

    void trigger_callback(const std::string& event, const EventArgs& args) override {
        expect_no_wallet_lock();
        events.emplace_back(event, args);
    }
    void cancel_requests(const RequestCallback& callback, const std::optional<std::string>&,
                         const std::optional<json>&) override {
        expect_no_wallet_lock();
        cancelled.push_back(callback);
    }
    void remove_jobs(const std::vector<DaemonThread::JobPtr>& jobs) override {
        expect_no_wallet_lock();
        removed.insert(removed.end(), jobs.begin(), jobs.end());
    }
    bool has_main_interface() const override {
        expect_no_wallet_lock();
        return main_interface;
    }
    std::shared_ptr<Blockchain> main_interface_blockchain() const override {
        expect_no_wallet_lock();
        return main_interface ? chain : nullptr;
    }
    std::shared_ptr<Blockchain> blockchain() const override {
        expect_no_wallet_lock();
        return chain;
    }
    int get_local_height() const override {
        expect_no_wallet_lock();
        return local_height;
    }
    std::optional<int64_t> get_merkle_for_transaction(const std::string& tx_hash, int height,
                                                      RequestCallback callback,
                                                      size_t max_qlen) override {
        expect_no_wallet_lock();
        EXPECT_EQ(max_qlen, 10u);
        ++attempts;
        if (queue_full)
            return std::nullopt;
        asks.push_back({tx_hash, height, std::move(callback)});
        return int64_t(asks.size());
    }
    // Like the network: once per index while the request is in flight.
    bool request_chunk_from_main_interface(int index) override {
        expect_no_wallet_lock();
        return chunks.insert(index).second;
    }
    std::string main_server() const override { return server; }

    std::shared_ptr<Blockchain> chain;
    std::string server = "127.0.0.2:50001:t";
    bool main_interface = true;
    int local_height = 700000;
    bool queue_full = false;
    int attempts = 0;
    std::vector<Ask> asks;
    std::set<int> chunks;
    std::vector<std::pair<std::string, EventArgs>> events;
    std::vector<RequestCallback> cancelled;
    std::vector<DaemonThread::JobPtr> removed;
};

// Behaves as the wallet does: a proof takes the id out of the unverified map, and an undo puts
// every proof at or above the height back in at its height.
class FakeDelegate final : public SPVDelegate {
  public:
    std::map<std::string, int> get_unverified_txs() const override {
        expect_no_wallet_lock();
        return unverified;
    }
    // With `reports_changes`, answers as the wallet does: after the first answer, only what was
    // added or moved since the answer whose generation is given.
    UnverifiedChanges get_unverified_txs_since(std::optional<uint64_t> since) const override {
        if (!reports_changes)
            return SPVDelegate::get_unverified_txs_since(since);
        expect_no_wallet_lock();
        UnverifiedChanges changes{{}, !since || *since != generation, ++generation};
        for (const auto& [tx_hash, height] : unverified) {
            auto last = answered.find(tx_hash);
            if (changes.complete || last == answered.end() || last->second != height)
                changes.txs.emplace(tx_hash, height);
        }
        complete_answers += changes.complete;
        answered = unverified;
        return changes;
    }
    void add_verified_tx(const std::string& tx_hash, const TxMinedInfo& info,
                         const BlockHeader& header) override {
        expect_no_wallet_lock();
        unverified.erase(tx_hash);
        verified.emplace_back(tx_hash, info, header);
    }
    bool is_up_to_date() const override {
        expect_no_wallet_lock();
        return true;
    }
    void save_verified_tx(bool write) override {
        expect_no_wallet_lock();
        EXPECT_TRUE(write);
        ++saves;
    }
    std::set<std::string> undo_verifications(const Blockchain& chain, int height) override {
        expect_no_wallet_lock();
        undos.emplace_back(&chain, height);
        std::set<std::string> undone;
        for (const auto& [tx_hash, info, header] : verified)
            if (info.height >= height && undone.insert(tx_hash).second)
                unverified[tx_hash] = info.height;
        return undone;
    }
    void verification_failed(const std::string& tx_hash, const std::string& reason) override {
        expect_no_wallet_lock();
        failures.emplace_back(tx_hash, reason);
    }
    std::string diagnostic_name() const override { return "fake_wallet"; }
    std::any event_object() override { return std::string("fake_wallet_object"); }

    std::map<std::string, int> unverified;
    bool reports_changes = false;
    mutable uint64_t generation = 0;
    mutable std::map<std::string, int> answered;
    mutable int complete_answers = 0;
    std::vector<std::tuple<std::string, TxMinedInfo, BlockHeader>> verified;
    std::vector<std::pair<std::string, std::string>> failures;
    std::vector<std::pair<const Blockchain*, int>> undos;
    int saves = 0;
};

// A main chain file in its own folder, holding only the headers stored into it.
std::shared_ptr<Blockchain> empty_main_chain(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    auto chain = std::make_shared<Blockchain>(MainNet, dir, Clock{}, 0, std::nullopt);
    chain->init_headers_file();
    return chain;
}

// At or below the checkpoint a chunk that comes with a proof is stored as it is.
void store_header(Blockchain& chain, const BlockHeader& header) {
    const auto raw = header_bytes(header);
    ASSERT_EQ(chain.connect_chunk(header.block_height, raw, true), CHUNK_ACCEPTED);
}

ServerResponse merkle_answer(const std::string& tx_hash, int height) {
    ServerResponse r;
    r.method = "blockchain.transaction.get_merkle";
    r.params = json::array({tx_hash, height});
    return r;
}

// ---------------------------------------------------------------------------------------------
// The real block: 1,557 transactions, proven against the root of its own header

using Levels = std::vector<std::vector<Hash32>>;

// The levels of the tree below the root, from the ids (internal order) up; an odd level pairs
// its last node with itself.
Levels tree_levels(std::vector<Hash32> level) {
    Levels levels;
    while (level.size() > 1) {
        if (level.size() % 2)
            level.push_back(level.back());
        std::vector<Hash32> next(level.size() / 2);
        for (size_t i = 0; i < next.size(); ++i) {
            uint8_t pair[64];
            std::memcpy(pair, level[2 * i].data(), 32);
            std::memcpy(pair + 32, level[2 * i + 1].data(), 32);
            Hash(byte_span(pair, sizeof pair), next[i]);
        }
        levels.push_back(std::move(level));
        level = std::move(next);
    }
    return levels;
}

// Position `pos`'s branch: its sibling on every level.
std::vector<std::string> branch_of(const Levels& levels, size_t pos) {
    std::vector<std::string> branch;
    for (const auto& level : levels) {
        branch.push_back(hash_to_hex(level[pos ^ 1]));
        pos /= 2;
    }
    return branch;
}

class RealBlock : public ::testing::Test {
  protected:
    static constexpr int HEIGHT = 413567;
    static constexpr const char* ROOT =
        "64a50c649fc816baaa2effda230c39cacf1504e4e616a2863685b72aaa7dce05";

    void SetUp() override {
        block_ = test::read_block();
        if (!block_)
            GTEST_SKIP() << "vectors not available (ZELVAR_VECTORS): " << test::REAL_BLOCK_VECTOR;
        header_ = deserialize_header(byte_span(block_->data(), HEADER_SIZE), HEIGHT);
        std::vector<Hash32> leaves;
        for (const bytes& tx : test::block_transactions(*block_)) {
            Hash32 id;
            Hash(tx, id);
            leaves.push_back(id);
            txids_.push_back(hash_to_hex(id));
        }
        levels_ = tree_levels(std::move(leaves));
    }

    std::optional<bytes> block_;
    BlockHeader header_;
    Levels levels_;
    std::vector<std::string> txids_;
};

TEST_F(RealBlock, EveryPositionProvesTheHeaderRoot) {
    ASSERT_EQ(header_.merkle_root_hex(), ROOT);
    EXPECT_EQ(header_.bits, 0x18058436u);
    EXPECT_EQ(header_.timestamp, 1464307123u);
    ASSERT_EQ(txids_.size(), 1557u);
    for (size_t pos = 0; pos < txids_.size(); ++pos) {
        const auto branch = branch_of(levels_, pos);
        ASSERT_EQ(branch.size(), 11u);
        ASSERT_EQ(SPV::hash_merkle_root(branch, txids_[pos], pos), ROOT) << "position " << pos;
    }
    // The last transaction sits alone at the end of an odd level: its sibling is itself.
    EXPECT_EQ(branch_of(levels_, 1556).front(), txids_[1556]);
}

TEST_F(RealBlock, AnyChangeToTheProofGivesAnotherRoot) {
    const size_t pos = 777;
    const auto branch = branch_of(levels_, pos);
    for (size_t element = 0; element < branch.size(); ++element) {
        auto flipped = branch;
        flipped[element][63] = flipped[element][63] == '0' ? '1' : '0';
        EXPECT_NE(SPV::hash_merkle_root(flipped, txids_[pos], pos), ROOT) << "element " << element;
    }
    EXPECT_NE(SPV::hash_merkle_root(branch, txids_[pos], pos + 1), ROOT);
    EXPECT_NE(SPV::hash_merkle_root(branch, txids_[pos], pos - 1), ROOT);
    // A transaction alone in its block is its own root.
    EXPECT_EQ(SPV::hash_merkle_root({}, txids_[pos], 0), txids_[pos]);
}

TEST_F(RealBlock, VerifiedAgainstTheStoredHeader) {
    TempDir dir;
    auto network = std::make_shared<FakeNetwork>();
    network->chain = empty_main_chain(dir.path());
    store_header(*network->chain, header_);
    auto delegate = std::make_shared<FakeDelegate>();
    auto spv = SPV::create(network, delegate);

    for (const size_t pos : {size_t(0), size_t(778), size_t(1556)}) {
        auto answer = merkle_answer(txids_[pos], HEIGHT);
        answer.result = {
            {"block_height", HEIGHT}, {"merkle", branch_of(levels_, pos)}, {"pos", pos}};
        spv->verify_merkle(answer);
        ASSERT_FALSE(delegate->verified.empty()) << "position " << pos;
        const auto& [tx_hash, info, header] = delegate->verified.back();
        EXPECT_EQ(tx_hash, txids_[pos]);
        EXPECT_EQ(info, (TxMinedInfo{HEIGHT, 1464307123, int(pos)}));
        EXPECT_EQ(header, header_);
    }
    EXPECT_EQ(delegate->verified.size(), 3u);
    EXPECT_TRUE(delegate->failures.empty());
}

// ---------------------------------------------------------------------------------------------
// Requests, answers and failures, on synthetic headers

// Each synthetic transaction is the right-hand leaf of a two-leaf block: branch [SIBLING],
// position 1.
const std::string SIBLING = hash_to_hex(Hash32{0x51, 0xb1});

std::string txid_of(int n) {
    Hash32 id{};
    id[0] = uint8_t(n);
    id[31] = 0xee;
    return hash_to_hex(id);
}

BlockHeader header_for(const std::string& tx_hash, int height) {
    uint8_t pair[64];
    std::memcpy(pair, hash_from_hex(SIBLING).data(), 32);
    std::memcpy(pair + 32, hash_from_hex(tx_hash).data(), 32);
    BlockHeader h;
    h.version = 1;
    Hash(byte_span(pair, sizeof pair), h.merkle_root);
    h.timestamp = uint32_t(1464300000 + height % 1000);
    h.bits = 0x18058436;
    h.block_height = height;
    return h;
}

enum class Answer {
    proof,
    pos_beyond_branch,
    not_in_block_object,
    not_in_block_upper,
    other_error,
    no_merkle,
    negative_pos,
    height_without_header,
    wrong_root,
    bad_hex,
};

ServerResponse answer_for(const FakeNetwork::Ask& ask, Answer kind) {
    ServerResponse r = merkle_answer(ask.tx_hash, ask.height);
    r.result = {{"block_height", ask.height}, {"merkle", json::array({SIBLING})}, {"pos", 1}};
    switch (kind) {
    case Answer::proof:
        break;
    case Answer::pos_beyond_branch:
        r.result["pos"] = 1 + 2;
        break;
    case Answer::not_in_block_object:
        r.error = {{"code", 1}, {"message", "Transaction not in block"}};
        break;
    case Answer::not_in_block_upper:
        r.error = "TX NOT IN BLOCK";
        break;
    case Answer::other_error:
        r.error = {{"code", -32600}, {"message", "unknown method"}};
        break;
    case Answer::no_merkle:
        r.result.erase("merkle");
        break;
    case Answer::negative_pos:
        r.result["pos"] = -1;
        break;
    case Answer::height_without_header:
        r.result["block_height"] = ask.height + 1;
        break;
    case Answer::wrong_root:
        r.result["merkle"][0] = hash_to_hex(Hash32{0x52, 0xb1});
        break;
    case Answer::bad_hex:
        r.result["merkle"][0] = std::string(63, 'a') + "g";
        break;
    }
    return r;
}

// What changes between the second and third pass.
enum class Change { nothing, other_chain, restart_in_place };

struct TxCase {
    int height;
    Answer first_answer = Answer::proof; // later answers prove
    bool header_stored = true;
};

struct VerifierRow {
    std::string name;
    std::vector<TxCase> txs;
    bool queue_full = false; // until after the second pass
    int local_height = 700000;
    Change change = Change::nothing;
    // Expected.
    std::vector<std::string> failures{}; // reasons, in order
    std::vector<int> attempts{};         // proof requests tried in each of the four passes
    std::set<int> chunks{};
    size_t proofs = 1; // add_verified_tx calls
    std::string log;
};

void PrintTo(const VerifierRow& row, std::ostream* os) { *os << row.name; }

// Four passes, every outstanding request answered after each. Between the second and the third
// the obstacle goes away: the first retry of failed proofs falls due, missing headers arrive,
// the queue drains, the headers reach every height, and the row's chain change happens. Each row
// runs against a delegate that answers its whole map every time, and one that answers only its
// changes.
class VerifierTable : public ::testing::TestWithParam<VerifierRow> {};

void run_row(const VerifierRow& row, bool reports_changes) {
    SCOPED_TRACE(reports_changes ? "delegate reports changes" : "delegate answers its map");
    TempDir dir;
    auto network = std::make_shared<FakeNetwork>();
    auto delegate = std::make_shared<FakeDelegate>();
    delegate->reports_changes = reports_changes;
    std::shared_ptr<Blockchain> fork;
    if (row.change == Change::restart_in_place) {
        // A fork at the transactions' height, followed from the start.
        std::filesystem::create_directories(dir / "forks");
        std::ofstream(dir / "forks" / fmt::format("fork_0_{}", row.txs.front().height));
        fork =
            std::make_shared<Blockchain>(MainNet, dir.path(), Clock{}, row.txs.front().height, 0);
        network->chain = fork;
    } else {
        network->chain = empty_main_chain(dir / "a");
    }
    auto other = empty_main_chain(dir / "b");
    std::vector<BlockHeader> late;
    for (size_t i = 0; i < row.txs.size(); ++i) {
        const TxCase& tx = row.txs[i];
        const std::string id = txid_of(int(i));
        delegate->unverified[id] = tx.height;
        const BlockHeader header = header_for(id, tx.height);
        store_header(*other, header);
        if (!tx.header_stored)
            late.push_back(header);
        else if (fork)
            fork->save_header(header);
        else
            store_header(*network->chain, header);
    }
    network->queue_full = row.queue_full;
    network->local_height = row.local_height;

    VerboseCapture capture;
    double now = 1000;
    auto spv = SPV::create(network, delegate, [&] { return now; });
    std::map<std::string, int> answered;
    std::vector<int> attempts;
    RequestCallback handle;
    for (int pass = 0; pass < 4; ++pass) {
        if (pass == 1 && !row.failures.empty()) {
            EXPECT_FALSE(spv->is_up_to_date()); // a failed proof is still wanted
        }
        if (pass == 2) {
            now += RetryDelays{}.first;
            for (const BlockHeader& header : late)
                store_header(*network->chain, header);
            network->queue_full = false;
            network->local_height = 700000;
            if (row.change == Change::other_chain)
                network->chain = other;
            if (row.change == Change::restart_in_place)
                fork->restart(header_for(txid_of(0), row.txs.front().height));
        }
        network->attempts = 0;
        spv->run();
        attempts.push_back(network->attempts);
        for (const auto& ask : std::exchange(network->asks, {})) {
            const size_t i = size_t(std::stoi(ask.tx_hash.substr(62), nullptr, 16));
            // Every request goes under the one handle that release cancels.
            if (!handle)
                handle = ask.callback;
            EXPECT_EQ(ask.callback, handle);
            const Answer kind = answered[ask.tx_hash]++ ? Answer::proof : row.txs[i].first_answer;
            ask.callback->fn(answer_for(ask, kind));
        }
    }
    const std::string log = capture.finish();

    std::vector<std::string> reasons;
    for (const auto& [tx_hash, reason] : delegate->failures)
        reasons.push_back(reason);
    EXPECT_EQ(reasons, row.failures);
    EXPECT_EQ(attempts, row.attempts);
    EXPECT_EQ(network->chunks, row.chunks);
    EXPECT_EQ(delegate->verified.size(), row.proofs);
    EXPECT_NE(log.find(row.log), std::string::npos) << log;
    // Every transaction ends proven at its own height, position and header.
    EXPECT_TRUE(delegate->unverified.empty());
    for (const auto& [tx_hash, info, header] : delegate->verified) {
        EXPECT_EQ(info.txpos, 1);
        EXPECT_EQ(header, header_for(tx_hash, info.height));
        EXPECT_EQ(info.timestamp, header.timestamp);
    }
    EXPECT_TRUE(spv->is_up_to_date());
    EXPECT_GE(delegate->saves, 1);
    ASSERT_FALSE(network->events.empty());
    EXPECT_EQ(network->events.back().first, "wallet_updated");
    EXPECT_EQ(event_arg<std::string>(network->events.back().second, 0, "wallet_updated"),
              "fake_wallet_object");
    if (row.change == Change::nothing) {
        EXPECT_TRUE(delegate->undos.empty());
    } else {
        ASSERT_EQ(delegate->undos.size(), 1u);
        EXPECT_EQ(delegate->undos[0].first, network->chain.get());
        EXPECT_EQ(delegate->undos[0].second, network->chain->get_base_height());
    }
    // The whole map is read again only after a proof was removed, or for a new chain (and then
    // for the proofs it undid); what waited for the queue, a header or the local height was
    // kept by the verifier itself.
    if (reports_changes) {
        EXPECT_EQ(delegate->complete_answers,
                  1 + int(!row.failures.empty()) + 2 * int(row.change != Change::nothing));
    }
}

TEST_P(VerifierTable, PassesAnswersAndRecovery) {
    run_row(GetParam(), false);
    run_row(GetParam(), true);
}

const int H = 413567;

// One transaction at H whose first answer fails with `reason`: asked again once its delay is
// over, then proven.
VerifierRow failing(std::string name, Answer answer, std::string reason, std::string log) {
    return {.name = std::move(name),
            .txs = {{H, answer}},
            .failures = {std::move(reason)},
            .attempts = {1, 0, 1, 0},
            .log = std::move(log)};
}

INSTANTIATE_TEST_SUITE_P(
    Verifier, VerifierTable,
    ::testing::Values(
        VerifierRow{
            .name = "proof_holds", .txs = {{H}}, .attempts = {1, 0, 0, 0}, .log = "verified"},
        failing("not_in_block", Answer::not_in_block_object, "tx_not_found", "verify_merkle:"),
        failing("not_in_block_capitals", Answer::not_in_block_upper, "tx_not_found",
                "TX NOT IN BLOCK"),
        failing("other_error", Answer::other_error, "error_response", "unknown method"),
        failing("no_merkle", Answer::no_merkle, "error_response", "verify_merkle:"),
        failing("negative_pos", Answer::negative_pos, "error_response", "verify_merkle:"),
        failing("pos_beyond_branch", Answer::pos_beyond_branch, "error_response", "out of range"),
        failing("missing_header", Answer::height_without_header, "missing_header",
                "(missing header 413568)"),
        failing("wrong_root", Answer::wrong_root, "merkle_mismatch", "(merkle root mismatch"),
        failing("bad_hex", Answer::bad_hex, "misc_failure", "exception while verifying tx"),
        VerifierRow{.name = "above_local_height",
                    .txs = {{H}},
                    .local_height = H - 1,
                    .attempts = {0, 0, 1, 0},
                    .log = "requested merkle"},
        VerifierRow{.name = "header_below_checkpoint_missing",
                    .txs = {{H, Answer::proof, false}},
                    .attempts = {0, 0, 1, 0},
                    .chunks = {205},
                    .log = "verifier requesting chunk 205 for height 413567"},
        VerifierRow{.name = "queue_full",
                    .txs = {{H}, {H + 1}},
                    .queue_full = true,
                    .attempts = {1, 1, 2, 0},
                    .proofs = 2,
                    .log = "requested merkle"},
        VerifierRow{.name = "other_chain",
                    .txs = {{H}},
                    .change = Change::other_chain,
                    .attempts = {1, 0, 0, 1},
                    .proofs = 2,
                    .log = "redoing"},
        VerifierRow{.name = "restart_in_place",
                    .txs = {{H}},
                    .change = Change::restart_in_place,
                    .attempts = {1, 0, 0, 1},
                    .proofs = 2,
                    .log = "redoing"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Failed proofs asked again

// One transaction at H on a fake network whose every answer the test gives by hand.
struct RetryRig {
    TempDir dir;
    std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
    std::shared_ptr<FakeDelegate> delegate = std::make_shared<FakeDelegate>();
    double now = 1000;
    std::shared_ptr<SPV> spv;
    explicit RetryRig(int count = 1) {
        network->chain = empty_main_chain(dir.path());
        for (int i = 0; i < count; ++i) {
            delegate->unverified[txid_of(i)] = H + i;
            store_header(*network->chain, header_for(txid_of(i), H + i));
        }
        spv = SPV::create(network, delegate, [this] { return now; });
    }
    // One pass at `at`; the requests it made.
    std::vector<FakeNetwork::Ask> pass_at(double at) {
        now = at;
        spv->run();
        return std::exchange(network->asks, {});
    }
};

// Each failure in a row waits twice as long as the one before, up to ten minutes; a new main
// server gets its first chance at once, with the delays started again.
TEST(VerifierRetry, FailedProofsAreAskedAgainWithAGrowingDelay) {
    RetryRig rig;
    std::vector<double> asked_at;
    double t = 1000;
    auto answer_all = [&](const std::vector<FakeNetwork::Ask>& asks, Answer kind) {
        for (const auto& ask : asks) {
            asked_at.push_back(rig.now);
            ask.callback->fn(answer_for(ask, kind));
        }
    };
    answer_all(rig.pass_at(t), Answer::other_error);
    const std::vector<double> waits = {10, 20, 40, 80, 160, 320, 600, 600};
    for (const double wait : waits) {
        EXPECT_TRUE(rig.pass_at(t + wait - 0.5).empty()) << wait;
        EXPECT_FALSE(rig.spv->is_up_to_date());
        t += wait;
        answer_all(rig.pass_at(t), Answer::other_error);
    }
    ASSERT_EQ(asked_at.size(), waits.size() + 1);

    rig.network->server = "127.0.0.3:50001:t";
    auto asks = rig.pass_at(t + 1);
    ASSERT_EQ(asks.size(), 1u);
    answer_all(asks, Answer::not_in_block_object);
    EXPECT_TRUE(rig.pass_at(t + 10).empty());
    answer_all(rig.pass_at(t + 11), Answer::proof);
    EXPECT_EQ(rig.delegate->verified.size(), 1u);
    EXPECT_TRUE(rig.spv->is_up_to_date());
    EXPECT_TRUE(rig.pass_at(t + 10000).empty());

    // Losing the main server and finding one again also counts as a new server.
    RetryRig gap;
    answer_all(gap.pass_at(1000), Answer::wrong_root);
    gap.network->main_interface = false;
    EXPECT_TRUE(gap.pass_at(1001).empty());
    gap.network->main_interface = true;
    EXPECT_EQ(gap.pass_at(1002).size(), 1u);
}

// The wallet moved a transaction from H to H + 2 while its question at H was in flight: the old
// answer's failure is not that of the new question, which alone decides.
TEST(VerifierRetry, AnOlderQuestionsFailureLeavesTheNewOneAlone) {
    RetryRig rig;
    const std::string id = txid_of(0);
    const auto first = rig.pass_at(1000);
    ASSERT_EQ(first.size(), 1u);
    rig.delegate->unverified[id] = H + 2;
    store_header(*rig.network->chain, header_for(id, H + 2));
    rig.spv->remove_spv_proof_for_tx(id); // as the wallet does when the height changes
    const auto second = rig.pass_at(1001);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].height, H + 2);

    first[0].callback->fn(answer_for(first[0], Answer::not_in_block_object));
    EXPECT_EQ(rig.delegate->failures.size(), 1u);
    EXPECT_TRUE(rig.pass_at(1100).empty()); // nothing scheduled again: the new one is in flight
    EXPECT_FALSE(rig.spv->is_up_to_date());
    second[0].callback->fn(answer_for(second[0], Answer::proof));
    ASSERT_EQ(rig.delegate->verified.size(), 1u);
    EXPECT_EQ(std::get<1>(rig.delegate->verified[0]).height, H + 2);
    EXPECT_TRUE(rig.spv->is_up_to_date());
}

// A proof that keeps failing does not hold back the save point of those that held.
TEST(VerifierRetry, TheSavePointFiresWhileAFailedProofWaits) {
    RetryRig rig(2);
    const auto asks = rig.pass_at(1000);
    ASSERT_EQ(asks.size(), 2u);
    asks[0].callback->fn(answer_for(asks[0], Answer::proof));
    EXPECT_EQ(rig.delegate->saves, 0); // the other is still in flight
    asks[1].callback->fn(answer_for(asks[1], Answer::wrong_root));
    EXPECT_EQ(rig.delegate->saves, 1);
    ASSERT_FALSE(rig.network->events.empty());
    EXPECT_EQ(rig.network->events.back().first, "wallet_updated");
    EXPECT_FALSE(rig.spv->is_up_to_date());
    // Nothing new proven: a second failure saves nothing.
    const auto again = rig.pass_at(1010);
    ASSERT_EQ(again.size(), 1u);
    again[0].callback->fn(answer_for(again[0], Answer::wrong_root));
    EXPECT_EQ(rig.delegate->saves, 1);
}

// ---------------------------------------------------------------------------------------------
// Creation, diagnostics and release

TEST(VerifierRoot, PositionBitsCountOnlyForTheBranchLevels) {
    const std::string id = txid_of(7);
    EXPECT_EQ(SPV::hash_merkle_root({}, id, 5), id);
    EXPECT_EQ(SPV::hash_merkle_root({SIBLING}, id, 1 + 2 + 8),
              SPV::hash_merkle_root({SIBLING}, id, 1));
    // In a branch deeper than the position is wide, bit 63 still counts and nothing overflows.
    const std::vector<std::string> deep(70, SIBLING);
    const uint64_t top = uint64_t(1) << 63;
    EXPECT_NE(SPV::hash_merkle_root(deep, id, top), SPV::hash_merkle_root(deep, id, 0));
    for (const std::string& bad :
         {std::string(63, 'a'), std::string(64, 'x'), std::string(66, 'a')})
        EXPECT_THROW(SPV::hash_merkle_root({bad}, id, 0), ValueError) << bad;
    EXPECT_THROW(SPV::hash_merkle_root({SIBLING}, "ab", 0), ValueError);
}

TEST(VerifierJob, NeedsADelegateAndNamesIt) {
    auto network = std::make_shared<FakeNetwork>();
    EXPECT_EQ(test::error_of<std::logic_error>([&] { SPV::create(network, nullptr); }),
              "Verifier instance needs to be passed a wallet that is an object implementing the "
              "SPVDelegate interface.");
    EXPECT_EQ(SPV::create(network, std::make_shared<FakeDelegate>())->diagnostic_name(),
              "SPV/fake_wallet");
    EXPECT_EQ(SPV::failure_reasons[1], "missing_header");
    EXPECT_EQ(SPV::failure_reasons[5], "tx_not_found");
}

TEST(VerifierJob, WithoutServerOrChainLogsOnceASecond) {
    for (const bool has_server : {false, true}) {
        auto network = std::make_shared<FakeNetwork>();
        network->main_interface = has_server;
        auto delegate = std::make_shared<FakeDelegate>();
        delegate->unverified[txid_of(0)] = H;
        double now = 1000.0;
        auto spv = SPV::create(network, delegate, [&] { return now; });
        VerboseCapture capture;
        for (const double step : {0.0, 0.4, 0.5, 0.3}) {
            now += step;
            spv->run();
        }
        const std::string log = capture.finish();
        const std::string line = has_server ? "v.no blockchain" : "v.no interface";
        size_t lines = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++lines;
        EXPECT_EQ(lines, 2u) << log; // at 1000.0 and 1001.2
        EXPECT_EQ(network->attempts, 0);
    }
}

TEST(VerifierJob, ReleaseIgnoresLateAnswersAndCancelsItsOneHandle) {
    TempDir dir;
    auto network = std::make_shared<FakeNetwork>();
    network->chain = empty_main_chain(dir.path());
    auto delegate = std::make_shared<FakeDelegate>();
    for (int i = 0; i < 2; ++i) {
        delegate->unverified[txid_of(i)] = H + i;
        store_header(*network->chain, header_for(txid_of(i), H + i));
    }
    auto spv = SPV::create(network, delegate);
    spv->run();
    ASSERT_EQ(network->asks.size(), 2u);
    EXPECT_EQ(network->asks[0].callback, network->asks[1].callback);
    EXPECT_FALSE(spv->is_up_to_date());

    // Only asked: nothing is cancelled yet, but the answers no longer count.
    spv->release();
    EXPECT_TRUE(network->cancelled.empty());
    for (const auto& ask : network->asks)
        ask.callback->fn(answer_for(ask, Answer::proof));
    EXPECT_TRUE(delegate->verified.empty());

    spv->run();
    ASSERT_EQ(network->cancelled.size(), 1u);
    EXPECT_EQ(network->cancelled[0], network->asks[0].callback);
    ASSERT_EQ(network->removed.size(), 1u);
    EXPECT_EQ(network->removed[0].get(), static_cast<ThreadJob*>(spv.get()));
    spv->run();
    EXPECT_EQ(network->removed.size(), 1u);
    EXPECT_EQ(network->attempts, 2);
}

TEST(VerifierJob, ReleasesItselfOnceTheDelegateIsGone) {
    auto network = std::make_shared<FakeNetwork>();
    auto delegate = std::make_shared<FakeDelegate>();
    auto spv = SPV::create(network, delegate);
    delegate.reset();
    spv->run();
    EXPECT_EQ(network->cancelled.size(), 1u);
    EXPECT_EQ(network->removed.size(), 1u);
}

} // namespace
