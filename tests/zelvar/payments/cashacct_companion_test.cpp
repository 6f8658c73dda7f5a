/*
 * Checks how a wallet's Cash Accounts companion keeps registrations and their proofs through
 * receipt, saving, reloading, reorganisation and removal. make_reg builds a registration, a local
 * test chain holds its block, and the companion gets it either as an external one, through
 * add_ext_tx or add_ext_incomplete_tx, or through the wallet's own transaction hooks. External
 * ones are proven by the companion's verifier, which tests run by hand on a fake network with
 * run_verifier; the wallet's own are proven by wallet_proves. The assertions then compare the
 * registration maps, the proofs and the unverified queue with each other. start() has to come
 * before anything that uses `net`.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/fixtures/cashacct_fixture.h"
#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "zelvar/network/network_events.h"
#include "zelvar/payments/cashacct.h"
#include "zelvar/payments/payments_init.h"

namespace {

using namespace zelvar;
using namespace zelvar::cashacct;
using zelvar::test::ChainBlock;
using zelvar::test::ChainBlocks;
using zelvar::test::FakeCashAcctNetwork;
using zelvar::test::TempDir;
using zelvar::test::TestDeterministicWallet;
using zelvar::test::TxBuilder;
namespace jonathan = zelvar::test::jonathan;

// Account numbers count from 100 at this height: a block at H + 5 gives number 105 and one at H +
// 80 gives 180, while H - 1 would be 99 and is refused. The expected numbers below follow from
// this.
constexpr int H = activation_height; // the first block whose registrations count

// Eight hex digits of seed and 56 of zero-padded 0xabc make the 64 digits of a transaction id.
// Another seed gives another previous output, which keeps the built transactions, and so their
// txids, apart.
std::string outside_hash(uint32_t seed) { return fmt::format("{:08x}{:056x}", seed, 0xabc); }

// One registration transaction: an input from outside, the registration, and a payment to
// `pay_to` (a wallet address makes it a wallet transaction).
struct Reg {
    std::string name;
    std::string txid;
    bytes script;
    TransactionPtr tx;
};

// The seed picks the spent output, its public key and, without `pay_to`, the foreign address that
// is paid, so the same name with two seeds gives two txids. `owner` is the address written in the
// registration and is not paid by that: a test that wants a wallet transaction has to pass a
// wallet address as `pay_to` as well.
Reg make_reg(const std::string& name, const Address& owner, uint32_t seed,
             const std::optional<Address>& pay_to = std::nullopt, bool second_op_return = false) {
    TxBuilder b;
    b.add_p2pkh_input(outside_hash(seed), 0, test::test_pubkey(seed));
    const bytes script = create_registration(name, owner)->script();
    b.add_script_output(script);
    // 0x6a is OP_RETURN, here with a one-byte push. A second such output beside the registration
    // is enough for the transaction not to count as a registration.
    if (second_op_return)
        b.add_script_output(bytes{0x6a, 0x01, 0x07});
    b.add_output(pay_to.value_or(test::foreign_address(seed)), 1000);
    return {name, b.txid(), script, b.build()};
}

// The registration as completed from the block that holds it.
RegistrationPtr completed(const Reg& reg, const ChainBlock& block) {
    return from_script(
        reg.script,
        {.block_height = block.header.block_height, .block_hash = block.hash, .txid = reg.txid});
}

// Height and txid stay the real ones while the block hash can be swapped. The collision hash is
// derived from block hash and txid, so another block hash still gives a complete script, but with
// different digits.
RegistrationPtr jonathan_script(const std::string& block_hash = jonathan::BLOCK_HASH) {
    return from_script(
        bfh(jonathan::SCRIPT_HEX),
        {.block_height = jonathan::HEIGHT, .block_hash = block_hash, .txid = jonathan::TXID});
}

// Height and timestamp come from the block's own header, so the proof data given to the wallet
// agree with the header passed beside them.
TxMinedInfo mined(const ChainBlock& block, int pos = 0) {
    return {block.header.block_height, block.header.timestamp, pos};
}

template <class V> std::set<std::string> keys(const std::map<std::string, V>& map) {
    std::set<std::string> out;
    for (const auto& [k, v] : map)
        out.insert(k);
    return out;
}

std::set<std::string> keys(const json& object) {
    std::set<std::string> out;
    for (const auto& [k, v] : object.items())
        out.insert(k);
    return out;
}

// Keeps order and duplicates, unlike keys(), so a comparison also fails when an account is listed
// twice.
std::vector<std::string> txids(const std::vector<Info>& infos) {
    std::vector<std::string> out;
    for (const Info& i : infos)
        out.push_back(i.txid());
    return out;
}

// Public: the edge-case table's rows reach it through a reference.
class Companion : public ::testing::Test {
  public:
    void SetUp() override { open(TestDeterministicWallet::create()); }
    void TearDown() override {
        if (started)
            wallet->stop_threads();
    }

    // Replaces the wallet and takes the companion that belongs to it; tests call it again to
    // reload from storage. A started wallet has to be stopped first and `started` cleared, since
    // TearDown acts on whichever wallet is current. A failing ASSERT_TRUE leaves this function,
    // not the calling test.
    void open(std::shared_ptr<TestDeterministicWallet> w) {
        wallet = std::move(w);
        ca = cashacct_of(*wallet);
        ASSERT_TRUE(ca);
        // fmt_info may look a block up: never on the shipped servers.
        LookupOptions none;
        // The option is set to an empty list, which leaves no server to ask. fmt_info then has the
        // cached minimal hash to work with or, failing that, prints the full collision hash.
        none.servers = std::vector<std::string>{};
        ca->set_lookup_options(none);
    }
    // Attached to the fake network: the companion's verifier is a real SPV job on it.
    void start() {
        net = test::start_on_fake_network(*wallet, blocks, ca);
        // Set before the assertion, so that TearDown stops the threads even when no verifier came
        // up.
        started = true;
        ASSERT_TRUE(net->verifier);
    }
    Address wallet_address(int i = 0) { return wallet->get_receiving_addresses().at(size_t(i)); }
    // A registration the wallet receives and its own verifier proves in `block`.
    void wallet_proves(const Reg& reg, const ChainBlock& block) {
        // The transaction goes first: the registration is read from it, and the proof that follows
        // refers to it by txid and completes it with the block's height and hash.
        wallet->add_transaction(reg.txid, reg.tx);
        wallet->add_verified_tx(reg.txid, mined(block), block.header);
    }

    // The order of these members matters. `blocks` is built from dir.path(), and destruction runs
    // in reverse, so network, companion and wallet go before the chain, and the directory goes
    // last.
    TempDir dir;
    ChainBlocks blocks{dir.path() / "chain"};
    std::shared_ptr<TestDeterministicWallet> wallet;
    std::shared_ptr<CashAcct> ca;
    std::shared_ptr<FakeCashAcctNetwork> net;
    bool started = false;
};

// ---------------------------------------------------------------------------------------------

TEST_F(Companion, EveryWalletOwnsOneAndAWalletWithoutRegistrationsWritesNoState) {
    init_payments();
    init_payments(); // idempotent: one protocol entry, one factory
    const auto classes = zelvar::ScriptOutput::protocol_classes();
    EXPECT_EQ(std::count_if(classes.begin(), classes.end(),
                            [](const ScriptProtocol& p) { return p.name == "CashAcct"; }),
              1);
    // SetUp opened its wallet before the two calls above. A new one is opened here so that the
    // rest of the test runs on a wallet created after a repeated initialisation.
    open(TestDeterministicWallet::create());
    EXPECT_EQ(ca->diagnostic_name(), wallet->diagnostic_name() + ".CashAcct");
    EXPECT_EQ(std::any_cast<std::shared_ptr<Abstract_Wallet>>(ca->event_object()), wallet);

    // A plain payment is no registration.
    TxBuilder b;
    b.add_p2pkh_input(outside_hash(1), 0, test::test_pubkey(1)).add_output(wallet_address(), 5000);
    wallet->add_transaction(b.txid(), b.build());
    wallet->save_verified_tx();
    wallet->save_network_state();
    EXPECT_TRUE(wallet->storage().get("cash_accounts_data").is_null());

    // The first registration makes the state worth keeping.
    const Reg reg = make_reg("alice", wallet_address(1), 2, wallet_address(1));
    wallet->add_transaction(reg.txid, reg.tx);
    wallet->save_verified_tx();
    const json data = wallet->storage().get("cash_accounts_data");
    // Fatal because the next line indexes a const json by key, which needs an object.
    ASSERT_TRUE(data.is_object());
    EXPECT_EQ(keys(data["wallet_reg_tx"]), std::set<std::string>{reg.txid});
}

TEST_F(Companion, EdgeCases) {
    struct Case {
        const char* what;
        std::function<void(Companion&)> run;
    };
    // Each row gets a new wallet and companion, but `blocks` belongs to the fixture and carries
    // over from row to row. The rows that add blocks therefore use heights of their own: H + 5, H
    // - 1, H + 10, H + 20 and H + 30. A new row should take an unused height.
    const std::vector<Case> cases = {
        {"a second OP_RETURN output: no wallet registration",
         [](Companion& t) {
             const Reg reg = make_reg("bob", t.wallet_address(), 3, t.wallet_address(), true);
             t.wallet->add_transaction(reg.txid, reg.tx);
             // The transaction pays the wallet and is in its history, so the empty map below shows
             // that the registration was refused and not the whole transaction.
             ASSERT_TRUE(t.wallet->has_transaction(reg.txid));
             EXPECT_TRUE(t.ca->wallet_reg_tx().empty());
         }},
        {"looked up, then received: only the wallet side, complete",
         [](Companion& t) {
             const Reg reg = make_reg("carol", t.wallet_address(), 4, t.wallet_address());
             const ChainBlock& block = t.blocks.add_block(H + 5, {reg.txid});
             t.ca->add_ext_tx(reg.txid, completed(reg, block));
             // The received transaction carries no block data; height and hash were given with
             // add_ext_tx. A complete wallet entry with number 105 (5 blocks above H, counted from
             // 100) shows that the external entry was moved over rather than discarded.
             t.wallet->add_transaction(reg.txid, reg.tx);
             EXPECT_TRUE(t.ca->ext_reg_tx().empty());
             const auto w = t.ca->wallet_reg_tx();
             ASSERT_EQ(keys(w), std::set<std::string>{reg.txid});
             EXPECT_TRUE(w.at(reg.txid).script->is_complete());
             EXPECT_EQ(w.at(reg.txid).script->number(), 105);
         }},
        {"a proof below the activation height forgets the registration",
         [](Companion& t) {
             const Reg reg = make_reg("dave", t.wallet_address(), 5, t.wallet_address());
             const ChainBlock& block = t.blocks.add_block(H - 1, {reg.txid});
             // The height becomes known with the proof. It puts the registration at H - 1, one
             // block too low, and the entry then has to be gone from registrations, proofs and
             // queue alike, not merely left unproven.
             t.wallet_proves(reg, block);
             EXPECT_TRUE(t.ca->wallet_reg_tx().empty());
             EXPECT_TRUE(t.ca->v_tx().empty());
             EXPECT_TRUE(t.ca->get_unverified_txs().empty());
         }},
        {"a reorganisation re-queues external proofs, and the wallet's undo empties the caches",
         [](Companion& t) {
             t.start();
             const Reg ext = make_reg("erin", test::foreign_address(7), 6);
             const Reg own = make_reg("frank", t.wallet_address(), 7, t.wallet_address());
             const ChainBlock& block = t.blocks.add_block(H + 10, {ext.txid, own.txid});
             t.ca->add_ext_tx(ext.txid, completed(ext, block));
             t.net->run_verifier();
             t.wallet_proves(own, block);
             // The extra parentheses keep the comma inside the braces from being taken as a
             // separator of macro arguments.
             ASSERT_EQ(keys(t.ca->v_tx()), (std::set<std::string>{ext.txid, own.txid}));
             t.ca->minimal_ch_cache()->put({"erin", 110, "1234567890"}, "1");

             TempDir other;
             ChainBlocks fork(other.path());
             // The third argument makes this block differ from the one at the same height in
             // `blocks`, although both hold the same txids. So the header at H + 10 has changed,
             // which is what undoes a proof.
             fork.add_block(H + 10, {ext.txid, own.txid}, 1);
             // The companion's undo covers external proofs: `ext` is returned and queued again at
             // its old height, while `own` stays because its proof came from the wallet. The cache
             // is left alone too. The wallet's undo further down removes the remaining proof and
             // empties the cache.
             EXPECT_EQ(t.ca->undo_verifications(*fork.chain(), H), std::set<std::string>{ext.txid});
             EXPECT_EQ(keys(t.ca->v_tx()), std::set<std::string>{own.txid});
             EXPECT_EQ(t.ca->get_unverified_txs(),
                       (std::map<std::string, int>{{ext.txid, H + 10}}));
             EXPECT_EQ(t.ca->minimal_ch_cache()->size(), 1u);

             t.wallet->undo_verifications(*fork.chain(), H);
             EXPECT_TRUE(t.ca->v_tx().empty());
             EXPECT_EQ(t.ca->minimal_ch_cache()->size(), 0u);
         }},
        {"tx_not_found forgets; error_response stays queued but is not asked again",
         [](Companion& t) {
             t.start();
             const Reg gone = make_reg("gina", test::foreign_address(8), 8);
             const Reg flaky = make_reg("hank", test::foreign_address(9), 9);
             const ChainBlock& block = t.blocks.add_block(H + 20, {gone.txid, flaky.txid});
             t.ca->add_ext_tx(gone.txid, completed(gone, block));
             t.ca->add_ext_tx(flaky.txid, completed(flaky, block));
             t.net->errors[gone.txid] = "Transaction not in block";
             t.net->errors[flaky.txid] = "server busy";
             // run_verifier returns the txids it asked for, so 2 means that both were requested.
             // Afterwards `gone` has left both maps and `flaky` is still in both.
             EXPECT_EQ(t.net->run_verifier().size(), 2u);
             EXPECT_EQ(keys(t.ca->ext_reg_tx()), std::set<std::string>{flaky.txid});
             EXPECT_EQ(keys(t.ca->get_unverified_txs()), std::set<std::string>{flaky.txid});
             t.net->errors.clear();
             // With the errors cleared a request would now succeed. The empty list shows that the
             // verifier does not ask again for a txid it has already requested, even while that
             // txid is still queued.
             EXPECT_TRUE(t.net->run_verifier().empty());
         }},
        {"an account text matching two proven registrations names none",
         [](Companion& t) {
             t.start();
             std::vector<Reg> regs;
             std::vector<std::string> ids;
             for (uint32_t seed : {10u, 11u, 12u, 13u, 14u, 15u}) {
                 regs.push_back(make_reg("ivy", test::foreign_address(seed), seed));
                 ids.push_back(regs.back().txid);
             }
             const ChainBlock& block = t.blocks.add_block(H + 30, ids);
             for (const Reg& r : regs)
                 t.ca->add_ext_tx(r.txid, completed(r, block));
             t.net->run_verifier();
             // Names match without regard to case, and H + 30 gives number 130. All six share name
             // and number, so a text without collision digits fits six entries and get_verified
             // returns nothing instead of picking one.
             const auto all = t.ca->find_verified("IVY", 130);
             ASSERT_EQ(all.size(), 6u);
             EXPECT_FALSE(t.ca->get_verified("ivy#130;"));
             // The full collision hash of one names exactly that one.
             const Info& one = all[2];
             EXPECT_EQ(t.ca->get_verified("ivy#130." + one.collision_hash() + ";"), one);
         }},
        {"a stored proof without a complete registration is ignored and queues nothing",
         [](Companion& t) {
             const Reg reg = make_reg("jack", t.wallet_address(), 16, t.wallet_address());
             const std::string stray(64, 'c');
             // nlohmann::json turns a braced list into an object when each element is a pair that
             // starts with a string; {H + 1, hash} starts with a number and stays an array. The
             // first proof belongs to a registration saved without number and collision hash, the
             // second to a txid with no registration at all.
             t.wallet->storage().put(
                 "cash_accounts_data",
                 {{"wallet_reg_tx",
                   {{reg.txid, create_registration("jack", t.wallet_address())->to_dict()}}},
                  {"ext_reg_tx", json::object()},
                  {"verified_tx",
                   {{reg.txid, {H + 1, std::string(64, 'a')}},
                    {stray, {H + 1, std::string(64, 'b')}}}},
                  {"minimal_ch_cache", json::array()}});
             // Opened again on the same storage, so the companion loads what was just put there.
             // Neither proof survives the load, but the incomplete registration is kept.
             t.open(TestDeterministicWallet::reopen(t.wallet->storage_ptr()));
             EXPECT_TRUE(t.ca->v_tx().empty());
             EXPECT_TRUE(t.ca->get_unverified_txs().empty());
             EXPECT_EQ(keys(t.ca->wallet_reg_tx()), std::set<std::string>{reg.txid});
         }},
        {"a stored preference naming no entry gives the last entry",
         [](Companion& t) {
             const Address a = t.wallet_address();
             const Info first("kim", a, 140, "1111111111", "", std::string(64, '1'));
             const Info second("lee", a, 141, "2222222222", "", std::string(64, '2'));
             EXPECT_FALSE(t.ca->get_address_default({}));
             EXPECT_EQ(t.ca->get_address_default({first, second}), second);
             // The preference matches on name without regard to case, on number and on collision
             // hash, but not on the txid, which is "x" here. Further down, a hash that differs in
             // its last digit already matches no entry, and the last one is returned.
             t.ca->set_address_default(Info("KIM", a, 140, "1111111111", "", "x"));
             EXPECT_EQ(t.ca->get_address_default({first, second}), first);
             t.ca->set_address_default(Info("kim", a, 140, "1111111112", "", "x"));
             EXPECT_EQ(t.ca->get_address_default({first, second}), second);
             // Only an Address can carry a preference.
             t.ca->set_address_default(
                 Info("kim", UnknownAddress(bytes{1}), 140, "1111111111", "", "x"));
             // Three calls leave one entry: the second replaced the first under the same address,
             // and the third was ignored.
             EXPECT_EQ(t.wallet->storage().get("cash_accounts_address_defaults").size(), 1u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Stops the previous row's threads while `wallet` still points at that wallet; open() then
        // replaces it. `started` is cleared for the rows that do not call start(), as the next
        // TearDown would otherwise stop threads that were not started.
        TearDown();
        started = false;
        open(TestDeterministicWallet::create());
        // A fatal assertion in a row returns from its lambda only, so the rows after it still run.
        c.run(*this);
    }
}

TEST_F(Companion, VerificationFailureByReason) {
    start();
    // Both flags agree in each row of the table: a registration is either kept whole for later or
    // removed from queue and map together. error_response, misc_failure and a reason the companion
    // does not know keep it; the other four drop it.
    struct Row {
        std::string reason;
        bool queued; // still in ext_unverif
        bool ext;    // still in ext_reg_tx
    };
    const std::vector<Row> rows = {
        {"inner_node_tx", false, false},   {"missing_header", false, false},
        {"merkle_mismatch", false, false}, {"error_response", true, true},
        {"misc_failure", true, true},      {"tx_not_found", false, false},
        {"no such reason", true, true},
    };
    uint32_t seed = 40;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reason);
        const Reg reg = make_reg("mo", test::foreign_address(seed), seed);
        ++seed;
        // Number and collision hash are given directly, which makes the script complete without a
        // block. None is needed, because verification_failed is called by hand and no proof is
        // fetched.
        ca->add_ext_tx(reg.txid,
                       from_script(reg.script, {.number = 150, .collision_hash = "1234512345"}));
        // Cleared after add_ext_tx, so that the single event counted below comes from
        // verification_failed.
        net->clear_events();
        ca->verification_failed(reg.txid, row.reason);
        EXPECT_EQ(ca->get_unverified_txs().count(reg.txid) != 0, row.queued);
        EXPECT_EQ(ca->ext_reg_tx().count(reg.txid) != 0, row.ext);
        const auto events = net->events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, "ca_verification_failed");
        EXPECT_EQ(std::any_cast<std::shared_ptr<CashAcct>>(events[0].args.at(0)), ca);
        EXPECT_EQ(std::any_cast<std::string>(events[0].args.at(1)), reg.txid);
        EXPECT_EQ(std::any_cast<std::string>(events[0].args.at(2)), row.reason);
    }
    // A registration without a complete script is dropped whatever the reason, from every map
    // that could bring it back: a proof that failed is not asked for again.
    for (const std::string reason : {"error_response", "merkle_mismatch", "tx_not_found"}) {
        SCOPED_TRACE("incomplete, " + reason);
        const Reg reg = make_reg("nia", test::foreign_address(seed), seed);
        ++seed;
        // The height gives a number but no collision hash, so the script stays incomplete.
        // error_response, which keeps a complete registration in the table above, drops this one
        // as well.
        ca->add_ext_incomplete_tx(reg.txid, H + 50, from_script(reg.script));
        ASSERT_EQ(ca->ext_incomplete_tx().count(reg.txid), 1u);
        ca->verification_failed(reg.txid, reason);
        EXPECT_EQ(ca->get_unverified_txs().count(reg.txid), 0u);
        EXPECT_EQ(ca->ext_incomplete_tx().count(reg.txid), 0u);
        EXPECT_EQ(ca->ext_reg_tx().count(reg.txid), 0u);
    }
    EXPECT_EQ(net->locked_events(), 0);
}

TEST_F(Companion, WalletHooksFollowTheWalletsOwnProofs) {
    const Reg reg = make_reg("ada", wallet_address(), 95, wallet_address());
    const ChainBlock& block = blocks.add_block(H + 90, {reg.txid});
    // There is no start() in this test: the companion follows the wallet's calls without a network
    // or a verifier of its own.
    wallet_proves(reg, block);
    ASSERT_TRUE(ca->is_verified(reg.txid));
    EXPECT_EQ(txids(ca->get_wallet_cashaccounts()), std::vector<std::string>{reg.txid});
    const Info info = ca->get_wallet_cashaccounts().at(0);
    // The expected Info is worked out from script and block, so this also checks the number and
    // collision hash that the wallet's proof filled in.
    EXPECT_EQ(info, Info::from_script(*completed(reg, block), reg.txid));

    // Back in the mempool: the proof goes, the registration stays the wallet's.
    wallet->add_unverified_tx(reg.txid, 0);
    EXPECT_FALSE(ca->is_verified(reg.txid));
    EXPECT_TRUE(ca->get_wallet_cashaccounts().empty());
    EXPECT_EQ(keys(ca->wallet_reg_tx()), std::set<std::string>{reg.txid});

    // Proven again, then removed from the history: nothing of it is left.
    wallet->add_verified_tx(reg.txid, mined(block), block.header);
    ASSERT_TRUE(ca->is_verified(reg.txid));
    wallet->remove_transaction(reg.txid);
    EXPECT_FALSE(ca->is_verified(reg.txid));
    EXPECT_TRUE(ca->wallet_reg_tx().empty());
    EXPECT_TRUE(ca->find_verified("ada").empty());
}

TEST_F(Companion, UndoTouchesOnlyExternalProofsAtOrAboveTheHeightWhoseHeaderChanged) {
    start();
    const Reg below = make_reg("oli", test::foreign_address(61), 61);
    const Reg kept = make_reg("pam", test::foreign_address(62), 62);
    const Reg changed = make_reg("quin", test::foreign_address(63), 63);
    const Reg missing = make_reg("rex", test::foreign_address(64), 64);
    const Reg own = make_reg("sue", wallet_address(), 65, wallet_address());
    // b1 to b4 are references used after later add_block calls, so they rely on the chain helper
    // leaving its earlier blocks in place.
    const ChainBlock& b1 = blocks.add_block(H + 1, {below.txid});
    const ChainBlock& b2 = blocks.add_block(H + 2, {kept.txid});
    const ChainBlock& b3 = blocks.add_block(H + 3, {changed.txid, own.txid});
    const ChainBlock& b4 = blocks.add_block(H + 4, {missing.txid});
    for (const auto& [reg, block] : {std::pair{&below, &b1}, std::pair{&kept, &b2},
                                     std::pair{&changed, &b3}, std::pair{&missing, &b4}})
        ca->add_ext_tx(reg->txid, completed(*reg, *block));
    net->run_verifier();
    wallet_proves(own, b3);
    // Four external proofs and one of the wallet's. All five have to exist before the undo, or a
    // missing one would look as if it had been undone.
    ASSERT_EQ(ca->v_tx().size(), 5u);

    // The other chain: the same block at H+2, another at H+1 and H+3, none at H+4.
    TempDir other;
    ChainBlocks fork(other.path());
    fork.add_block(H + 1, {below.txid}, 1);
    fork.add_block(H + 2, {kept.txid});
    fork.add_block(H + 3, {changed.txid, own.txid}, 1);
    // `below` stays although its block changed, because H + 1 is under the given height; `kept`
    // meets the same header on both chains. `changed` meets another header and `missing` meets
    // none, so these two are undone. `own` is in the same block as `changed`, but its proof is the
    // wallet's to undo.
    EXPECT_EQ(ca->undo_verifications(*fork.chain(), H + 2),
              (std::set<std::string>{changed.txid, missing.txid}));
    EXPECT_EQ(keys(ca->v_tx()), (std::set<std::string>{below.txid, kept.txid, own.txid}));
    EXPECT_EQ(ca->get_unverified_txs(),
              (std::map<std::string, int>{{changed.txid, H + 3}, {missing.txid, H + 4}}));
    // Undone proofs leave the indexes too.
    EXPECT_TRUE(ca->find_verified("quin").empty());
    EXPECT_EQ(txids(ca->find_verified("pam")), std::vector<std::string>{kept.txid});
}

TEST_F(Companion, SavedStateHasTheFileShapeAndLoadsBack) {
    start();
    const Reg own = make_reg("Tom", wallet_address(), 70, wallet_address());
    const Reg proven = make_reg("uma", test::foreign_address(71), 71);
    const Reg waiting = make_reg("vic", test::foreign_address(72), 72);
    const ChainBlock& block = blocks.add_block(H + 60, {own.txid, proven.txid, waiting.txid});
    wallet_proves(own, block);
    ca->add_ext_tx(proven.txid, completed(proven, block));
    net->run_verifier();
    // Added after run_verifier so that it stays unproven. The saved state then holds a wallet
    // registration, a proven external one and one that still waits.
    ca->add_ext_tx(waiting.txid, completed(waiting, block));
    const Info uma = ca->find_verified("uma").at(0);
    const std::string first_digit = uma.collision_hash().substr(0, 1);
    ca->minimal_ch_cache()->put({"uma", 160, uma.collision_hash()}, first_digit);
    // An entry without a value is not written: the expected state below lists the other one alone.
    ca->minimal_ch_cache()->put({"tom", 160, "9876543210"}, std::nullopt);
    ca->save();

    // The queue is not part of the stored state; on loading it is filled again from the external
    // registration that has no proof. The cache entry has four members, so json keeps it as an
    // array instead of making an object of it.
    const json expected = {
        {"wallet_reg_tx", {{own.txid, completed(own, block)->to_dict()}}},
        {"ext_reg_tx",
         {{proven.txid, completed(proven, block)->to_dict()},
          {waiting.txid, completed(waiting, block)->to_dict()}}},
        {"verified_tx", {{own.txid, {H + 60, block.hash}}, {proven.txid, {H + 60, block.hash}}}},
        {"minimal_ch_cache", {{"uma", 160, uma.collision_hash(), first_digit}}},
    };
    const json stored = wallet->storage().get("cash_accounts_data");
    EXPECT_EQ(stored, expected) << stored.dump(1);
    const json own_dict = stored["wallet_reg_tx"][own.txid];
    EXPECT_EQ(own_dict["number"], 160);
    EXPECT_EQ(own_dict["script"], bh2u(own.script));
    EXPECT_TRUE(own_dict["collision_hash"].is_string());

    const auto before_w = ca->wallet_reg_tx();
    const auto before_v = ca->v_tx();
    const std::string expected_minimal = "uma#160." + first_digit + ";";
    // The text ends in the one cached digit instead of the full collision hash, and H + 60 gives
    // the number 160. Getting the same text after reopening shows that the cache was loaded too.
    EXPECT_EQ(ca->fmt_info(uma), expected_minimal);
    // The threads stop before the wallet is replaced, and the reopened wallet is not started, so
    // what its companion knows comes from storage and not from a verifier.
    wallet->stop_threads();
    started = false;
    open(TestDeterministicWallet::reopen(wallet->storage_ptr()));
    EXPECT_EQ(keys(ca->wallet_reg_tx()), keys(before_w));
    EXPECT_TRUE(ca->wallet_reg_tx().at(own.txid).script->equals(*before_w.at(own.txid).script));
    EXPECT_EQ(keys(ca->ext_reg_tx()), (std::set<std::string>{proven.txid, waiting.txid}));
    EXPECT_EQ(ca->v_tx(), before_v);
    // Only the unproven registration waits for the verifier again.
    EXPECT_EQ(ca->get_unverified_txs(), (std::map<std::string, int>{{waiting.txid, H + 60}}));
    EXPECT_EQ(ca->fmt_info(uma), expected_minimal);
    ca->save();
    EXPECT_EQ(wallet->storage().get("cash_accounts_data"), expected);

    // Broken entries are skipped one by one, the wallet still opens, txids are lower-cased.
    json broken = expected;
    // Without this registration its entry in verified_tx refers to nothing, so the proof is
    // dropped with it and v_tx ends up with the wallet's own txid.
    broken["ext_reg_tx"][proven.txid]["script"] = "zz";
    broken["ext_reg_tx"][std::string(64, '9')] = {{"script", "6a"}};
    broken["ext_reg_tx"]["not a txid"] = completed(waiting, block)->to_dict();
    std::string upper = own.txid;
    // ::toupper names a single function, while std::toupper can be an overload set from which
    // transform could not deduce its argument. The stored proof keeps the txid in lower case, so
    // the two meet only if the key is lower-cased on loading.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    broken["wallet_reg_tx"] = {{upper, completed(own, block)->to_dict()}};
    // An unreadable proof does not cost the registration: it stays and is queued at H + 60, as
    // before.
    broken["verified_tx"][waiting.txid] = "nonsense";
    broken["minimal_ch_cache"].push_back({"x", "not a number", "1", "2"});
    wallet->storage().put("cash_accounts_data", broken);
    {
        test::VerboseCapture capture;
        open(TestDeterministicWallet::reopen(wallet->storage_ptr()));
        EXPECT_NE(capture.finish().find(proven.txid), std::string::npos);
    }
    EXPECT_EQ(keys(ca->wallet_reg_tx()), std::set<std::string>{own.txid});
    EXPECT_EQ(keys(ca->ext_reg_tx()), std::set<std::string>{waiting.txid});
    EXPECT_EQ(keys(ca->v_tx()), std::set<std::string>{own.txid});
    EXPECT_EQ(ca->get_unverified_txs(), (std::map<std::string, int>{{waiting.txid, H + 60}}));
    EXPECT_EQ(ca->minimal_ch_cache()->size(), 1u);
}

TEST_F(Companion, EventsFireUnlockedAndOneWalletUpdatedOnceUpToDate) {
    start();
    const Reg a = make_reg("wes", test::foreign_address(80), 80);
    const Reg b = make_reg("xia", test::foreign_address(81), 81);
    const Reg own = make_reg("yul", wallet_address(), 82, wallet_address());
    const ChainBlock& block = blocks.add_block(H + 70, {a.txid, b.txid, own.txid});
    ca->add_ext_tx(a.txid, completed(a, block));
    ca->add_ext_tx(b.txid, completed(b, block));
    net->clear_events();
    // The verifier works through the queue in ascending order of txid. The ids are hashes, so
    // which of the two comes first is computed here.
    EXPECT_EQ(net->run_verifier(),
              (std::vector<std::string>{std::min(a.txid, b.txid), std::max(a.txid, b.txid)}));
    auto names = net->event_names();
    EXPECT_EQ(names,
              (std::vector<std::string>{"ca_verified_tx", "ca_verified_tx", "wallet_updated"}));
    const auto events = net->events();
    EXPECT_EQ(std::any_cast<std::shared_ptr<Abstract_Wallet>>(events.back().args.at(0)), wallet);
    EXPECT_EQ(std::any_cast<std::shared_ptr<CashAcct>>(events[0].args.at(0)), ca);
    const Reg& lower = a.txid < b.txid ? a : b;
    EXPECT_EQ(std::any_cast<Info>(events[0].args.at(1)),
              Info::from_script(*completed(lower, block), lower.txid));
    EXPECT_TRUE(ca->is_up_to_date());
    // Nothing more to do: no second "wallet_updated".
    net->clear_events();
    EXPECT_TRUE(net->run_verifier().empty());
    EXPECT_TRUE(net->events().empty());

    // The wallet's own verifier: the hooks run under the wallet lock, the events after it.
    wallet_proves(own, block);
    wallet->verification_failed(own.txid, "misc_failure");
    names = net->event_names();
    // The wallet may fire events of its own as well, so the test counts one name and looks at the
    // last instead of comparing the whole list. The size check keeps back() valid.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(std::count(names.begin(), names.end(), "ca_verified_tx"), 1);
    EXPECT_EQ(names.back(), "ca_verification_failed");
    EXPECT_EQ(net->locked_events(), 0);

    // Stopping releases the companion's verifier.
    auto spv = net->verifier;
    wallet->stop_threads();
    started = false;
    spv->run();
    EXPECT_EQ(net->removed.size(), 1u);
}

TEST_F(Companion, PublishedRegistrationIsProvenAgainstItsRealBlock) {
    start();
    blocks.add_jonathan_block();
    // Completed from a block the local chain does not hold: the proof decides.
    const std::string other_block(64, 'e');
    ca->add_ext_tx(jonathan::TXID, jonathan_script(other_block));
    // Guards the setup: if the other block hash gave the same digits, the test could not tell
    // which block they came from.
    EXPECT_NE(jonathan_script(other_block)->collision_hash(), "5876958390");
    EXPECT_EQ(net->run_verifier(), std::vector<std::string>{jonathan::TXID});
    ASSERT_TRUE(ca->is_verified(jonathan::TXID));
    const Info expected("Jonathan",
                        Address::from_string("qr4aadjrpu73d2wxwkxkcrt6gqxgu6a7usxfm96fst"), 100,
                        "5876958390", "\u262F", jonathan::TXID);
    EXPECT_EQ(ca->get_verified("Jonathan#100;"), expected);
    // The empty second argument prints no collision digits, and the third adds the emoji. Without
    // them, as in the next line, no minimal hash is cached and no server can be asked, so all ten
    // digits appear.
    EXPECT_EQ(ca->fmt_info(expected, "", true), "Jonathan#100; \u262F");
    EXPECT_EQ(ca->fmt_info(expected), "Jonathan#100.5876958390;");

    // A proven txid keeps the proven block's values whatever the caller completed it with.
    ca->add_ext_tx(jonathan::TXID, jonathan_script(other_block));
    EXPECT_EQ(ca->find_verified("jonathan"), std::vector<Info>{expected});
    EXPECT_EQ(ca->ext_reg_tx().at(jonathan::TXID).script->collision_hash(), "5876958390");
    EXPECT_TRUE(ca->get_unverified_txs().empty());

    // Queries by address.
    const Address jaddr = std::get<Address>(expected.address());
    // No list selects all proven accounts and an empty list selects none. The last argument turns
    // the choice round: excluding nothing gives the account, excluding its address gives nothing.
    // The address is not the wallet's, hence the empty result at the end.
    EXPECT_EQ(ca->get_cashaccounts(std::nullopt), std::vector<Info>{expected});
    EXPECT_EQ(ca->get_cashaccounts(std::vector<Address>{jaddr}), std::vector<Info>{expected});
    EXPECT_TRUE(ca->get_cashaccounts(std::vector<Address>{}).empty());
    EXPECT_EQ(ca->get_cashaccounts(std::vector<Address>{}, true), std::vector<Info>{expected});
    EXPECT_TRUE(ca->get_cashaccounts(std::vector<Address>{jaddr}, true).empty());
    EXPECT_TRUE(ca->get_wallet_cashaccounts().empty());
}

TEST_F(Companion, ArgumentsAndIncompleteRegistrations) {
    start();
    const Reg reg = make_reg("zed", test::foreign_address(90), 90);
    const ChainBlock& block = blocks.add_block(H + 80, {reg.txid});
    struct Bad {
        std::function<void()> call;
        const char* text;
    };
    // In order: a registration without block data, an output that is no registration, a height one
    // below activation, a malformed txid and a null script. The texts are compared exactly, and an
    // exception of another type would pass the catch below and fail the test.
    const std::vector<Bad> bad = {
        {[&] { ca->add_ext_tx(reg.txid, from_script(reg.script)); },
         "Please pass an 'is_complete' script to add_ext_tx"},
        {[&] {
             ca->add_ext_tx(reg.txid, std::make_shared<const zelvar::ScriptOutput>(reg.script));
         },
         "Please pass an 'is_complete' script to add_ext_tx"},
        {[&] { ca->add_ext_incomplete_tx(reg.txid, H - 1, from_script(reg.script)); },
         "bad block height"},
        {[&] { ca->add_ext_incomplete_tx("nope", H, from_script(reg.script)); },
         "bad args to add_ext_incomplete_tx"},
        {[&] { ca->add_ext_incomplete_tx(reg.txid, H, nullptr); },
         "bad args to add_ext_incomplete_tx"},
    };
    for (const Bad& b : bad) {
        try {
            b.call();
            ADD_FAILURE() << "no error for " << b.text;
        } catch (const ArgumentError& e) {
            EXPECT_STREQ(e.what(), b.text);
        }
    }
    EXPECT_TRUE(ca->get_unverified_txs().empty());

    // Known by height only, completed by the proof, then an ordinary external registration.
    ca->add_ext_incomplete_tx(reg.txid, H + 80, from_script(reg.script));
    // The height alone gives the number, 80 + 100. The collision hash needs the block's hash,
    // which arrives with the proof.
    EXPECT_EQ(ca->ext_incomplete_tx().at(reg.txid).script->number(), 180);
    EXPECT_EQ(ca->get_unverified_txs(), (std::map<std::string, int>{{reg.txid, H + 80}}));
    net->run_verifier();
    EXPECT_TRUE(ca->ext_incomplete_tx().empty());
    ASSERT_EQ(keys(ca->ext_reg_tx()), std::set<std::string>{reg.txid});
    EXPECT_TRUE(ca->ext_reg_tx().at(reg.txid).script->equals(*completed(reg, block)));
    // The third argument narrows by collision hash: an empty one fits the entry, while "x" cannot,
    // since the hash consists of digits.
    EXPECT_EQ(ca->find_verified("ZED", 180, "").size(), 1u);
    EXPECT_TRUE(ca->find_verified("zed", 181).empty());
    EXPECT_TRUE(ca->find_verified("zed", 180, "x").empty());

    // A history rebuild starts from nothing.
    ca->on_clear_history();
    EXPECT_TRUE(ca->ext_reg_tx().empty());
    EXPECT_TRUE(ca->v_tx().empty());
    EXPECT_TRUE(ca->find_verified("zed").empty());
}

} // namespace
