// Wallet file upgrades and account split: one old file per conversion step, the refusals of
// unsupported versions, the all-or-nothing upgrade, and the split into one file per account.

#include <gtest/gtest.h>

#include <fstream>

#include "tests/fixtures/test_support.h"
#include "zelvar/chain/networks.h"
#include "zelvar/wallet/storage.h"

namespace {

namespace fs = std::filesystem;
using zelvar::json;
using zelvar::WalletStorage;
using zelvar::WalletUpgradeError;
using zelvar::test::read_file;
using zelvar::test::TempDir;

// Feeds old, unsupported and multi-account wallet files to WalletStorage, then checks the result
// and what is left on disk. The plain constructor upgrades and saves at once or throws, while a
// second argument of true loads the file as it stands and leaves upgrade() or split_accounts() to
// the test. Most refusals are therefore tried both ways, with the file's text kept beforehand to
// prove it was not rewritten. The fixture classes give each test its own folder and wallet path,
// and the step helpers are tested without a file.
const fs::path FIXTURES = fs::path(ZELVAR_TEST_SOURCE_DIR) / "fixtures/wallets";

// The stream closes on return, so the text is on disk before a storage opens the path. Truncating
// lets a loop reuse one path without remains of a longer earlier case.
void write_text(const fs::path& p, std::string_view text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

json read_json(const fs::path& p) { return json::parse(read_file(p)); }

// Only zelvar::Error is turned into text; another exception type escapes and fails the test. The
// fallback text differs from the expected messages, so a call that wrongly succeeds shows up as a
// mismatch.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const zelvar::Error& e) {
        return e.what();
    }
    return "(no error)";
}

class StorageUpgradeTest : public ::testing::Test {
  protected:
    TempDir dir;
    // Initialised from dir, so it must stay declared after it.
    fs::path wallet = dir / "wallet";
};

TEST_F(StorageUpgradeTest, EveryStepFixtureEndsAtTheCurrentFormat) {
    const json fixtures = read_json(FIXTURES / "upgrades.json");
    for (const json& c : fixtures.at("cases")) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        // Kept as text because the refusal branch compares the file byte for byte, which parsed
        // JSON could not prove.
        const std::string input = c.at("input").dump(4);
        write_text(wallet, input);
        // A case holds either "expected", the whole upgraded file, or "error", the exact refusal
        // message.
        if (c.contains("expected")) {
            WalletStorage s(wallet);
            EXPECT_EQ(s.get_seed_version(), 17);
            EXPECT_FALSE(s.requires_upgrade());
            EXPECT_FALSE(s.modified());
            // Read while the storage is still open, so the upgrade must already have been saved by
            // the constructor. Comparing parsed JSON leaves spacing and key order free.
            EXPECT_EQ(read_json(wallet), c.at("expected"));
        } else {
            // Refused at load, and the loaded map, the flag and the file stay as they were.
            EXPECT_EQ(error_of([&] { WalletStorage s(wallet); }), c.at("error").get<std::string>());
            // Opening this way does not throw for the same input, which makes the state after a
            // failed upgrade() observable.
            WalletStorage s(wallet, true);
            EXPECT_TRUE(s.requires_upgrade());
            EXPECT_EQ(error_of([&] { s.upgrade(); }), c.at("error").get<std::string>());
            EXPECT_FALSE(s.modified());
            // Goes key by key through the input, so a step that ran before the failing one would
            // be noticed if it had altered or dropped a value in the live map.
            for (const auto& [key, value] : c.at("input").items())
                EXPECT_EQ(s.get(key), value) << key;
            EXPECT_EQ(read_file(wallet), input);
        }
    }
}

TEST_F(StorageUpgradeTest, ManualUpgradesLeaveTheFileUntilAsked) {
    // The first case in the fixture file must be one that succeeds, since at("expected") throws on
    // a refusal case.
    const json c = read_json(FIXTURES / "upgrades.json").at("cases").at(0);
    const std::string input = c.at("input").dump(4);
    write_text(wallet, input);
    WalletStorage s(wallet, true);
    EXPECT_TRUE(s.requires_upgrade());
    EXPECT_EQ(read_file(wallet), input);
    s.upgrade();
    EXPECT_EQ(read_json(wallet), c.at("expected"));
}

TEST_F(StorageUpgradeTest, NewStorageNeedsNoUpgrade) {
    // No file exists at the path yet, so there is no old version to convert.
    WalletStorage s(wallet);
    EXPECT_FALSE(s.requires_upgrade());
    EXPECT_FALSE(s.requires_split());
}

TEST_F(StorageUpgradeTest, UnsupportedAndNewerVersionsAreRefused) {
    const std::string where = "Your wallet has an unsupported seed version.\n\nWallet file: " +
                              fs::absolute(wallet).string();
    // Builds the message for versions that an older release can still open; the number in the text
    // is the file's own, so 5 ends in "seed version 5."
    const auto older = [&](int v) {
        return where + "\n\nTo open this wallet, use an older release that supports seed version " +
               std::to_string(v) + ".";
    };
    const std::string bug = where + "\n\nThis file was created because of a bug in an old version.";
    struct Case {
        json file;
        std::string error;
    };
    // The large number is 2^64 - 1. Read as a signed 64-bit value it would become -1, which has
    // its own row with a different message, so the pair catches a narrowing conversion. The rows
    // 16.0 and "17" show that a float or a string is refused even when its value looks like a
    // version. Version 6 is split by content: with master_private_keys the user is told to move
    // coins, without keys that the file can go.
    const std::vector<Case> cases = {
        {{{"seed_version", 18}}, "This version of Zelvar is too old to open this wallet"},
        {{{"seed_version", 18446744073709551615ull}},
         "This version of Zelvar is too old to open this wallet"},
        {{{"seed_version", 5}}, older(5)},
        {{{"seed_version", 7}}, older(7)},
        {{{"seed_version", 8}}, older(8)},
        {{{"seed_version", 9}}, older(9)},
        {{{"seed_version", 10}}, older(10)},
        {{{"seed_version", 6}, {"labels", json::object()}},
         bug + "\nIt does not contain any keys, and can safely be removed."},
        {{{"seed_version", 6}, {"master_private_keys", {{"x/", "k"}}}},
         bug + "\nPlease open this file with an older release, and move your coins to a new "
               "wallet."},
        {{{"seed_version", 3}}, where},
        {{{"seed_version", -1}}, where},
        {{{"seed_version", 16.0}}, where},
        {{{"seed_version", "17"}}, where},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.dump());
        write_text(wallet, c.file.dump());
        EXPECT_EQ(error_of([&] { WalletStorage s(wallet); }), c.error);
        WalletStorage s(wallet, true);
        // With manual upgrades the constructor accepts the file, and the same message comes from
        // asking for the version instead.
        EXPECT_EQ(error_of([&] { s.get_seed_version(); }), c.error);
        EXPECT_EQ(read_file(wallet), c.file.dump());
    }
}

TEST(StorageUpgradeSteps, StepBelowItsRangeIsRefusedAndAboveSkipped) {
    // Arguments are the current version, then the lowest and highest version the step accepts.
    // Below the range means an earlier step did not do its work, so it throws; above means the
    // step is already done, so it returns false.
    EXPECT_EQ(error_of([] { zelvar::detail::storage_upgrade_step_needed(12, 13, 13); }),
              "storage upgrade: unexpected version 12 (should be 13-13)");
    EXPECT_FALSE(zelvar::detail::storage_upgrade_step_needed(14, 13, 13));
    EXPECT_TRUE(zelvar::detail::storage_upgrade_step_needed(13, 13, 13));
    // A range can span many versions: 4 lies within 0 to 13, so the step runs.
    EXPECT_TRUE(zelvar::detail::storage_upgrade_step_needed(4, 0, 13));
}

TEST(StorageUpgradeSteps, MultisigType) {
    EXPECT_EQ(zelvar::multisig_type("2of3"), std::make_pair(2, 3));
    // Two digits on both sides, so reading a single character per number would fail here.
    EXPECT_EQ(zelvar::multisig_type("11of15"), std::make_pair(11, 15));
    EXPECT_EQ(zelvar::multisig_type(""), std::nullopt);
    EXPECT_EQ(zelvar::multisig_type("standard"), std::nullopt);
    EXPECT_EQ(zelvar::multisig_type("2of"), std::nullopt);
    EXPECT_EQ(zelvar::multisig_type("of3"), std::nullopt);
}

// ---------------------------------------------------------------------------------------------

class StorageSplitTest : public StorageUpgradeTest {
  protected:
    std::string use_fixture(const std::string& name) {
        // copy_file throws if the wallet already exists, so call this once per test and before
        // opening a storage.
        fs::copy_file(FIXTURES / name, wallet);
        return read_file(wallet);
    }
    // Appends to the whole file name, giving "wallet.0" beside "wallet", and replaces no
    // extension.
    fs::path with_suffix(const std::string& s) const { return wallet.string() + s; }
    int folder_count() const {
        return static_cast<int>(
            std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}));
    }
};

TEST_F(StorageSplitTest, Bip44FileSplitsIntoOneFilePerAccount) {
    const std::string original = use_fixture("split_bip44.json");
    // A plain open refuses the file, so splitting is reachable only through the manual mode used
    // next.
    EXPECT_EQ(error_of([&] { WalletStorage s(wallet); }),
              "This wallet has multiple accounts and must be split");
    WalletStorage s(wallet, true);
    ASSERT_TRUE(s.requires_split());
    const auto paths = s.split_accounts();
    // Account 2 is pending and gets no file.
    ASSERT_EQ(paths, (std::vector<fs::path>{with_suffix(".0"), with_suffix(".1")}));
    // k is both the position in paths and the account number, which works because the accounts
    // written are 0 and 1.
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const json d = read_json(paths[k]);
        EXPECT_EQ(d.at("seed_version"), 17);
        EXPECT_EQ(d.at("wallet_type"), "standard");
        EXPECT_EQ(d.at("keystore"), (json{{"type", "bip32"},
                                          {"xpub", "xpub-acct" + std::to_string(k)},
                                          {"xprv", nullptr}}));
        // Labels belong to the whole wallet, so each account's file carries the same one.
        EXPECT_EQ(d.at("labels"), (json{{"1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH", "shared label"}}));
        EXPECT_FALSE(d.contains("accounts"));
        EXPECT_FALSE(d.contains("master_public_keys"));
    }
    // The split leaves its source alone, on disk and in the open storage, which still reports that
    // it needs splitting.
    EXPECT_EQ(read_file(wallet), original);
    EXPECT_TRUE(s.requires_split());
}

TEST_F(StorageSplitTest, HardwareAccountsGetTheirOwnDerivation) {
    use_fixture("split_trezor.json");
    WalletStorage s(wallet, true);
    const auto paths = s.split_accounts();
    ASSERT_EQ(paths.size(), 2u);
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        // Only the last path element follows the account: k = 1 gives m/44'/0'/1'.
        EXPECT_EQ(read_json(paths[k]).at("keystore"),
                  (json{{"type", "hardware"},
                        {"hw_type", "trezor"},
                        {"xpub", "xpub-acct" + std::to_string(k)},
                        {"derivation", "m/44'/0'/" + std::to_string(k) + "'"}}));
    }
}

TEST_F(StorageSplitTest, DerivationUsesTheTestCoinTypeOnTestNetworks) {
    // The network is process-wide state. The test value is taken between the two switches and
    // compared afterwards, and the last check relies on mainnet being back.
    zelvar::set_testnet();
    const std::string d = zelvar::detail::storage_bip44_derivation(3);
    zelvar::set_mainnet();
    EXPECT_EQ(d, "m/44'/1'/3'");
    EXPECT_EQ(zelvar::detail::storage_bip44_derivation(3), "m/44'/0'/3'");
}

TEST_F(StorageSplitTest, OldFileSplitsIntoDeterministicAndImported) {
    const std::string original = use_fixture("split_old.json");
    WalletStorage s(wallet, true);
    const auto paths = s.split_accounts();
    // The suffixes name the kind of keys here, not an account number, and the order is fixed
    // because the checks below index into paths.
    ASSERT_EQ(paths,
              (std::vector<fs::path>{with_suffix(".deterministic"), with_suffix(".imported")}));
    const json det = read_json(paths[0]);
    EXPECT_EQ(det.at("wallet_type"), "standard");
    EXPECT_EQ(det.at("keystore").at("type"), "old");
    EXPECT_EQ(det.at("keystore").at("seed"), "enc-old-seed");
    EXPECT_EQ(det.at("seed_version"), 17);
    const json imp = read_json(paths[1]);
    EXPECT_EQ(imp.at("wallet_type"), "imported_addr");
    // In the new file, addresses is an object keyed by address with an empty object as value, not
    // a list.
    EXPECT_EQ(imp.at("addresses"), (json{{"1cMh228HTCiwS8ZsaakH8A8wze1JR5ZsP", json::object()}}));
    EXPECT_FALSE(imp.contains("seed"));
    EXPECT_FALSE(imp.contains("keystore"));
    EXPECT_EQ(read_file(wallet), original);
}

TEST_F(StorageSplitTest, OtherTypesCannotBeSplit) {
    use_fixture("split_standard.json");
    WalletStorage s(wallet, true);
    EXPECT_EQ(error_of([&] { s.split_accounts(); }),
              "This wallet has multiple accounts and must be split");
    // A file written before the refusal would raise this count.
    EXPECT_EQ(folder_count(), 2); // the wallet and its lock file
}

TEST_F(StorageSplitTest, ExistingTargetIsNeverOverwritten) {
    use_fixture("split_bip44.json");
    // Blocks the second target, not the first, so a split that checked each name only just before
    // writing it would already have produced ".0".
    write_text(with_suffix(".1"), "someone else's file");
    WalletStorage s(wallet, true);
    EXPECT_EQ(error_of([&] { s.split_accounts(); }),
              "File " + with_suffix(".1").string() + " already exists");
    EXPECT_EQ(read_file(with_suffix(".1")), "someone else's file");
    // Shows that a clash on any later target leaves no earlier one behind.
    EXPECT_FALSE(fs::exists(with_suffix(".0")));
}

TEST_F(StorageSplitTest, SingleAccountNeedsNoSplit) {
    // The same wallet type as the splitting test, but with one account: the type alone does not
    // call for a split, and split_accounts() returns an empty list here instead of throwing.
    write_text(wallet, R"({"seed_version": 11, "wallet_type": "bip44", "accounts": {"0": {}}})");
    WalletStorage s(wallet, true);
    EXPECT_FALSE(s.requires_split());
    EXPECT_TRUE(s.split_accounts().empty());
}

} // namespace
