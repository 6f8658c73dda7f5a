// Signing a wallet's spends: the signing slots of each kind, key stores that can sign, ECDSA
// and Schnorr signatures checked by the curve layer, multisig cosigning, passwords, input
// values from a server, device key stores, the Schnorr choice, messages, key export and
// sweeping outside keys.

#include <gtest/gtest.h>

#include "tests/fixtures/fixture_kinds.h"
#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/crypto/ecc.h"
#include "zelvar/crypto/schnorr.h"
#include "zelvar/wallet/wallet.h"

namespace {

using namespace zelvar;
using zelvar::test::error_of;
using zelvar::test::FakeServer;
using zelvar::test::fixture_bip32_keystore;
using zelvar::test::FixtureDeterministicWallet;
using zelvar::test::FixtureImportedAddressWallet;
using zelvar::test::FixtureImportedKeyWallet;
using zelvar::test::foreign_address;
using zelvar::test::TxBuilder;

const Password PW = std::string("correct horse");

// A 32-byte secret of small integer k, and its WIF.
bytes secret_of(uint8_t k) {
    bytes s(32, 0);
    s[31] = k;
    // The top byte is set as well, so secret_of(3) is 0x11, thirty zero bytes and 0x03, not the
    // number 3 itself. The curve order starts with 0xff, so the secret is below it and valid.
    s[0] = 0x11;
    return s;
}
std::string wif_of(uint8_t k, bool compressed = true, const char* type = "p2pkh") {
    return serialize_privkey(secret_of(k), compressed, type);
}

// A foreign transaction paying `value` to `address`; `salt` keeps transactions distinct.
TransactionPtr funding_tx(const Address& address, int64_t value, uint32_t salt) {
    TxBuilder b;
    // Output 0 pays 1000 elsewhere, so the coin of interest is output 1 and code that reads the
    // wrong output sees the wrong value. The salt enters both the spent index and the input's key.
    b.add_p2pkh_input(std::string(64, 'a'), salt, zelvar::test::test_pubkey(700 + salt))
        .add_output(foreign_address(salt), 1000)
        .add_output(address, value);
    return b.build();
}

// Records the funding transaction in the wallet and the address's history; the coin is
// output 1 of the returned transaction.
std::string fund(Abstract_Wallet& w, const Address& address, int64_t value, uint32_t salt) {
    TransactionPtr tx = funding_tx(address, value, salt);
    const std::string id = *tx->txid();
    // The transaction goes in before the history that names it, so the wallet can already find it
    // when the callback runs.
    w.add_transaction(id, tx);
    // The callback is given the whole history, so the new entry at height 100 is appended to what
    // is there, and fund can be called again for the same address.
    TxHistory hist = w.get_address_history(address);
    hist.emplace_back(id, 100);
    w.receive_history_callback(address, hist, {});
    return id;
}

Coin coin_of(const Address& a, const std::string& txid, int64_t value) {
    return Coin{a, value, txid, 1, 100, false, false, std::nullopt};
}

// Every input is complete and each of its signatures verifies against its key.
void expect_signatures_verify(const Transaction& tx) {
    EXPECT_EQ(zelvar::test::signature_faults(tx), "");
}

size_t signatures_present(const Transaction& tx) {
    size_t n = 0;
    for (const auto& in : tx.inputs())
        for (const auto& s : in.signatures)
            n += !s.empty();
    return n;
}

// A device key store that records what it was given instead of signing.
class RecordingHardwareKeyStore : public Hardware_KeyStore {
  public:
    explicit RecordingHardwareKeyStore(const std::string& xpub_text)
        : Hardware_KeyStore(json{{"xpub", xpub_text}}) {}
    std::string hw_type() const override { return "recorder"; }
    bytes sign_message(const KeyDerivation&, byte_span, const Password&) override {
        throw UserCancelled();
    }
    bytes decrypt_message(const KeyDerivation&, std::string_view, const Password&) override {
        throw UserCancelled();
    }
    // What was passed in is copied before the throw, so tests can read it after a cancelled call.
    // The list of previous transactions is cleared first and describes the latest call, while
    // calls keeps counting.
    void sign_transaction(Transaction& tx, const Password&, bool) override {
        ++calls;
        prev_tx_present.clear();
        for (const auto& in : tx.inputs())
            prev_tx_present.push_back(in.prev_tx != nullptr);
        output_info = tx.output_info;
        if (cancel)
            throw UserCancelled();
    }
    int calls = 0;
    bool cancel = true;
    std::vector<bool> prev_tx_present;
    json output_info;
};

// Seed 1 is used again for watching-only and device stores, so those share this wallet's addresses
// without its private key.
std::shared_ptr<FixtureDeterministicWallet> standard_wallet(const Password& pw = PW) {
    return FixtureDeterministicWallet::create({fixture_bip32_keystore(1, pw)});
}

// 2-of-3 over the stores of seeds 1, 2, 3; `with_keys` says which hold their private half.
std::shared_ptr<FixtureDeterministicWallet> multisig_wallet(std::array<bool, 3> with_keys) {
    // The third argument makes a store watching-only. The three xpubs are the same whichever flags
    // are set, so all wallets made here have the same addresses, and cosigner tests can hand a
    // transaction from one to another.
    std::vector<KeyStorePtr> stores;
    for (int i = 0; i < 3; ++i)
        stores.push_back(
            fixture_bip32_keystore(static_cast<uint8_t>(i + 1), PW, !with_keys[size_t(i)]));
    return FixtureDeterministicWallet::create(stores, 2);
}

// ---------------------------------------------------------------------------------------------
// Signing slots

TEST(WalletSignSlots, EachKindFillsItsSlots) {
    auto standard = standard_wallet();
    auto multi = multisig_wallet({true, true, false});
    auto imported = FixtureImportedKeyWallet::create({wif_of(1)}, PW);
    const Address watched = foreign_address(42);
    auto addresses = FixtureImportedAddressWallet::create({watched});

    struct Case {
        const char* name;
        Abstract_Wallet* w;
        Address a;
        TxInType type;
        std::vector<std::string> x_pubkeys;
        size_t slots;
        // Unset here for the imported address alone: the wallet knows its script but no key, and
        // the one slot is named by "fd" plus that script.
        std::optional<int> num_sig;
    };
    const Address sa = standard->get_receiving_addresses()[1];
    const Address ma = multi->get_change_addresses()[2];
    const Address ia = imported->get_receiving_addresses()[0];
    std::vector<std::string> multi_names;
    // Names are listed in key store order, not in the sorted key order of the script.
    for (auto* ks : multi->get_keystores())
        multi_names.push_back(dynamic_cast<Xpub*>(ks)->get_xpubkey(1, 2));
    const Case cases[] = {
        {"standard",
         standard.get(),
         sa,
         TxInType::p2pkh,
         {dynamic_cast<Xpub*>(standard->get_keystore())->get_xpubkey(0, 1)},
         1,
         1},
        {"2-of-3", multi.get(), ma, TxInType::p2sh, multi_names, 3, 2},
        {"imported key",
         imported.get(),
         ia,
         TxInType::p2pkh,
         {public_key_from_private_key(secret_of(1), true)},
         1,
         1},
        {"imported address",
         addresses.get(),
         watched,
         TxInType::p2pkh,
         {"fd" + watched.to_script_hex()},
         1,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string txid = fund(*c.w, c.a, 50000, 1);
        const TxInput in = c.w->add_input_info(coin_of(c.a, txid, 0));
        EXPECT_EQ(in.type, c.type);
        EXPECT_EQ(in.value, 50000); // from the address's received coins, not the record
        EXPECT_EQ(in.x_pubkeys, c.x_pubkeys);
        EXPECT_EQ(in.signatures, std::vector<std::string>(c.slots, ""));
        EXPECT_EQ(in.num_sig, c.num_sig);
        EXPECT_FALSE(in.pubkeys); // derived and sorted when signing
    }
    // A foreign coin stays as it is.
    const TxInput foreign = standard->add_input_info(coin_of(foreign_address(3), "ab", 7));
    // No key of this wallet fits the address, so no slots are added and the value given, 7, is
    // kept.
    EXPECT_FALSE(foreign.x_pubkeys);
    EXPECT_EQ(foreign.value, 7);
}

// ---------------------------------------------------------------------------------------------
// Signing

class WalletSign : public ::testing::Test {
  protected:
    // Two coins of 60000 and 40000, 100000 in all; the tests for coin selection and fees count on
    // these sums.
    void SetUp() override {
        w = standard_wallet();
        a0 = w->get_receiving_addresses()[0];
        a1 = w->get_receiving_addresses()[1];
        t0 = fund(*w, a0, 60000, 1);
        t1 = fund(*w, a1, 40000, 2);
    }
    TransactionPtr spend(Abstract_Wallet& wallet, const std::vector<Coin>& coins,
                         bool schnorr = false) {
        std::vector<TxInput> inputs;
        for (const Coin& c : coins)
            inputs.push_back(wallet.add_input_info(c));
        // The single output of 90000 leaves a fee of 10000 when both coins are spent. Tests that
        // pass one coin spend less than they pay out, and stop before any signature is made.
        return Transaction::from_io(
            std::move(inputs), {TxOutput{TYPE_ADDRESS, foreign_address(9), 90000}}, 0, schnorr);
    }
    std::shared_ptr<FixtureDeterministicWallet> w;
    Address a0 = foreign_address(0), a1 = foreign_address(0);
    std::string t0, t1;
};

TEST_F(WalletSign, SignsWithEcdsaAndSchnorr) {
    for (bool schnorr : {false, true}) {
        SCOPED_TRACE(schnorr ? "Schnorr" : "ECDSA");
        auto tx = spend(*w, {coin_of(a0, t0, 60000), coin_of(a1, t1, 40000)}, schnorr);
        // can_sign asks for an empty slot as well as a key, which is why it turns false again once
        // signing is done.
        EXPECT_TRUE(w->can_sign(*tx));
        w->sign_transaction(*tx, PW);
        expect_signatures_verify(*tx);
        for (size_t i = 0; i < 2; ++i)
            EXPECT_EQ(tx->is_schnorr_signed(i), schnorr);
        EXPECT_FALSE(w->can_sign(*tx)); // complete
        // The network form reads back complete with the same id.
        Transaction back(*tx->raw());
        EXPECT_TRUE(back.is_complete());
        EXPECT_EQ(back.txid(), tx->txid());
    }
}

// mktx chooses from the spendable coins, pays, sends change home and signs in one call.
TEST_F(WalletSign, MktxBuildsAndSigns) {
    zelvar::test::TempDir tmp;
    // The functions give the configuration directly in memory, with a rate of 1000 per kB, so the
    // fee does not depend on the machine that runs the test.
    auto config = SimpleConfig::create(
        {{"zelvar_path", (tmp.path() / "data").string()}},
        [](const std::optional<std::filesystem::path>&) {
            return json{{"config_version", 2}, {"fee_per_kb", 1000}};
        },
        [] { return std::optional<std::filesystem::path>(); });
    const Address to = foreign_address(9);
    // 70000 is more than either coin holds, so both have to be chosen and the input value is
    // 100000.
    auto tx = w->mktx({PaymentOutput{TYPE_ADDRESS, to, int64_t{70000}}}, PW, *config);
    ASSERT_TRUE(tx->is_complete());
    expect_signatures_verify(*tx);
    int64_t paid = 0, change = 0;
    for (const TxOutput& o : tx->outputs()) {
        const Address* a = std::get_if<Address>(&o.destination);
        ASSERT_TRUE(a);
        (*a == to ? paid : change) += o.value;
        if (!(*a == to)) {
            EXPECT_TRUE(w->is_change(*a));
        }
    }
    EXPECT_EQ(paid, 70000);
    EXPECT_EQ(tx->input_value(), 100000);
    EXPECT_GT(change, 0);
    // What goes in must come out: 100000 - 70000 - change is the fee, and the change above zero
    // shows that the remainder did not all become fee.
    EXPECT_EQ(tx->input_value() - paid - change, tx->get_fee());

    // One satoshi more than the wallet holds, so it could not be paid even without a fee.
    EXPECT_THROW(w->mktx({PaymentOutput{TYPE_ADDRESS, to, int64_t{100001}}}, PW, *config),
                 zelvar::NotEnoughFunds);
}

TEST_F(WalletSign, CanSignNeedsAnEmptySlotOfAnOwnStore) {
    auto other = FixtureDeterministicWallet::create({fixture_bip32_keystore(7, PW)});
    auto tx = spend(*w, {coin_of(a0, t0, 60000)});
    EXPECT_TRUE(w->can_sign(*tx));
    EXPECT_FALSE(other->can_sign(*tx));
    // Same seed as w, so it has the same addresses and key names, but without the private half the
    // answer is still no. Signing with it returns quietly, whatever the password, and leaves the
    // slots empty.
    auto watching =
        FixtureDeterministicWallet::create({fixture_bip32_keystore(1, std::nullopt, true)});
    EXPECT_FALSE(watching->can_sign(*tx));
    watching->sign_transaction(*tx, PW); // nothing for a watching-only wallet
    EXPECT_EQ(signatures_present(*tx), 0u);
}

TEST_F(WalletSign, FdSignerNamesAreSignedThroughWalletAdvice) {
    // A cosigner that knows only the script names the input by "fd" + script.
    TxInput in;
    in.prevout_hash = t0;
    in.prevout_n = 1;
    in.address = a0;
    in.type = TxInType::p2pkh;
    in.value = 60000;
    // Names the slot by "fd" and the script, which tells a key store nothing about chain or index.
    // The number of signatures needed is then set by hand.
    zelvar::sig_info::imported_address(in, a0);
    in.num_sig = 1;
    auto tx = Transaction::from_io({in}, {TxOutput{TYPE_ADDRESS, foreign_address(9), 50000}});
    EXPECT_TRUE(w->can_sign(*tx));
    auto* ks = dynamic_cast<BIP32_KeyStore*>(w->get_keystore());
    // The wallet supplies what the name lacks: after can_sign the key store holds chain 0, index 0
    // for a0.
    EXPECT_EQ(ks->wallet_advice.at(a0), (std::pair<uint32_t, uint32_t>(0, 0)));
}

TEST_F(WalletSign, WrongPasswordFailsBeforeAnySignature) {
    auto tx = spend(*w, {coin_of(a0, t0, 60000)});
    EXPECT_THROW(w->sign_transaction(*tx, std::string("wrong")), InvalidPassword);
    EXPECT_THROW(w->sign_transaction(*tx, std::nullopt), InvalidPassword);
    EXPECT_EQ(signatures_present(*tx), 0u);
    EXPECT_THROW(w->check_password(std::string("wrong")), InvalidPassword);
    EXPECT_NO_THROW(w->check_password(PW));

    // A 2-of-3 whose first store could sign first: still nothing is signed.
    auto multi = multisig_wallet({true, true, false});
    const Address ma = multi->get_receiving_addresses()[0];
    const std::string mt = fund(*multi, ma, 30000, 5);
    auto mtx = spend(*multi, {coin_of(ma, mt, 30000)});
    EXPECT_THROW(multi->sign_transaction(*mtx, std::string("wrong")), InvalidPassword);
    EXPECT_EQ(signatures_present(*mtx), 0u);
}

TEST(WalletSignMultisig, TwoOfThreeCompletes) {
    // One wallet holding two of the keys.
    auto both = multisig_wallet({true, true, false});
    // Address 3 of this wallet is also address 3 of the two cosigner wallets below, since all
    // three are made from the same xpubs.
    const Address a = both->get_receiving_addresses()[3];
    const std::string t = fund(*both, a, 80000, 3);
    // Each wallet adds its own signing details to the same coin and asks for Schnorr, a request
    // that has to be dropped for a multisig input.
    auto make = [&](Abstract_Wallet& wallet) {
        return Transaction::from_io({wallet.add_input_info(coin_of(a, t, 80000))},
                                    {TxOutput{TYPE_ADDRESS, foreign_address(9), 70000}}, 0,
                                    /*sign_schnorr=*/true);
    };
    auto tx = make(*both);
    both->sign_transaction(*tx, PW);
    expect_signatures_verify(*tx);
    EXPECT_FALSE(tx->is_schnorr_signed(0)); // the network refuses Schnorr in multisig

    // Two cosigners with one key each: the partial form passes from one to the other.
    auto first = multisig_wallet({true, false, false});
    auto second = multisig_wallet({false, false, true});
    // Only the first cosigner learns of the coin. The second is not funded and has no server, so
    // it must be able to sign from what the serialized form carries.
    fund(*first, a, 80000, 3);
    auto partial = make(*first);
    first->sign_transaction(*partial, PW);
    EXPECT_EQ(signatures_present(*partial), 1u);
    EXPECT_FALSE(partial->is_complete());
    // serialize is used here instead of raw because the transaction is incomplete: the empty slots
    // and their key names have to travel along with the one signature.
    Transaction received(partial->serialize());
    EXPECT_TRUE(second->can_sign(received));
    second->sign_transaction(received, PW);
    expect_signatures_verify(received);
}

TEST(WalletSignMultisig, CancelledDeviceIsSkippedAndGetsPrevTxAndChangeInfo) {
    // The device has the xpub of seed 1, so the addresses equal those of a wallet with three
    // software stores. Stores 2 and 3 suffice for the two signatures needed.
    const std::string hw_xpub = fixture_bip32_keystore(1, std::nullopt, true)->xpub;
    auto device = std::make_shared<RecordingHardwareKeyStore>(hw_xpub);
    auto multi = FixtureDeterministicWallet::create(
        {device, fixture_bip32_keystore(2, PW), fixture_bip32_keystore(3, PW)}, 2);
    const Address r0 = multi->get_receiving_addresses()[0];
    const Address r1 = multi->get_receiving_addresses()[1];
    const Address change = multi->get_change_addresses()[4];
    const std::string t0 = fund(*multi, r0, 30000, 1), t1 = fund(*multi, r1, 30000, 2);
    // The outputs total 40000 + 19000 + 500 = 59500 of 60000, leaving 500 as fee. The last one
    // goes back to a receiving address, which separates "own address" from "change" in the check
    // below.
    auto tx = Transaction::from_io({multi->add_input_info(coin_of(r0, t0, 30000)),
                                    multi->add_input_info(coin_of(r1, t1, 30000))},
                                   {TxOutput{TYPE_ADDRESS, foreign_address(9), 40000},
                                    TxOutput{TYPE_ADDRESS, change, 19000},
                                    TxOutput{TYPE_ADDRESS, r0, 500}});
    multi->sign_transaction(*tx, PW);

    // Called once for the whole transaction, not once per input, and not tried again after the
    // cancel.
    EXPECT_EQ(device->calls, 1);
    EXPECT_EQ(device->prev_tx_present, (std::vector<bool>{true, true}));
    EXPECT_EQ(tx->inputs()[0].prev_tx, multi->get_transaction(t0));
    // Only the change output is described, with the xpubs in the order of its keys.
    ASSERT_EQ(device->output_info.size(), 1u);
    const json& info = device->output_info.at(change.to_storage_string());
    EXPECT_EQ(info["index"], json::array({1, 4}));
    EXPECT_EQ(info["m"], 2);
    EXPECT_EQ(info["script_type"], "p2sh");
    std::vector<std::pair<std::string, std::string>> order;
    const auto pubkeys = multi->get_public_keys(change);
    const auto xpubs = multi->get_master_public_keys();
    for (size_t i = 0; i < 3; ++i)
        order.emplace_back(pubkeys[i], xpubs[i]);
    // Pairs of derived key and xpub are sorted by key, since the script lists its keys in sorted
    // order and the xpubs have to match it. Sorting the xpubs themselves could give another order.
    std::sort(order.begin(), order.end());
    json want = json::array();
    for (const auto& p : order)
        want.push_back(p.second);
    EXPECT_EQ(info["xpubs"], want);
    // The software stores completed the transaction after the device cancelled.
    expect_signatures_verify(*tx);
}

// ---------------------------------------------------------------------------------------------
// Input values from a server

TEST_F(WalletSign, MissingValuesComeFromTheServerOnlyWhenTheTxidMatches) {
    auto server = std::make_shared<FakeServer>();
    server->wallet = w;
    w->set_network(server);
    const Address a = w->get_receiving_addresses()[2];
    // Funding transactions the wallet does not hold.
    TransactionPtr good = funding_tx(a, 25000, 11);
    TransactionPtr other = funding_tx(a, 99999, 12);
    // bad_id belongs to a transaction with salt 13 that the server does not hold. For it the
    // server answers with the one of salt 12, whose hash differs and whose value is 99999;
    // accepting that would put a false amount under the signature.
    const std::string good_id = *good->txid(), bad_id = *funding_tx(a, 25000, 13)->txid();
    server->answer("blockchain.transaction.get", good_id, good->str());
    server->answer("blockchain.transaction.get", bad_id, other->str());

    auto input_for = [&](const std::string& h) {
        TxInput in;
        in.prevout_hash = h;
        in.prevout_n = 1;
        in.address = a;
        in.type = TxInType::p2pkh;
        w->add_input_sig_info(in, a);
        return in;
    };
    // An own-wallet funding transaction is used without asking.
    TxInput own = input_for(t0);
    // t0 pays a0 and not a, so the address is changed and the slots are worked out again for it.
    own.address = a0;
    w->add_input_sig_info(own, a0);
    auto tx = Transaction::from_io({input_for(good_id), input_for(bad_id), own},
                                   {TxOutput{TYPE_ADDRESS, foreign_address(9), 20000}});
    w->add_input_values_to_tx(*tx);
    // Read from output 1 of the fetched transaction, which is taken because its hash equals the id
    // asked for.
    EXPECT_EQ(tx->inputs()[0].value, 25000);
    ASSERT_TRUE(tx->inputs()[0].prev_tx);
    EXPECT_EQ(tx->inputs()[0].prev_tx->txid(), good_id);
    EXPECT_FALSE(tx->inputs()[1].value); // the server sent another transaction
    EXPECT_FALSE(tx->inputs()[1].prev_tx);
    EXPECT_EQ(tx->inputs()[2].value, 60000);
    EXPECT_EQ(tx->inputs()[2].prev_tx, w->get_transaction(t0));
    const auto reqs = server->requests();
    // Two requests for three inputs: the one funded by the wallet's own transaction caused none.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "blockchain.transaction.get");
    EXPECT_EQ(reqs[0].params, json::array({good_id}));
    EXPECT_EQ(server->requests_under_lock(), 0);

    // Signing then fails for the input without a value, having asked the server again.
    EXPECT_THROW(w->sign_transaction(*tx, PW), InputValueMissing);
    // Unknown to the server: also left without a value.
    auto tx2 = Transaction::from_io({input_for(std::string(64, 'e'))},
                                    {TxOutput{TYPE_ADDRESS, foreign_address(9), 20000}});
    // A failed look-up is not an exception here; it shows later, when signing finds no value.
    w->add_input_values_to_tx(*tx2);
    EXPECT_FALSE(tx2->inputs()[0].value);
    EXPECT_EQ(server->requests_under_lock(), 0);
    w->set_network(nullptr);
}

// ---------------------------------------------------------------------------------------------
// The Schnorr choice

TEST(WalletSchnorr, ChoiceTable) {
    // With nothing stored, Schnorr is on except where the curve library is fast but offers no fast
    // Schnorr signing.
    const bool default_on = schnorr::has_fast_sign() || !is_using_fast_ecc();
    const std::string hw_xpub = fixture_bip32_keystore(1, std::nullopt, true)->xpub;
    const std::string reason = "Schnorr signatures are disabled for this wallet type.";
    struct Case {
        const char* name;
        std::shared_ptr<Abstract_Wallet> w;
        // null stands for no choice made, 0 for off and 2 for on.
        json stored;
        bool possible, enabled;
    };
    // possible depends on the kind of wallet, enabled on the stored choice too. A stored 2 cannot
    // switch Schnorr on for multisig or a device, and a watching-only wallet may use it but starts
    // with it off.
    const Case cases[] = {
        {"standard, absent", standard_wallet(), nullptr, true, default_on},
        {"standard, 0", standard_wallet(), 0, true, false},
        {"standard, 2", standard_wallet(), 2, true, true},
        {"watching-only, absent",
         FixtureDeterministicWallet::create({fixture_bip32_keystore(1, std::nullopt, true)}),
         nullptr, true, false},
        {"multisig, 2", multisig_wallet({true, false, false}), 2, false, false},
        {"device, 2",
         FixtureDeterministicWallet::create({std::make_shared<RecordingHardwareKeyStore>(hw_xpub)}),
         2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.w->storage().put("sign_schnorr", c.stored);
        // The list starts with an entry so that two things can be seen: a new reason goes to the
        // front, and the list is left alone when Schnorr is possible.
        std::deque<std::string> reasons{"earlier"};
        EXPECT_EQ(c.w->is_schnorr_possible(&reasons), c.possible);
        EXPECT_EQ(c.w->is_schnorr_enabled(), c.enabled);
        if (c.possible)
            EXPECT_EQ(reasons, (std::deque<std::string>{"earlier"}));
        else
            EXPECT_EQ(reasons, (std::deque<std::string>{reason, "earlier"}));
    }
    auto w = standard_wallet();
    w->set_schnorr_enabled(true);
    EXPECT_EQ(w->storage().get("sign_schnorr"), 2);
    w->set_schnorr_enabled(false);
    EXPECT_EQ(w->storage().get("sign_schnorr"), 0);
    EXPECT_FALSE(w->is_schnorr_enabled());
}

// ---------------------------------------------------------------------------------------------
// Messages and keys

TEST(WalletKeys, MessagesAndExport) {
    auto standard = standard_wallet();
    auto imported = FixtureImportedKeyWallet::create({wif_of(5, false), wif_of(6)}, PW);
    const std::string text = "sign me \xe2\x9c\x93";
    const bytes plain(text.begin(), text.end());
    for (Abstract_Wallet* w : {static_cast<Abstract_Wallet*>(standard.get()),
                               static_cast<Abstract_Wallet*>(imported.get())}) {
        SCOPED_TRACE(w->diagnostic_name());
        for (const Address& a :
             {w->get_receiving_addresses()[0], w->get_receiving_addresses()[1]}) {
            const bytes sig = w->sign_message(a, text, PW);
            ASSERT_EQ(sig.size(), 65u);
            EXPECT_TRUE(verify_message(a, sig, plain));
            // The signature must not fit another address. The imported wallet has just two
            // addresses, so a foreign one is used for it, while the standard wallet offers its
            // third.
            EXPECT_FALSE(verify_message(w == standard.get() ? w->get_receiving_addresses()[2]
                                                            : foreign_address(1),
                                        sig, plain));

            const std::string pubkey = w->get_public_keys(a).at(0);
            // Encryption needs the public key alone. Decryption gets the public key too, to choose
            // which of the wallet's private keys to use.
            const std::string secret_msg = EC_KEY::encrypt_message(plain, bfh(pubkey));
            EXPECT_EQ(w->decrypt_message(pubkey, secret_msg, PW), plain);

            const std::string wif = w->export_private_key(a, PW);
            const DeserializedPrivkey key = deserialize_privkey(wif);
            EXPECT_EQ(key.txin_type, "p2pkh");
            // The exported text is decoded and its public key derived again, which fails if either
            // the secret or the compression flag was lost.
            EXPECT_EQ(public_key_from_private_key(key.secret, key.compressed), pubkey);
            EXPECT_THROW(w->export_private_key(a, std::string("wrong")), InvalidPassword);
            EXPECT_THROW(w->sign_message(a, text, std::string("wrong")), InvalidPassword);
        }
    }
    // The imported key keeps its own compression.
    EXPECT_EQ(
        imported->export_private_key(
            imported->pubkey_to_address(public_key_from_private_key(secret_of(5), false)).value(),
            PW),
        wif_of(5, false));
    EXPECT_THROW(
        standard->decrypt_message(public_key_from_private_key(secret_of(9), true), "x", PW), Error);

    // Watching-only wallets have nothing to export.
    auto watching =
        FixtureDeterministicWallet::create({fixture_bip32_keystore(1, std::nullopt, true)});
    // An empty string is the answer for a wallet without private keys; it does not throw, so
    // callers have to check for it.
    EXPECT_EQ(watching->export_private_key(watching->get_receiving_addresses()[0], PW), "");
    auto addresses = FixtureImportedAddressWallet::create({foreign_address(2)});
    EXPECT_EQ(addresses->export_private_key(foreign_address(2), PW), "");
    // A multisig key exports as a p2sh WIF.
    auto multi = multisig_wallet({true, false, false});
    // The type inside the WIF marks the key as part of a p2sh script, and sweeping refuses such a
    // key, as Refusals below checks.
    const std::string mwif = multi->export_private_key(multi->get_receiving_addresses()[0], PW);
    EXPECT_EQ(deserialize_privkey(mwif).txin_type, "p2sh");
}

// ---------------------------------------------------------------------------------------------
// Sweeping

class WalletSweep : public ::testing::Test {
  protected:
    std::shared_ptr<SimpleConfig> config() {
        return SimpleConfig::create(
            {{"zelvar_path", (tmp_.path() / "data").string()}},
            [](const std::optional<std::filesystem::path>&) {
                return json{{"config_version", 2}, {"fee_per_kb", 1000}};
            },
            [] { return std::optional<std::filesystem::path>(); });
    }
    // The server looks coins up by the hash of the output script, so the same key has a different
    // query for each script form and for each compression.
    static std::string p2pkh_sh(uint8_t k, bool compressed) {
        return Address::from_pubkey(
                   std::string_view(public_key_from_private_key(secret_of(k), compressed)))
            .to_scripthash_hex();
    }
    static std::string p2pk_sh(uint8_t k, bool compressed) {
        return PublicKey::from_pubkey(
                   std::string_view(public_key_from_private_key(secret_of(k), compressed)))
            .to_scripthash_hex();
    }
    // All coins share one transaction hash and differ in tx_pos, counted from 0, so each is a
    // distinct output.
    static json coins(int count, int64_t value, char hash_digit) {
        json list = json::array();
        for (int i = 0; i < count; ++i)
            list.push_back({{"tx_hash", std::string(64, hash_digit)},
                            {"tx_pos", i},
                            {"height", 500},
                            {"value", value}});
        return list;
    }
    std::vector<std::string> methods_and_params() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests())
            out.push_back(r.method + " " + r.params[0].get<std::string>());
        return out;
    }
    FakeServer server;

  private:
    zelvar::test::TempDir tmp_;
};

TEST_F(WalletSweep, WifIsLookedUpAsP2pkhAndP2pk) {
    server.answer("blockchain.scripthash.listunspent", p2pkh_sh(3, true), coins(1, 5000, 'c'));
    server.answer("blockchain.scripthash.listunspent", p2pk_sh(3, true), coins(2, 7000, 'b'));
    // A single key leads to two look-ups, P2PKH first and P2PK second, and the inputs keep that
    // order: one of 5000, then two of 7000.
    auto [inputs, keys] = Abstract_Wallet::sweep_preparations({wif_of(3)}, server);
    EXPECT_EQ(methods_and_params(),
              (std::vector<std::string>{"blockchain.scripthash.listunspent " + p2pkh_sh(3, true),
                                        "blockchain.scripthash.listunspent " + p2pk_sh(3, true)}));
    ASSERT_EQ(inputs.size(), 3u);
    const std::string pub = public_key_from_private_key(secret_of(3), true);
    EXPECT_EQ(inputs[0].type, TxInType::p2pkh);
    EXPECT_EQ(inputs[1].type, TxInType::p2pk);
    EXPECT_EQ(inputs[2].type, TxInType::p2pk);
    EXPECT_EQ(inputs[2].prevout_hash, std::string(64, 'b'));
    EXPECT_EQ(inputs[2].prevout_n, 1u);
    EXPECT_EQ(inputs[2].value, 7000);
    EXPECT_EQ(inputs[0].address,
              (std::variant<Address, UnknownAddress>(Address::from_pubkey(std::string_view(pub)))));
    for (const auto& in : inputs) {
        // Unlike the inputs a wallet prepares, these carry the public key at once, since it is
        // known from the WIF and does not have to be derived.
        EXPECT_EQ(in.pubkeys, std::vector<std::string>{pub});
        EXPECT_EQ(in.x_pubkeys, std::vector<std::string>{pub});
        EXPECT_EQ(in.signatures, std::vector<std::string>{""});
        EXPECT_EQ(in.num_sig, 1);
    }
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys.at(pub).secret, SecretKey(secret_of(3)));
}

TEST_F(WalletSweep, MinikeyIsLookedUpUnderBothCompressions) {
    const std::string minikey = "S6c56bnXQiBjk9mqSYE7ykVQ7NzrRy";
    ASSERT_TRUE(is_minikey(minikey));
    const bytes secret = minikey_to_private_key(minikey);
    // A minikey says nothing about compression, so coins may sit under either public key. A WIF
    // states it, so there one public key is enough.
    const std::string unc = public_key_from_private_key(secret, false);
    const std::string comp = public_key_from_private_key(secret, true);
    const std::string sh_unc = Address::from_pubkey(std::string_view(unc)).to_scripthash_hex();
    const std::string sh_comp = Address::from_pubkey(std::string_view(comp)).to_scripthash_hex();
    server.answer("blockchain.scripthash.listunspent", sh_unc, coins(1, 3000, 'd'));
    server.answer("blockchain.scripthash.listunspent", sh_comp, coins(1, 4000, 'e'));
    auto [inputs, keys] = Abstract_Wallet::sweep_preparations({minikey}, server);
    EXPECT_EQ(methods_and_params(),
              (std::vector<std::string>{"blockchain.scripthash.listunspent " + sh_unc,
                                        "blockchain.scripthash.listunspent " + sh_comp}));
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0].pubkeys, std::vector<std::string>{unc});
    EXPECT_EQ(inputs[1].pubkeys, std::vector<std::string>{comp});
    // One secret gives two entries here, because the signer has to know which form of the public
    // key each input expects.
    EXPECT_FALSE(keys.at(unc).compressed);
    EXPECT_TRUE(keys.at(comp).compressed);
}

TEST_F(WalletSweep, Refusals) {
    // A p2sh WIF is named by its position; the key itself never appears.
    server.answer("blockchain.scripthash.listunspent", p2pkh_sh(3, true), coins(1, 5000, 'c'));
    const std::string p2sh = wif_of(4, true, "p2sh");
    // The first key has a coin, so the error can only come from the second, and the number in the
    // message counts from 1.
    const std::string msg = error_of<ValueError>([&] {
        Abstract_Wallet::sweep_preparations({wif_of(3), p2sh}, server);
    });
    EXPECT_EQ(msg, "The specified WIF key #2 is a p2sh WIF key. These key types cannot be swept.");
    EXPECT_EQ(msg.find(p2sh), std::string::npos);

    // Nothing found.
    FakeServer empty;
    EXPECT_EQ(
        error_of<ValueError>([&] { Abstract_Wallet::sweep_preparations({wif_of(8)}, empty); }),
        "No inputs found. (Note that inputs need to be confirmed)");
    EXPECT_EQ(empty.request_count(), 2u); // as P2PKH and as P2PK
}

TEST_F(WalletSweep, StopsAtTheInputLimit) {
    // One coin more than the default limit of 100. The list is cut off without an error, and the
    // last argument of the second call lowers the limit to 3.
    server.answer("blockchain.scripthash.listunspent", p2pkh_sh(3, true), coins(101, 1000, 'c'));
    auto [inputs, keys] = Abstract_Wallet::sweep_preparations({wif_of(3)}, server);
    EXPECT_EQ(inputs.size(), 100u);
    EXPECT_EQ(server.request_count(), 1u); // no further look-ups once full
    auto [three, k3] = Abstract_Wallet::sweep_preparations({wif_of(3)}, server, 3);
    EXPECT_EQ(three.size(), 3u);
}

TEST_F(WalletSweep, MalformedServerItemsAreErrors) {
    // The bad fields in turn: a value given as text, a negative output index, a hash that is not
    // 64 hex digits and a negative value. One such item ends the whole preparation; it is not
    // skipped.
    for (const json& item :
         {json{{"tx_hash", std::string(64, 'c')}, {"tx_pos", 0}, {"value", "12"}},
          json{{"tx_hash", std::string(64, 'c')}, {"tx_pos", -1}, {"value", 12}},
          json{{"tx_hash", "zz"}, {"tx_pos", 0}, {"value", 12}},
          json{{"tx_hash", std::string(64, 'c')}, {"tx_pos", 0}, {"value", -5}}}) {
        FakeServer s;
        s.answer("blockchain.scripthash.listunspent", p2pkh_sh(3, true), json::array({item}));
        EXPECT_THROW(Abstract_Wallet::sweep_preparations({wif_of(3)}, s), Error) << item.dump();
    }
    // Values whose sum leaves the 64-bit range.
    FakeServer s;
    // INT64_MAX / 2 is 2^62 - 1, and one more makes 2^62. That is fine alone, but two of them make
    // 2^63, one past the largest int64, so each item is acceptable and only the sum is refused.
    json big = coins(2, std::numeric_limits<int64_t>::max() / 2 + 1, 'c');
    s.answer("blockchain.scripthash.listunspent", p2pkh_sh(3, true), big);
    EXPECT_THROW(Abstract_Wallet::sweep({wif_of(3)}, s, *config(), foreign_address(1), 1000),
                 SerializationError);
}

TEST_F(WalletSweep, TooLittleLeft) {
    // 1545 - 1000 = 545 is one below the dust threshold of 546. A fee of 1546 exceeds the total
    // itself, so that message has no dust line. A fee of 999 leaves exactly 546, which is
    // accepted.
    server.answer("blockchain.scripthash.listunspent", p2pkh_sh(3, true), coins(1, 1545, 'c'));
    auto cfg = config();
    const auto fail = [&](int64_t fee) {
        try {
            Abstract_Wallet::sweep({wif_of(3)}, server, *cfg, foreign_address(1), fee);
        } catch (const NotEnoughFunds& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(fail(1000),
              "Not enough funds on address.\nTotal: 1545 satoshis\nFee: 1000\nDust Threshold: 546");
    EXPECT_EQ(fail(1546), "Not enough funds on address.\nTotal: 1545 satoshis\nFee: 1546");
    EXPECT_NO_THROW(Abstract_Wallet::sweep({wif_of(3)}, server, *cfg, foreign_address(1), 999));
}

TEST_F(WalletSweep, SweepsIntoOneSignedOutput) {
    server.height = 812345;
    // The coins add up to 2 * 20000 + 30000 + 10000 = 80000. Key 4 is uncompressed, and its coin
    // is found under that form.
    server.answer("blockchain.scripthash.listunspent", p2pkh_sh(3, true), coins(2, 20000, 'f'));
    server.answer("blockchain.scripthash.listunspent", p2pk_sh(3, true), coins(1, 30000, '1'));
    server.answer("blockchain.scripthash.listunspent", p2pkh_sh(4, false), coins(1, 10000, '7'));
    const Address to = foreign_address(5);
    auto cfg = config();
    for (bool schnorr : {false, true}) {
        SCOPED_TRACE(schnorr);
        auto tx = Abstract_Wallet::sweep({wif_of(3), wif_of(4, false)}, server, *cfg, to, 1234, 100,
                                         schnorr);
        ASSERT_EQ(tx->outputs().size(), 1u);
        EXPECT_EQ(tx->outputs()[0].value, 80000 - 1234);
        EXPECT_EQ(std::get<Address>(tx->outputs()[0].destination), to);
        EXPECT_EQ(tx->locktime(), 812345u);
        ASSERT_EQ(tx->inputs().size(), 4u);
        // Inputs are ordered by transaction hash and then by output index, whatever order the
        // look-ups gave: 1, 7, f at 0, f at 1.
        for (size_t i = 1; i < 4; ++i) {
            const auto& p = tx->inputs()[i - 1];
            const auto& q = tx->inputs()[i];
            EXPECT_LT(std::make_pair(*p.prevout_hash, *p.prevout_n),
                      std::make_pair(*q.prevout_hash, *q.prevout_n));
        }
        expect_signatures_verify(*tx);
        // After sorting, input 0 is the P2PK coin, so this also shows that the Schnorr choice
        // reaches that script form.
        EXPECT_EQ(tx->is_schnorr_signed(0), schnorr);
    }
    // Without a fee: the configuration's estimate for the one-output transaction.
    auto [inputs, keys] =
        Abstract_Wallet::sweep_preparations({wif_of(3), wif_of(4, false)}, server);
    // The amount of 80000 used here does not affect the size, because an output's value takes
    // eight bytes whatever it is; so the size can be known before the fee is.
    const int64_t fee = cfg->estimate_fee(static_cast<int64_t>(
        Transaction::from_io(inputs, {TxOutput{TYPE_ADDRESS, to, 80000}})->estimated_size()));
    auto tx = Abstract_Wallet::sweep({wif_of(3), wif_of(4, false)}, server, *cfg, to);
    EXPECT_GT(fee, 0);
    EXPECT_EQ(tx->outputs()[0].value, 80000 - fee);
}

} // namespace
