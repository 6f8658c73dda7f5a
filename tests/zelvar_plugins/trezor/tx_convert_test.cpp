// The plug-in's pure rules: the library's version range, the initialisation arithmetic, the
// address forms by firmware, and the translation of transactions into the device's messages.

#include "zelvar_plugins/trezor/tx_convert.h"

#include <gtest/gtest.h>

#include "tests/fixtures/fake_trezor.h"
#include "tests/fixtures/tx_builder.h"
#include "tests/zelvar_plugins/trezor/error_text.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/bip32.h"
#include "zelvar/chain/xpubkey.h"

namespace {

namespace hw = zelvar::plugins::hw_wallet;
namespace tz = zelvar::plugins::trezor;
using zelvar::Address;
using zelvar::bytes;
using zelvar::json;
using zelvar::Transaction;
using zelvar::TxOutput;
using zelvar::test::error_of;

// BIP32 vector 1's m/0' and its child m/0'/1.
const std::string V1_M0H =
    "xpub68Gmy5EdvgibQVfPdqkBBCHxA5htiqg55crXYuXoQRKfDBFA1WEjWgP6LHhwBZeNK1VTsfTFUHCdrfp1bgwQ9xv5"
    "ski8PX9rL2dZXvgGDnw";
// As a child of the key above, it differs from it in depth, child number and parent fingerprint,
// so a node built from the wrong one of the two shows up in the multisig test.
const std::string V1_M0H_1 =
    "xpub6ASuArnXKPbfEwhqN6e3mwBcDTgzisQN1wXN9BJcM47sSikHjJf3UFHKkNAWbWMiGj7Wf5uMash7SyYq527Hqck2"
    "AxYysAA7xmALppuCkwQ";

// Tests rebuild an expected address from its seed instead of storing it, so a given seed has to
// keep yielding the same key.
Address key_address(uint32_t seed) { return Address::from_pubkey(zelvar::test::test_pubkey(seed)); }

// An empty result means the version is accepted; otherwise the result is the complete message for
// the user. The lower bound is inclusive and the upper one exclusive.
TEST(TrezorRules, LibraryVersionRange) {
    struct Case {
        const char* version;
        bool ok;
    };
    // A missing patch number counts as zero, so 0.12 passes like 0.12.0. Text that does not parse
    // as a version, such as "unknown" or 0.12.x, is refused with the same message instead of
    // raising an error.
    for (const Case& c : {Case{"0.12.0", true}, Case{"0.12.4", true}, Case{"0.13.0", false},
                          Case{"0.11.9", false}, Case{"unknown", false}, Case{"0.12", true},
                          Case{"1.0.0", false}, Case{"0.12.x", false}, Case{"", false}}) {
        SCOPED_TRACE(c.version);
        const std::optional<std::string> refusal = tz::check_library_version(c.version);
        EXPECT_EQ(!refusal, c.ok);
        if (refusal) {
            EXPECT_EQ(*refusal, std::string("Library version for 'trezor' is incompatible.\n"
                                            "Installed: ") +
                                    c.version + ", Needed: 0.12.0 <= x < 0.13");
        }
    }
}

// The item is a position in a list of seed sizes: strength is 128 + 64 * item bits and the
// recovery word count is 12 + 6 * item. Item 1 therefore gives 192 bits for a new seed and 18
// words for a recovery.
TEST(TrezorRules, InitialisationArithmetic) {
    for (int item : {0, 1, 2}) {
        hw::TrezorInitSettings s;
        s.item = item;
        s.label = "mine";
        s.pin_protection = true;
        const tz::InitRequest fresh = tz::init_request(tz::TIM_NEW, s);
        // ASSERT rather than EXPECT, because the lines below dereference the optional.
        ASSERT_TRUE(fresh.reset);
        EXPECT_FALSE(fresh.recover);
        EXPECT_EQ(fresh.reset->strength, (std::vector{128, 192, 256}[size_t(item)]));
        EXPECT_EQ(fresh.reset->label, "mine");
        EXPECT_TRUE(fresh.reset->pin_protection);
        s.recovery_type = hw::RecoveryDeviceType::Matrix;
        const tz::InitRequest recovery = tz::init_request(tz::TIM_RECOVER, s);
        ASSERT_TRUE(recovery.recover);
        EXPECT_EQ(recovery.recover->word_count, (std::vector{12, 18, 24}[size_t(item)]));
        // The recovery type travels on the request itself, beside the recover message and not
        // within it.
        EXPECT_EQ(recovery.recovery_type, hw::RecoveryDeviceType::Matrix);
    }
    // 7 stands for a method that is neither creation nor recovery; it must be refused even with
    // default settings.
    EXPECT_EQ(error_of([] { tz::init_request(7, {}); }), "Unsupported recovery method");
    hw::TrezorInitSettings bad;
    // The first position past the end of the list. It has to raise an error, not extend the
    // arithmetic to 320 bits.
    bad.item = 3;
    EXPECT_THROW(tz::init_request(tz::TIM_NEW, bad), zelvar::ValueError);
}

TEST(TrezorRules, OutputAddressFormatByModelAndFirmware) {
    using F = tz::OutputAddressFormat;
    struct Case {
        const char* model;
        hw::FirmwareVersion firmware;
        F format;
    };
    // Each threshold is tested on both sides. On model T, 2.0.8 leaves the choice to the user,
    // 2.0.7 takes CashAddr and 2.0.6 Legacy; model 1 goes from Legacy at 1.6.1 straight to the
    // user's format at 1.6.2. The 2.1.0 row shows that versions compare field by field: its patch
    // 0 is below 8, but the higher minor number decides.
    for (const Case& c : {Case{"T", {2, 0, 8}, F::UserFormat}, Case{"T", {2, 0, 7}, F::CashAddr},
                          Case{"T", {2, 0, 6}, F::Legacy}, Case{"1", {1, 6, 2}, F::UserFormat},
                          Case{"1", {1, 6, 1}, F::Legacy}, Case{"T", {2, 1, 0}, F::UserFormat}}) {
        SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.firmware.minor) + "." +
                     std::to_string(c.firmware.patch));
        EXPECT_EQ(tz::output_address_format(c.model, c.firmware), c.format);
    }
}

// Three payments; output_info marks the wallet's own ones with their (change, index).
zelvar::TransactionPtr payments(const std::vector<std::optional<std::pair<int, int>>>& own) {
    std::vector<TxOutput> outs;
    json info = json::object();
    for (size_t i = 0; i < own.size(); ++i) {
        // Seeds start at 10, so output i pays key_address(10 + i) with amount 1000 * (i + 1). The
        // test below relies on both formulas.
        const Address a = key_address(uint32_t(10 + i));
        outs.push_back({zelvar::TYPE_ADDRESS, a, int64_t(1000 * (i + 1))});
        // An output without an entry in output_info counts as somebody else's. The single xpub and
        // null m describe an ordinary one-key address, which is why no multisig is expected later.
        if (own[i])
            info[a.to_storage_string()] = {{"index", {own[i]->first, own[i]->second}},
                                           {"xpubs", {V1_M0H}},
                                           {"m", nullptr},
                                           {"script_type", "p2pkh"}};
    }
    auto tx = Transaction::from_io({}, outs);
    tx->output_info = info;
    return tx;
}

// At most one output is described by its key path; further own outputs are sent as plain
// addresses. The first own output on the change branch (1) is chosen, and failing that the first
// own output of any kind.
TEST(TrezorRules, OneOwnOutputGoesByDerivation) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::pair<int, int>>> own;
        size_t by_derivation;
        std::vector<uint32_t> suffix;
    };
    // In the first case outputs 0 and 2 are both own, at (0, 4) and (1, 3). Output 2 is picked
    // although it comes later, because its branch is 1.
    const std::vector<Case> cases{
        {"change branch wins", {std::pair(0, 4), std::nullopt, std::pair(1, 3)}, 2, {1, 3}},
        {"first receiving", {std::nullopt, std::pair(0, 1), std::pair(0, 2)}, 1, {0, 1}},
        {"first change", {std::pair(1, 7), std::pair(1, 8), std::nullopt}, 0, {1, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto tx = payments(c.own);
        const auto outs = tz::tx_outputs("m/44'/145'/0'", *tx, tz::OutputAddressFormat::Legacy);
        ASSERT_EQ(outs.size(), 3u);
        for (size_t i = 0; i < outs.size(); ++i) {
            EXPECT_EQ(outs[i].amount, int64_t(1000 * (i + 1)));
            EXPECT_EQ(outs[i].script_type, hw::OutputScriptType::PAYTOADDRESS);
            EXPECT_FALSE(outs[i].multisig);
            if (i == c.by_derivation) {
                // The expected path is the account path followed by branch and index:
                // m/44'/145'/0' with {1, 3} gives five elements, the first three hardened.
                std::vector<uint32_t> path = zelvar::bip32_derivation("m/44'/145'/0'");
                path.insert(path.end(), c.suffix.begin(), c.suffix.end());
                EXPECT_EQ(outs[i].address_n, path);
                // Path and address exclude each other: an output carries one and leaves the other
                // empty.
                EXPECT_FALSE(outs[i].address);
            } else {
                EXPECT_TRUE(outs[i].address_n.empty());
                EXPECT_EQ(outs[i].address,
                          key_address(uint32_t(10 + i)).to_full_string(Address::FMT_LEGACY));
            }
        }
    }
    // The address form follows the firmware.
    auto tx = payments({std::nullopt});
    EXPECT_EQ(tz::tx_outputs("m", *tx, tz::OutputAddressFormat::CashAddr)[0].address,
              key_address(10).to_full_string(Address::FMT_CASHADDR));
}

TEST(TrezorRules, OnlyASinglePushOpReturnScriptIsAccepted) {
    // The length byte in head and the real count n are passed separately, so a case can make them
    // disagree: "short push" announces 5 bytes and carries 4.
    auto push = [](std::vector<uint8_t> head, size_t n) {
        bytes s(head.begin(), head.end());
        s.insert(s.end(), n, 0x61);
        return s;
    };
    struct Case {
        const char* name;
        bytes script;
        int64_t value;
        bool ok;
    };
    // The accepted form is 0x6a, one length byte from 1 to 75, then exactly that many bytes, with
    // amount zero. 75 is the longest push a plain length byte can express; 76 needs OP_PUSHDATA1
    // (0x4c), which is refused even for 10 bytes.
    const std::vector<Case> cases{
        {"75 bytes", push({0x6a, 75}, 75), 0, true},
        {"one byte", push({0x6a, 1}, 1), 0, true},
        {"76 bytes", push({0x6a, 0x4c, 76}, 76), 0, false},
        {"OP_PUSHDATA1 of 10", push({0x6a, 0x4c, 10}, 10), 0, false},
        {"two pushes",
         [&] {
             bytes s = push({0x6a, 2}, 2);
             // The script becomes 6a 02 61 61 01 62: the first push ends after four bytes and
             // leaves two over.
             s.push_back(1);
             s.push_back(0x62);
             return s;
         }(),
         0, false},
        {"non-zero amount", push({0x6a, 4}, 4), 1, false},
        {"bare OP_RETURN", bytes{0x6a}, 0, false},
        {"short push", push({0x6a, 5}, 4), 0, false},
        {"not OP_RETURN", push({0x51, 4}, 4), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto tx = Transaction::from_io(
            {}, {TxOutput{zelvar::TYPE_SCRIPT,
                          zelvar::ScriptOutputPtr(std::make_shared<zelvar::ScriptOutput>(c.script)),
                          c.value}});
        if (!c.ok) {
            EXPECT_EQ(error_of([&] { tz::tx_outputs("m", *tx, tz::OutputAddressFormat::Legacy); }),
                      "Unsupported output script.");
            continue;
        }
        const auto outs = tz::tx_outputs("m", *tx, tz::OutputAddressFormat::Legacy);
        ASSERT_EQ(outs.size(), 1u);
        EXPECT_EQ(outs[0].script_type, hw::OutputScriptType::PAYTOOPRETURN);
        // The device receives the data alone, without the opcode and length byte: 6a 01 61 yields
        // 61.
        EXPECT_EQ(outs[0].op_return_data, bytes(c.script.begin() + 2, c.script.end()));
        EXPECT_EQ(outs[0].amount, 0);
    }
}

TEST(TrezorRules, MultisigDescription) {
    const std::vector<tz::XpubSuffix> keys{{V1_M0H, {0, 5}}, {V1_M0H_1, {0, 5}}, {V1_M0H, {1, 2}}};
    const std::string sig = "3044aabb41";
    // Signatures match keys by position, and an empty string holds the place of a cosigner who has
    // not signed. A present signature loses its last byte, so 3044aabb41 becomes 3044aabb.
    const auto multisig = tz::make_multisig(2, keys, std::vector<std::string>{"", sig, ""});
    ASSERT_TRUE(multisig);
    EXPECT_EQ(multisig->m, 2u);
    ASSERT_EQ(multisig->pubkeys.size(), 3u);
    EXPECT_EQ(multisig->signatures, (std::vector<bytes>{{}, zelvar::bfh("3044aabb"), {}}));
    // The node is the extended key's own: m/0'/1 has depth 2, child 1 and m/0''s fingerprint.
    const hw::HDNodeType& node = multisig->pubkeys[1].node;
    EXPECT_EQ(node.depth, 2u);
    EXPECT_EQ(node.child_num, 1u);
    EXPECT_EQ(node.fingerprint, 0x5c1bd648u);
    EXPECT_EQ(node.public_key.size(), 33u);
    EXPECT_EQ(multisig->pubkeys[0].node.child_num, 0x80000000u);
    // The suffix is handed over in address_n and not applied to the node, so one extended key may
    // appear twice with different suffixes, as keys 0 and 2 do.
    EXPECT_EQ(multisig->pubkeys[2].address_n, (std::vector<uint32_t>{1, 2}));
    // Without signatures every slot is empty; one key needs no description.
    EXPECT_EQ(tz::make_multisig(2, keys, std::nullopt)->signatures, std::vector<bytes>(3));
    EXPECT_FALSE(tz::make_multisig(1, {keys[0]}, std::vector<std::string>{""}));
    // Two signatures for three keys cannot be matched by position, so this is an error and the gap
    // is not filled.
    EXPECT_EQ(error_of([&] {
                  tz::make_multisig(2, keys, std::vector<std::string>{"", sig});
              }),
              "Mismatched number of signatures");
}

TEST(TrezorRules, PreviousTransactionRoundTripsToItsId) {
    // The mix exercises the conversion, not validity: on the network a coinbase input stands alone
    // in its transaction.
    zelvar::test::TxBuilder b;
    b.add_p2pkh_input(std::string(64, 'a'), 1, zelvar::test::test_pubkey(1))
        .add_p2sh_input(std::string(64, 'b'), 0, 2,
                        {zelvar::test::test_pubkey(2), zelvar::test::test_pubkey(3)})
        .add_coinbase_input(5)
        .add_output(key_address(4), 12345)
        .add_script_output(zelvar::bfh("6a0401020304"))
        .set_locktime(600000);
    const hw::TransactionType t = tz::mavrin_tx_to_txtype(b.hex());
    ASSERT_EQ(t.inputs.size(), 3u);
    ASSERT_EQ(t.bin_outputs.size(), 2u);
    EXPECT_EQ(t.lock_time, 600000u);
    EXPECT_EQ(t.inputs[0].prev_hash, zelvar::bfh(std::string(64, 'a')));
    EXPECT_EQ(t.inputs[2].prev_hash, bytes(32, 0));
    EXPECT_EQ(t.inputs[2].prev_index, 0xffffffffu);
    // The id is recomputed from the converted message, so a version, script, sequence or amount
    // lost on the way would change the hash.
    EXPECT_EQ(zelvar::test::txid_of(t), zelvar::bfh(b.txid()));
}

TEST(TrezorRules, InputsForSigningCarryTheDevicesPath) {
    const std::string x0 = zelvar::get_xpubkey(V1_M0H, 0, 3);
    const std::string x1 = zelvar::get_xpubkey(V1_M0H_1, 1, 4);
    zelvar::TxInput single;
    // 31 zero bytes and a final ff make the byte order visible, which a hash of one repeated byte
    // cannot do.
    single.prevout_hash = std::string(62, '0') + "ff";
    single.prevout_n = 2;
    single.type = zelvar::TxInType::p2pkh;
    single.x_pubkeys = std::vector<std::string>{x0};
    single.signatures = {""};
    single.num_sig = 1;
    single.value = 5000;
    zelvar::TxInput multi = single;
    multi.type = zelvar::TxInType::p2sh;
    // The cosigner's key comes first and is absent from the path map below, so finding the path
    // means searching beyond the first key.
    multi.x_pubkeys = std::vector<std::string>{x1, x0};
    multi.signatures = {"", ""};
    multi.num_sig = 2;
    multi.sequence = 7;
    auto tx = Transaction::from_io({single, multi}, {});
    const auto inputs = tz::tx_inputs(*tx, {{V1_M0H, "m/44'/145'/0'"}}, /*for_sig=*/true);
    ASSERT_EQ(inputs.size(), 2u);
    const auto base = zelvar::bip32_derivation("m/44'/145'/0'");
    auto with = [&](std::vector<uint32_t> s) {
        auto p = base;
        p.insert(p.end(), s.begin(), s.end());
        return p;
    };
    EXPECT_EQ(inputs[0].address_n, with({0, 3}));
    EXPECT_EQ(inputs[0].script_type, hw::InputScriptType::SPENDADDRESS);
    EXPECT_FALSE(inputs[0].multisig);
    EXPECT_EQ(inputs[0].prev_hash.back(), 0xff); // the id's order, not the outpoint's
    EXPECT_EQ(inputs[0].prev_index, 2u);
    EXPECT_EQ(inputs[0].amount, 5000);
    // No sequence was set on this input, so this is the default; the second input shows that an
    // explicit 7 is kept.
    EXPECT_EQ(inputs[0].sequence, 0xfffffffeu);
    EXPECT_EQ(inputs[1].address_n, with({0, 3}));
    EXPECT_EQ(inputs[1].script_type, hw::InputScriptType::SPENDMULTISIG);
    ASSERT_TRUE(inputs[1].multisig);
    EXPECT_EQ(inputs[1].multisig->m, 2u);
    EXPECT_EQ(inputs[1].sequence, 7u);
}

} // namespace
