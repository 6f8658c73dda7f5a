// Wallet kinds: creation and restore from every accepted text, the factory and its tables,
// multisig ordering, the answers of each kind, the repair of old files, password changes,
// imports and deletion, and the rule that a new wallet's secrets never reach the disk in the
// clear.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/base/util.h"
#include "zelvar/chain/bip32.h"
#include "zelvar/chain/xpubkey.h"
#include "zelvar/slp/wallet_data.h"
#include "zelvar/wallet/keystore.h"
#include "zelvar/wallet/mnemonic.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet_kinds.h"

namespace fs = std::filesystem;
using zelvar::Abstract_Wallet;
using zelvar::Address;
using zelvar::json;
using zelvar::WalletStorage;
using zelvar::test::TempDir;

namespace {

// Twelve-word phrase whose account key at m/44'/145'/0' is the xprv and xpub below. Phrase, xprv
// and xpub therefore have to lead to the same addresses, which lets the restore table check three
// kinds of text against one another.
const std::string kAbandon =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
const std::string kAbandonXprv =
    "xprv9xywTsqYa9uDLdJs8QpXf7xwRWgPw4rq5FtkcShsDoZTqfNQjVQ3dDCdyedXX3FqB18U8e8PfVMeFqkhzPGseKVM"
    "DjGe5rPdiUXMxy7BQNJ";
const std::string kAbandonXpub =
    "xpub6ByHsPNSQXTWZ7PLESMY2FufyYWtLXagSUpMQq7Un96SiThZH2iJB1X7pwviH1WtKVeDP6K8d6xxFzzoaFzF3s8B"
    "KCZx8oEDdDkNnp4owAZ";
const std::string kFamily =
    "wild father tree among universe such mobile favorite target dynamic credit away";
const std::string kFamilyXpub =
    "xpub661MyMwAqRbcGQgzr6oyzTyiiLMKFTmU9Fx37i3vrdMN3zdujaX9iMdQz94H2rBztb3AngbRCjrLZ4fUQ85SzXZi"
    "5dF2xJiJGdvuLtyWb7G";
// Words of the old seed format with the master public key they give. The restore table opens both
// texts and expects the same first receiving and change address from each.
const std::string kOldWords = "like just love know never want time out there make look eye";
const std::string kOldMpk = "9ad44e16b4b8a62d015f411b0b40a1bf3af5c00a8d0d306e40b7740d5c00ecae1eebf"
                            "5551447d40b7942db2bd86777aae9c01dfa50a267a49fdbf6aa1d057860";
// The master key of the first BIP32 test vector (printed in the standard).
const std::string kVector1Xpub =
    "xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8YtGqsefD265TM"
    "g7usUDFdp6W1EGMcet8";
// Its address is the first receiving address of kAbandon, "qqyx49mu...", and the uncompressed key
// below gives the first one of kOldWords, "qzty50v0...". The same address strings therefore recur
// in the seed, key and address-list tests.
const std::string kWifCompressed = "KxbEv3FeYig2afQp7QEA9R3gwqdTBFwAJJ6Ma7j1SkmZoxC9bAXZ";
const std::string kWifUncompressed = "5KE3wW8B1tVeVHKMDvgfFpFky8S445GTnMKQo7fa5SJM7EmXpVE";

std::string ui(const Address& a) { return a.to_ui_string(); }

// Turns a list into display text, so that a failed comparison prints readable addresses and lists
// from two different wallet objects can be compared as plain strings.
std::vector<std::string> ui(const std::vector<Address>& list) {
    std::vector<std::string> out;
    for (const Address& a : list)
        out.push_back(a.to_ui_string());
    return out;
}

// Records the bytes of every wallet-file write (read back from the temporary file just before
// it is renamed into place).
class WriteRecorder {
  public:
    // The hook is process-wide and its lambda holds a pointer to this object, which is why copying
    // is deleted. A recorder sees only the writes made after its construction, so tests create it
    // before the wallet action they measure.
    WriteRecorder() {
        zelvar::detail::set_storage_write_fault(
            [this](const fs::path& tmp) { writes.push_back(zelvar::test::read_file(tmp)); });
    }
    // Clears the hook. Left in place, the next wallet write after the end of the scope would
    // append to a destroyed vector.
    ~WriteRecorder() { zelvar::detail::set_storage_write_fault({}); }
    WriteRecorder(const WriteRecorder&) = delete;
    WriteRecorder& operator=(const WriteRecorder&) = delete;
    std::vector<std::string> writes;
};

// Builds a new storage object from the path, so the result reflects what is on disk and not the
// state of a wallet still open in the test. An encrypted file needs its password here, because
// decryption has to come before the factory reads the wallet type and key stores.
std::shared_ptr<Abstract_Wallet> reopen(const fs::path& path,
                                        const std::optional<std::string>& password = {}) {
    auto storage = std::make_shared<WalletStorage>(path);
    if (password)
        storage->decrypt(*password);
    return zelvar::Wallet(storage);
}

// Works for files without file encryption only: an encrypted file is Base64 text, on which
// json::parse throws.
json read_json(const fs::path& path) { return json::parse(zelvar::test::read_file(path)); }

// The keystore object of an encrypted file's text, opened with the password.
json decrypted_data(const TempDir& tmp, const std::string& text, const std::string& password,
                    const std::string& key) {
    // The copy has a fixed name inside the test's directory, so a copy left by an earlier call is
    // removed first. On a first call there is nothing to remove, and fs::remove then just returns
    // false.
    const fs::path p = tmp / "decrypted_copy";
    fs::remove(p);
    zelvar::test::write_plain(p, text);
    // Opening the captured text through WalletStorage undoes the file encryption only. Secrets
    // that the key store encrypts itself are still ciphertext in the value returned, and callers
    // rely on that to check the inner layer.
    WalletStorage s(p);
    s.decrypt(password);
    return s.get(key);
}

// True when two consecutive words of the phrase appear in the text: what a phrase stored in
// the clear would show, and what random Base64 never does.
bool shows_phrase(const std::string& text, const std::string& phrase) {
    std::vector<std::string> words;
    std::istringstream in(phrase);
    for (std::string w; in >> w;)
        words.push_back(w);
    // Written as i + 1 < size because size() - 1 would wrap around for an empty phrase. A phrase
    // of fewer than two words has no pair and gives false.
    for (size_t i = 0; i + 1 < words.size(); ++i)
        if (text.find(words[i] + " " + words[i + 1]) != std::string::npos)
            return true;
    return false;
}

// ---------------------------------------------------------------------------------------------
// Restore: one table over every accepted text

struct RestoreCase {
    std::string name;
    std::string text;
    std::string kind; // "standard", "imported_addr", "imported_privkey"
    // The seed kind expected at the top level of the file, not the one inside the key store.
    // Without a value the test expects the field to be absent or null.
    std::optional<std::string> seed_type;
    bool watching_only;
    // The derivation expected inside the file's key store; no value again stands for absent or
    // null. Keys restored from an xprv or xpub have none, since the text does not tell which path
    // led to it.
    std::optional<std::string> derivation;
    std::optional<std::string> mpk;
    // First receiving and first change address in display form, without the "bitcoincash:" prefix.
    std::string recv0, change0;
    // Second receiving address, compared only for the entries that give one.
    std::optional<std::string> recv1;
};

const std::vector<RestoreCase>& restore_cases() {
    // Built on the first call and kept for the whole run, so the reference returned stays valid.
    // The first three entries share one account and must agree on addresses and master key; they
    // differ in seed kind, derivation and whether they can sign. The two old-format entries are
    // paired in the same way.
    static const std::vector<RestoreCase> cases = {
        {"bip39", kAbandon, "standard", "bip39", false, "m/44'/145'/0'", kAbandonXpub,
         "qqyx49mu0kkn9ftfj6hje6g2wfer34yfnq5tahq3q6", "qr8aeharupyrmhfu0d4tdmsnc5y8cfk47y6qrsjsrx",
         "qp8sfdhgjlq68hlzka9lcsxtcnvuvnd0xqxugfzzc5"},
        {"account_xprv", kAbandonXprv, "standard", std::nullopt, false, std::nullopt, kAbandonXpub,
         "qqyx49mu0kkn9ftfj6hje6g2wfer34yfnq5tahq3q6", "qr8aeharupyrmhfu0d4tdmsnc5y8cfk47y6qrsjsrx",
         "qp8sfdhgjlq68hlzka9lcsxtcnvuvnd0xqxugfzzc5"},
        {"account_xpub", kAbandonXpub, "standard", std::nullopt, true, std::nullopt, kAbandonXpub,
         "qqyx49mu0kkn9ftfj6hje6g2wfer34yfnq5tahq3q6", "qr8aeharupyrmhfu0d4tdmsnc5y8cfk47y6qrsjsrx",
         "qp8sfdhgjlq68hlzka9lcsxtcnvuvnd0xqxugfzzc5"},
        {"family", kFamily, "standard", "mavrin", false, "m/", kFamilyXpub,
         "qpea7cycjmg05e0uyssaqq7uqs9xx9254ywfurfarr", "qpxkc6w5cys7j4pmx84hrhgmhf2aupns3sdakt6xmt",
         std::nullopt},
        {"old_words", kOldWords, "standard", "old", false, std::nullopt, kOldMpk,
         "qzty50v03frzan0yguadx80cc3snlhng7c6j7jeuc5", "qp0z798y4th873jfgrl3sxs07c0ndcgr4upwx90p4s",
         std::nullopt},
        // A bare master key has no seed kind of its own to record.
        {"old_mpk", kOldMpk, "standard", std::nullopt, true, std::nullopt, kOldMpk,
         "qzty50v03frzan0yguadx80cc3snlhng7c6j7jeuc5", "qp0z798y4th873jfgrl3sxs07c0ndcgr4upwx90p4s",
         std::nullopt},
    };
    return cases;
}

// GoogleTest finds this overload by argument type when it prints a parameter. Without it a failing
// case would be shown as a dump of the struct's bytes.
void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }

// Empty fixture: the state lives in the test body, so each case gets a temporary directory of its
// own.
class RestoreTable : public ::testing::TestWithParam<RestoreCase> {};

TEST_P(RestoreTable, KindAddressesAndStoredFields) {
    const RestoreCase& c = GetParam();
    TempDir tmp;
    const fs::path path = tmp / "wallet";
    // The added spaces and line break check that white space around the text does not stop it from
    // being recognized.
    auto r = zelvar::restore_wallet_from_text("  " + c.text + "\n", path);
    ASSERT_TRUE(r.wallet);
    EXPECT_NE(r.msg.find("restored offline"), std::string::npos);
    // A borrowed pointer into the wallet that r.wallet owns; it is valid for as long as r is. The
    // cast gives null for another wallet class, which the assertion below catches before the
    // pointer is used.
    auto* w = dynamic_cast<zelvar::Standard_Wallet*>(r.wallet.get());
    ASSERT_TRUE(w);
    EXPECT_FALSE(r.wallet->is_multisig());

    const json file = read_json(path);
    EXPECT_EQ(file.value("wallet_type", ""), "standard");
    // value() with a null default returns null for an absent field as well, so the comparison
    // treats a missing seed type and a stored null as the same answer.
    EXPECT_EQ(file.value("seed_type", json()), c.seed_type ? json(*c.seed_type) : json());
    EXPECT_EQ(file["keystore"].value("derivation", json()),
              c.derivation ? json(*c.derivation) : json());
    EXPECT_EQ(w->is_watching_only(), c.watching_only);
    EXPECT_FALSE(w->has_password());
    EXPECT_EQ(w->get_master_public_key(), c.mpk);

    const auto recv = w->get_receiving_addresses();
    const auto change = w->get_change_addresses();
    // With no gap limit given, both chains are listed 20 addresses deep. The sizes are asserted,
    // not just expected, because the lines below index into the lists.
    ASSERT_EQ(recv.size(), 20u);
    ASSERT_EQ(change.size(), 20u);
    EXPECT_EQ(ui(recv[0]), c.recv0);
    EXPECT_EQ(ui(change[0]), c.change0);
    if (c.recv1) {
        EXPECT_EQ(ui(recv[1]), *c.recv1);
    }

    // The written file opens to the same wallet.
    auto again = reopen(path);
    EXPECT_TRUE(dynamic_cast<zelvar::Standard_Wallet*>(again.get()));
    // Compares the full lists, receiving and change, and so also covers the addresses for which
    // the table has no text.
    EXPECT_EQ(ui(again->get_addresses()), ui(w->get_addresses()));
}

// The case names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores and requires each to be unique. A new entry in the table has to follow this.
INSTANTIATE_TEST_SUITE_P(WalletKinds, RestoreTable, ::testing::ValuesIn(restore_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(WalletKindsRestore, OldSeedGivesItsWordsAndHexSeedBack) {
    TempDir tmp;
    auto r = zelvar::restore_wallet_from_text(kOldWords, tmp / "w");
    auto* w = dynamic_cast<zelvar::Standard_Wallet*>(r.wallet.get());
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->has_seed());
    EXPECT_EQ(w->get_seed(std::nullopt).get(), kOldWords);
    auto* old = dynamic_cast<zelvar::Old_KeyStore*>(w->get_keystore());
    ASSERT_TRUE(old);
    // Three words encode eight hex digits, so twelve words give 32. "like just love" are words 0,
    // 1 and 2 of the 1626-word list: 0 + 1626 * 1 + 1626 * 1626 * 1 = 2645502, which is 00285dfe.
    // The next group uses words 3, 4 and 5 and is larger by 3, 00285e01.
    EXPECT_EQ(old->get_hex_seed(std::nullopt).get(), "00285dfe00285e0100285e0400285e07");
}

// Restores each chain of the first three vectors twice, from the private and from the public key,
// and requires the same master key and address lists. Only the ability to sign may differ.
TEST(WalletKindsRestore, Bip32VectorsXprvAndXpubListTheSameAddresses) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(vectors, "bip32.json");
    TempDir tmp;
    int n = 0;
    for (size_t v = 0; v < 3; ++v) {
        for (const json& chain : vectors["valid"][v]["chains"]) {
            const std::string xprv = chain["xprv"], xpub = chain["xpub"];
            // The counter keeps the file names apart. Restoring to a path that already exists is
            // refused, so a reused name would fail on the second chain.
            auto a = zelvar::restore_wallet_from_text(xprv, tmp / fmt::format("prv{}", n));
            auto b = zelvar::restore_wallet_from_text(xpub, tmp / fmt::format("pub{}", n));
            ++n;
            EXPECT_EQ(a.wallet->get_master_public_key(), xpub);
            EXPECT_EQ(b.wallet->get_master_public_key(), xpub);
            EXPECT_FALSE(a.wallet->is_watching_only());
            EXPECT_TRUE(b.wallet->is_watching_only());
            const auto la = ui(a.wallet->get_addresses());
            // 20 receiving plus 20 change addresses. Checking the size first keeps two empty lists
            // from passing as equal.
            EXPECT_EQ(la.size(), 40u);
            EXPECT_EQ(la, ui(b.wallet->get_addresses())) << chain["path"];
        }
    }
    // Guards against a vector file with empty chain lists, for which the loops would run without
    // checking anything.
    EXPECT_GT(n, 3);
}

TEST(WalletKindsRestore, AddressListGivesSortedWatchingOnlyImportedAddresses) {
    TempDir tmp;
    const fs::path path = tmp / "w";
    // One address is in the prefixed cash format and the other in the legacy format, separated by
    // a space. Both are accepted in one text and come back in the same display form.
    auto r = zelvar::restore_wallet_from_text(
        "bitcoincash:qqyx49mu0kkn9ftfj6hje6g2wfer34yfnq5tahq3q6 1Kx5UGy1vYzZLDFnCb3i7Ey22GvvtZAofn",
        path);
    auto* w = dynamic_cast<zelvar::ImportedAddressWallet*>(r.wallet.get());
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->is_watching_only());
    const auto shown = ui(w->get_addresses());
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    EXPECT_NE(std::find(shown.begin(), shown.end(), "qqyx49mu0kkn9ftfj6hje6g2wfer34yfnq5tahq3q6"),
              shown.end());
    // The legacy address is converted at run time and the list sorted afterwards, so the test does
    // not depend on which of the two comes first.
    std::vector<std::string> expected = {
        "qqyx49mu0kkn9ftfj6hje6g2wfer34yfnq5tahq3q6",
        ui(Address::from_string("1Kx5UGy1vYzZLDFnCb3i7Ey22GvvtZAofn"))};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(shown, expected);
    const json file = read_json(path);
    EXPECT_EQ(file["wallet_type"], "imported_addr");
    // Both addresses are stored at the top level of the file; the reopened wallet below reads them
    // back from there.
    EXPECT_EQ(file["addresses"].size(), 2u);
    auto again = reopen(path);
    ASSERT_TRUE(dynamic_cast<zelvar::ImportedAddressWallet*>(again.get()));
    EXPECT_EQ(ui(again->get_addresses()), shown);
}

TEST(WalletKindsRestore, PrivateKeysWithPasswordAreEncryptedAndExportBack) {
    TempDir tmp;
    const fs::path path = tmp / "w";
    zelvar::RestoreWalletOptions o;
    o.password = "pw";
    // Keys are separated by line breaks, and the one after the last key adds no empty entry. Both
    // WIF forms may stand in the same text.
    auto r =
        zelvar::restore_wallet_from_text(kWifCompressed + "\n" + kWifUncompressed + "\n", path, o);
    auto* w = dynamic_cast<zelvar::ImportedPrivkeyWallet*>(r.wallet.get());
    ASSERT_TRUE(w);
    EXPECT_EQ(ui(w->get_addresses()),
              (std::vector<std::string>{"qqyx49mu0kkn9ftfj6hje6g2wfer34yfnq5tahq3q6",
                                        "qzty50v03frzan0yguadx80cc3snlhng7c6j7jeuc5"}));
    EXPECT_TRUE(w->has_password());
    // This flag says that the secrets are under a password. It is separate from file encryption: a
    // later test has the flag set in a file that is plain JSON.
    EXPECT_EQ(w->storage().get("use_encryption"), true);
    // Accepts either sign of file encryption: the storage reports itself encrypted, or it holds
    // the public key used to encrypt the file when it is written.
    EXPECT_TRUE(w->storage().is_encrypted() || w->storage().pubkey().has_value());
    const auto addrs = w->get_addresses();
    // The export has to match the imported text exactly. That includes whether the key is
    // compressed, since the two forms of one key lead to different addresses.
    EXPECT_EQ(w->export_private_key(addrs[0], std::string("pw")), kWifCompressed);
    EXPECT_EQ(w->export_private_key(addrs[1], std::string("pw")), kWifUncompressed);
    // A wrong password has to raise an error; returning wrongly decrypted bytes as if they were a
    // key would be worse than failing.
    EXPECT_THROW(w->export_private_key(addrs[0], std::string("wrong")), zelvar::InvalidPassword);

    // The file is encrypted as a whole and reopens with the password.
    auto again = reopen(path, "pw");
    auto* w2 = dynamic_cast<zelvar::ImportedPrivkeyWallet*>(again.get());
    ASSERT_TRUE(w2);
    EXPECT_EQ(w2->export_private_key(addrs[1], std::string("pw")), kWifUncompressed);
}

TEST(WalletKindsRestore, RefusalsWriteNothing) {
    TempDir tmp;
    const fs::path path = tmp / "w";
    // The text is judged before anything is created at the path, so the refusal leaves no empty or
    // partial file behind, as the next check confirms.
    EXPECT_EQ(zelvar::test::error_of<zelvar::Error>(
                  [&] { zelvar::restore_wallet_from_text("nonsense words", path); }),
              "Seed or key not recognized");
    EXPECT_FALSE(fs::exists(path));

    // The content is not a wallet at all. The refusal depends on the path being occupied, not on
    // what the file holds, and applies to restoring and to creating alike.
    zelvar::test::write_plain(path, "keep me");
    EXPECT_EQ(zelvar::test::error_of<zelvar::Error>(
                  [&] { zelvar::restore_wallet_from_text(kAbandon, path); }),
              "Remove the existing wallet first!");
    EXPECT_EQ(zelvar::test::error_of<zelvar::Error>([&] { zelvar::create_new_wallet(path); }),
              "Remove the existing wallet first!");
    EXPECT_EQ(zelvar::test::read_file(path), "keep me");
}

TEST(WalletKindsRestore, FileAppearingBeforeTheFirstWriteIsNotOverwritten) {
    TempDir tmp;
    const fs::path path = tmp / "w";
    // The file appears between the check and the first write.
    zelvar::detail::set_storage_write_fault(
        [&](const fs::path&) { zelvar::test::write_plain(path, "someone else's"); });
    // error_of takes the exception and returns its message, so control reaches the reset of the
    // hook below. The lambda refers to the local path and must not stay installed after this test.
    const std::string err = zelvar::test::error_of<zelvar::Error>(
        [&] { zelvar::restore_wallet_from_text(kAbandon, path); });
    zelvar::detail::set_storage_write_fault({});
    EXPECT_EQ(err, "Remove the existing wallet first!");
    EXPECT_EQ(zelvar::test::read_file(path), "someone else's");
}

// ---------------------------------------------------------------------------------------------
// Creation

TEST(WalletKindsCreate, DefaultIsBip39AndItsPhraseRestoresTheSameKey) {
    TempDir tmp;
    zelvar::CreateWalletOptions o;
    // The passphrase takes part in deriving the keys but is not part of the words. The second half
    // of the test depends on this.
    o.passphrase = "extra words";
    auto c = zelvar::create_new_wallet(tmp / "new", o);
    EXPECT_EQ(zelvar::mnemonic::seed_type_name(c.seed.get()), "bip39");
    EXPECT_NE(c.msg.find("safe place"), std::string::npos);
    const json file = read_json(tmp / "new");
    EXPECT_EQ(file["wallet_type"], "standard");
    // For a created BIP39 wallet the seed kind is in the key store only. This differs from
    // restoring such a phrase, where the table above expects "bip39" at the top level too.
    EXPECT_FALSE(file.contains("seed_type"));
    EXPECT_EQ(file["keystore"]["seed_type"], "bip39");
    EXPECT_EQ(file["keystore"]["derivation"], "m/44'/145'/0'");
    EXPECT_EQ(c.wallet->get_receiving_addresses().size(), 20u);

    zelvar::RestoreWalletOptions ro;
    ro.passphrase = "extra words";
    auto r = zelvar::restore_wallet_from_text(c.seed.get(), tmp / "restored", ro);
    EXPECT_EQ(r.wallet->get_master_public_key(), c.wallet->get_master_public_key());
    // Leaving out the passphrase is not an error, since the words are valid on their own. It
    // quietly gives another wallet, so the master keys must differ.
    auto other = zelvar::restore_wallet_from_text(c.seed.get(), tmp / "no_passphrase");
    EXPECT_NE(other.wallet->get_master_public_key(), c.wallet->get_master_public_key());
}

TEST(WalletKindsCreate, StandardSeedTypeRecordsTheFamilyFormat) {
    TempDir tmp;
    zelvar::CreateWalletOptions o;
    // The option value is "standard", but the kind recognized in the words and written to the file
    // is named "mavrin". Code that compares seed types has to expect the second name in new files.
    o.seed_type = "standard";
    // A limit other than the default of 20 shows that the option is both stored in the file and
    // already applied to the first address list, which is 25 long below.
    o.gap_limit = 25;
    auto c = zelvar::create_new_wallet(tmp / "new", o);
    EXPECT_EQ(zelvar::mnemonic::seed_type_name(c.seed.get()), "mavrin");
    const json file = read_json(tmp / "new");
    EXPECT_EQ(file["seed_type"], "mavrin");
    EXPECT_EQ(file["keystore"]["derivation"], "m/");
    EXPECT_EQ(file["gap_limit"], 25);
    EXPECT_EQ(c.wallet->get_receiving_addresses().size(), 25u);
    // Neither a passphrase nor the gap limit is needed to reach the same master key; the words
    // alone decide it here.
    auto r = zelvar::restore_wallet_from_text(c.seed.get(), tmp / "restored");
    EXPECT_EQ(r.wallet->get_master_public_key(), c.wallet->get_master_public_key());
}

// ---------------------------------------------------------------------------------------------
// The first write is already encrypted

struct Secrets {
    std::string phrase, passphrase, xprv;
};

// Every field must be filled in. An empty string is found at position 0 of any text, so an empty
// passphrase or xprv would make these checks fail even for well-encrypted text.
void expect_no_secret(const std::string& text, const Secrets& s) {
    EXPECT_FALSE(shows_phrase(text, s.phrase));
    EXPECT_EQ(text.find(s.passphrase), std::string::npos);
    EXPECT_EQ(text.find(s.xprv), std::string::npos);
}

TEST(WalletKindsPlaintext, CreateWithPasswordWritesOnceAndEncrypted) {
    TempDir tmp;
    // Declared before the wallet is created so that the first write is captured. A look at the
    // finished file alone could not tell whether a readable version had been on disk earlier.
    WriteRecorder rec;
    zelvar::CreateWalletOptions o;
    o.passphrase = "my passphrase xyzzy";
    o.password = "pw";
    auto c = zelvar::create_new_wallet(tmp / "new", o);
    // A plain write followed by an encrypted one would count as two. The assertion also protects
    // front() below from an empty list.
    ASSERT_EQ(rec.writes.size(), 1u);
    auto* ks = dynamic_cast<zelvar::BIP32_KeyStore*>(c.wallet->get_keystore());
    ASSERT_TRUE(ks);
    const Secrets s{c.seed.get(), "my passphrase xyzzy", ks->get_master_private_key("pw").get()};
    const std::string& first = rec.writes.front();
    // rfind with position 0 tests for a prefix. Four bytes fill five Base64 characters and two
    // bits of a sixth, so the final "Q" also needs the next byte to be below 0x10; the 02 or 03
    // that opens a compressed public key satisfies this.
    EXPECT_EQ(first.rfind("QklFMQ", 0), 0u); // Base64 of "BIE1"
    expect_no_secret(first, s);
    // Inside the file encryption the key store is encrypted too.
    const json inner = decrypted_data(tmp, first, "pw", "keystore");
    // The key store is searched as JSON text after the outer layer has been removed, so a secret
    // protected by file encryption alone would show up here.
    expect_no_secret(inner.dump(), s);
    EXPECT_EQ(c.wallet->storage().get("use_encryption"), true);
}

TEST(WalletKindsPlaintext, SeedRestoreWithPasswordWritesOnceAndEncrypted) {
    TempDir tmp;
    WriteRecorder rec;
    zelvar::RestoreWalletOptions o;
    o.passphrase = "my passphrase xyzzy";
    o.password = "pw";
    auto r = zelvar::restore_wallet_from_text(kAbandon, tmp / "w", o);
    ASSERT_EQ(rec.writes.size(), 1u);
    auto* ks = dynamic_cast<zelvar::BIP32_KeyStore*>(r.wallet->get_keystore());
    ASSERT_TRUE(ks);
    // Here the phrase is known in advance, while the xprv is decrypted from the key store. It is
    // the root or account key held by the wallet, whichever form the store keeps.
    const Secrets s{kAbandon, "my passphrase xyzzy", ks->get_master_private_key("pw").get()};
    EXPECT_EQ(rec.writes.front().rfind("QklFMQ", 0), 0u);
    expect_no_secret(rec.writes.front(), s);
    expect_no_secret(decrypted_data(tmp, rec.writes.front(), "pw", "keystore").dump(), s);
    // The password gives back the original words, so the phrase is stored encrypted and has not
    // just been dropped. The cast is to a reference and throws for a wrong class where a pointer
    // cast would give null.
    EXPECT_EQ(dynamic_cast<zelvar::Standard_Wallet&>(*r.wallet).get_seed(std::string("pw")).get(),
              kAbandon);
}

TEST(WalletKindsPlaintext, WithoutFileEncryptionTheKeyStoresAreStillEncrypted) {
    TempDir tmp;
    WriteRecorder rec;
    zelvar::RestoreWalletOptions o;
    o.password = "pw";
    // Turns off the outer layer only. The file stays readable JSON, and the secrets inside depend
    // on the key store's own encryption, which the password still switches on.
    o.encrypt_file = false;
    auto r = zelvar::restore_wallet_from_text(kAbandonXprv, tmp / "xprv", o);
    auto k =
        zelvar::restore_wallet_from_text(kWifCompressed + "\n" + kWifUncompressed, tmp / "keys", o);
    // One write for each of the two wallets. The loop below applies the same checks to both,
    // although a given secret belongs to just one of them.
    ASSERT_EQ(rec.writes.size(), 2u);
    for (const std::string& w : rec.writes) {
        const json file = json::parse(w); // plain JSON
        EXPECT_EQ(file["use_encryption"], true);
        EXPECT_EQ(w.find(kAbandonXprv), std::string::npos);
        EXPECT_EQ(w.find(kWifCompressed), std::string::npos);
        EXPECT_EQ(w.find(kWifUncompressed), std::string::npos);
    }
    auto* ks = dynamic_cast<zelvar::BIP32_KeyStore*>(r.wallet->get_keystore());
    ASSERT_TRUE(ks);
    // The xprv missing from the file is recovered with the password, which proves that it was
    // stored in encrypted form.
    EXPECT_EQ(ks->get_master_private_key("pw").get(), kAbandonXprv);
}

TEST(WalletKindsPlaintext, ConstructorOnAFreshStorageWritesNothing) {
    TempDir tmp;
    WriteRecorder rec;
    // The storage has a real path but no file behind it. Changes stay in memory in this state, so
    // a wallet can be assembled and given its password before anything reaches the disk.
    auto storage = std::make_shared<WalletStorage>(tmp / "fresh");
    auto ks = zelvar::keystore::from_seed(kAbandon, std::nullopt);
    // The key store and the wallet type are put in place before the factory call, which picks the
    // class by the type and loads the key store from the storage.
    storage->put("keystore", ks->dump());
    storage->put("wallet_type", "standard");
    auto w = zelvar::Wallet(storage);
    // Old password none, new password "pw", file encryption on. On a file that exists this call
    // writes, as the password test shows; on a fresh storage it must not.
    w->update_password(std::nullopt, std::string("pw"), true);
    w->synchronize();
    // The derivation was recorded, but only in memory.
    EXPECT_EQ(storage->get("keystore_derivations"), json::array({"m/44'/145'/0'"}));
    EXPECT_TRUE(rec.writes.empty());
    EXPECT_FALSE(fs::exists(tmp / "fresh"));

    auto storage2 = std::make_shared<WalletStorage>(tmp / "fresh_keys");
    // An imported-key wallet starts from an empty key store already present in the storage, to
    // which from_text then adds its keys.
    storage2->put("keystore", zelvar::Imported_KeyStore().dump());
    auto kw = zelvar::ImportedPrivkeyWallet::from_text(storage2, kWifCompressed, std::string("pw"));
    // A further import into the same unsaved wallet. Once a file exists, an import writes at once,
    // so this checks the other side of that rule.
    kw->import_private_key(kWifUncompressed, std::string("pw"));
    EXPECT_EQ(kw->get_addresses().size(), 2u);
    EXPECT_TRUE(rec.writes.empty());
    EXPECT_FALSE(fs::exists(tmp / "fresh_keys"));
}

// ---------------------------------------------------------------------------------------------
// The token index of a new file

// Standard error of `run` with the diagnostics on.
std::string diagnostics_of(const std::function<void()>& run) {
    // Saves the three verbosity settings and puts them back on scope exit, also when run throws.
    // The member initializers execute before the constructor body, so they hold the earlier values
    // and not the ones set there.
    struct Verbose {
        bool on = zelvar::is_verbose, stamps = zelvar::verbose_timestamps,
             thread = zelvar::verbose_thread_id;
        Verbose() { zelvar::set_verbosity(true, false, false); }
        ~Verbose() { zelvar::set_verbosity(on, stamps, thread); }
    } verbose;
    // GoogleTest allows one capture of standard error at a time and aborts on a second, so calls
    // to this function must not be nested and each capture has to be ended on both paths out.
    testing::internal::CaptureStderr();
    try {
        run();
    } catch (...) {
        // Ends the capture and drops the text before passing the exception on. Otherwise the
        // message of the failing test would be swallowed and the next capture would abort.
        testing::internal::GetCapturedStderr();
        throw;
    }
    return testing::internal::GetCapturedStderr();
}

// Puts the stored value into a storage that exists only in memory and loads a new index from it.
// True needs two things: load accepts the value, and the index does not ask to be rebuilt.
bool index_loads_as_stored(const json& stored) {
    TempDir tmp;
    WalletStorage storage(tmp / "index", false, /*in_memory_only=*/true);
    storage.put("slp", stored);
    // Declared before the index, which takes it by reference, and therefore destroyed after it.
    std::mutex lock;
    zelvar::slp::WalletData index("w", lock, [](const Address&) { return false; });
    return index.load(storage) && !index.need_rebuild();
}

TEST(WalletKindsNewFile, EveryNewFileStoresATokenIndexThatLoadsWithoutRebuild) {
    // The diagnostic printed when the index cannot be loaded. New files must not produce it, while
    // the older file at the end of the test must, which also proves that the text searched for is
    // the right one.
    const std::string kLoadError = "Error loading slp data";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::optional<std::string> password; // the file is then encrypted
    };
    // Declared ahead of the table because the encrypted case captures it by reference and runs
    // later, in the loop.
    zelvar::RestoreWalletOptions with_password;
    with_password.password = "pw";
    const std::vector<Case> cases = {
        {"created", [](const fs::path& p) { zelvar::create_new_wallet(p); }, std::nullopt},
        {"seed", [](const fs::path& p) { zelvar::restore_wallet_from_text(kAbandon, p); },
         std::nullopt},
        {"addresses",
         [](const fs::path& p) {
             zelvar::restore_wallet_from_text("qqyx49mu0kkn9ftfj6hje6g2wfer34yfnq5tahq3q6", p);
         },
         std::nullopt},
        {"keys, encrypted",
         [&](const fs::path& p) {
             zelvar::restore_wallet_from_text(kWifCompressed, p, with_password);
         },
         "pw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path path = tmp / "w";
        WriteRecorder rec;
        const std::string made = diagnostics_of([&] { c.make(path); });
        EXPECT_EQ(made.find(kLoadError), std::string::npos) << made;
        ASSERT_EQ(rec.writes.size(), 1u);
        // The password serves as the marker for an encrypted file: with one, the index is read
        // from a decrypted copy, and without one, directly from the JSON. Either way it is the
        // first write that is examined, not a version corrected by a later one.
        const json stored = c.password ? decrypted_data(tmp, rec.writes[0], *c.password, "slp")
                                       : json::parse(rec.writes[0])["slp"];
        EXPECT_TRUE(index_loads_as_stored(stored)) << stored.dump();

        // Opening the file must be silent too. A bad index could otherwise be repaired at this
        // point without the checks above showing where it came from.
        const std::string opened = diagnostics_of([&] { reopen(path, c.password); });
        EXPECT_EQ(opened.find(kLoadError), std::string::npos) << opened;
    }

    // A file an earlier build wrote without the index is still rebuilt, and the index stored.
    TempDir tmp;
    const fs::path path = tmp / "w";
    zelvar::restore_wallet_from_text(kAbandon, path);
    json file = read_json(path);
    // Only the index is taken out; key store and addresses stay as the current code wrote them.
    // The reopening below thus differs from the silent ones above in this one field.
    file.erase("slp");
    fs::remove(path);
    zelvar::test::write_plain(path, file.dump());
    std::shared_ptr<Abstract_Wallet> w;
    const std::string opened = diagnostics_of([&] { w = reopen(path); });
    EXPECT_NE(opened.find(kLoadError), std::string::npos) << opened;
    // Reads the index from the open wallet's storage: after the load error, the rebuild has left a
    // value there that loads cleanly.
    EXPECT_TRUE(index_loads_as_stored(w->storage().get("slp")));
}

// ---------------------------------------------------------------------------------------------
// Repair of old files

// A current-format file of a standard wallet over the family phrase.
json family_file() {
    // The result has no "keystore_derivations" and no top-level "seed_type". The first omission is
    // itself something the repair fills in, so one case below needs no further damage.
    auto ks = zelvar::keystore::from_seed(kFamily, std::nullopt);
    return json{{"seed_version", zelvar::FINAL_SEED_VERSION},
                {"wallet_type", "standard"},
                {"keystore", ks->dump()}};
}

struct RepairCase {
    std::string name;
    // Changes the intact JSON before it is written to disk; the check below receives the file as
    // it is after the first opening.
    std::function<void(json&)> damage;
    std::function<void(const json&)> check;
};

void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }

class RepairTable : public ::testing::TestWithParam<RepairCase> {};

TEST_P(RepairTable, RepairsAndWritesExactlyOnce) {
    TempDir tmp;
    const fs::path path = tmp / "old";
    json d = family_file();
    GetParam().damage(d);
    zelvar::test::write_plain(path, d.dump(4));
    {
        // The braces end the wallet and its recorder before the file is read back, so the second
        // opening starts from the disk with an empty list of writes.
        WriteRecorder rec;
        auto w = reopen(path);
        EXPECT_TRUE(dynamic_cast<zelvar::Standard_Wallet*>(w.get()));
        // One write, not zero or several: the repair has to be saved on opening, and saved in one
        // go together with whatever else the opening changes.
        EXPECT_EQ(rec.writes.size(), 1u);
    }
    GetParam().check(read_json(path));
    WriteRecorder rec;
    // Opening a second time checks that the repair settles. If a repaired value were judged
    // damaged again, the file would be rewritten each time it is opened.
    auto w = reopen(path);
    EXPECT_TRUE(rec.writes.empty()) << "a repaired file is not written again";
}

INSTANTIATE_TEST_SUITE_P(
    WalletKinds, RepairTable,
    ::testing::Values(
        RepairCase{"LostSeedType",
                   [](json& d) {
                       // The kind is left at the top level under the option name "standard" and
                       // must arrive in the key store as "mavrin", so it is translated and not
                       // merely copied. The derivation list is given, so the one write counted
                       // comes from the seed type.
                       d["keystore"].erase("seed_type");
                       d["seed_type"] = "standard";
                       d["keystore_derivations"] = json::array({"m/"});
                   },
                   [](const json& f) { EXPECT_EQ(f["keystore"]["seed_type"], "mavrin"); }},
        RepairCase{"LostDerivation",
                   [](json& d) {
                       // With the derivation null, its value can be recovered from the list on the
                       // next line, which holds one entry for the single key store.
                       d["keystore"]["derivation"] = nullptr;
                       d["keystore_derivations"] = json::array({"m/"});
                   },
                   [](const json& f) { EXPECT_EQ(f["keystore"]["derivation"], "m/"); }},
        RepairCase{
            "EmptyDerivationListIsFilled", [](json&) {},
            [](const json& f) { EXPECT_EQ(f["keystore_derivations"], json::array({"m/"})); }},
        RepairCase{"OldWalletTypeOpensAsStandard",
                   [](json& d) {
                       // The type "xpub" is opened by the standard wallet class, and the file
                       // keeps the name it had.
                       d["wallet_type"] = "xpub";
                       d["keystore"].erase("seed_type");
                       // The words are of the "mavrin" kind, yet the file says "bip39", and
                       // "bip39" is what the check expects. The repair takes over the recorded
                       // kind and does not work it out from the words.
                       d["seed_type"] = "bip39";
                       d["keystore_derivations"] = json::array({"m/"});
                   },
                   [](const json& f) {
                       EXPECT_EQ(f["keystore"]["seed_type"], "bip39");
                       EXPECT_EQ(f["wallet_type"], "xpub");
                   }}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Passwords

TEST(WalletKindsPassword, WrongOldPasswordChangesNothing) {
    TempDir tmp;
    const fs::path path = tmp / "w";
    zelvar::RestoreWalletOptions o;
    o.password = "pw";
    // Leaves the file as plain JSON, so that a failed attempt to switch file encryption on would
    // be visible both in the bytes on disk and in the storage's public key.
    o.encrypt_file = false;
    auto r = zelvar::restore_wallet_from_text(kAbandon, path, o);
    const std::string before = zelvar::test::read_file(path);
    // A snapshot of the key store in memory. A password change that stopped halfway could leave
    // the file untouched and still have altered this object.
    const json ks_before = r.wallet->get_keystore()->dump();
    WriteRecorder rec;
    EXPECT_THROW(r.wallet->update_password(std::string("wrong"), std::string("new"), true),
                 zelvar::InvalidPassword);
    // Giving no old password counts as a wrong one when the wallet has a password. It must not be
    // taken as a wallet that was never protected.
    EXPECT_THROW(r.wallet->update_password(std::nullopt, std::string("new")),
                 zelvar::InvalidPassword);
    EXPECT_TRUE(rec.writes.empty());
    EXPECT_EQ(zelvar::test::read_file(path), before);
    EXPECT_EQ(r.wallet->get_keystore()->dump(), ks_before);
    // The first refused call asked for file encryption. Had the storage key been set before the
    // password was checked, a later save would encrypt the file under a password that was refused.
    EXPECT_FALSE(r.wallet->storage().pubkey());

    // The right one re-encrypts, switches file encryption on and writes once.
    r.wallet->update_password(std::string("pw"), std::string("new"), true);
    // The same recorder is still active, so the count of one also confirms that the two refused
    // calls added nothing.
    EXPECT_EQ(rec.writes.size(), 1u);
    EXPECT_EQ(rec.writes.front().rfind("QklFMQ", 0), 0u);
    auto again = reopen(path, "new");
    auto* w = dynamic_cast<zelvar::Standard_Wallet*>(again.get());
    ASSERT_TRUE(w);
    EXPECT_EQ(w->get_seed(std::string("new")).get(), kAbandon);
    // The old password must stop working on the key store as well. File encryption and key-store
    // encryption are two layers, and a change has to reach both.
    EXPECT_THROW(w->get_keystore()->check_password(std::string("pw")), zelvar::InvalidPassword);

    // Removing the password.
    again->update_password(std::string("new"), std::nullopt, false);
    auto plain = reopen(path);
    EXPECT_FALSE(plain->has_password());
    EXPECT_EQ(dynamic_cast<zelvar::Standard_Wallet&>(*plain).get_seed(std::nullopt).get(),
              kAbandon);
}

// ---------------------------------------------------------------------------------------------
// Multisig

json keystore_of(const std::string& text) {
    // Accepts an extended private or public key, so a multisig wallet can be built from cosigners
    // that can sign and cosigners that can only watch.
    return zelvar::keystore::from_master_key(text)->dump();
}

std::shared_ptr<WalletStorage> multisig_storage(const std::string& type,
                                                const std::vector<std::string>& keys) {
    // Kept in memory only, so the name "multisig" is a label and several such storages can exist
    // side by side without touching the disk.
    auto s = std::make_shared<WalletStorage>(fs::path("multisig"), false, true);
    s->put("wallet_type", type);
    for (size_t i = 0; i < keys.size(); ++i)
        s->put(fmt::format("x{}/", i + 1), keystore_of(keys[i]));
    return s;
}

// The P2SH address of the 2-of-3 script over the keys at (change, index), computed without
// the wallet.
Address expected_p2sh(const std::vector<std::string>& xpubs, int m, uint32_t change,
                      uint32_t index) {
    std::vector<zelvar::bytes> keys;
    for (const auto& x : xpubs) {
        // Two steps below each master key: 0 for receiving or 1 for change, then the index. Change
        // 0 with index 7 is the eighth receiving address.
        const uint32_t path[] = {change, index};
        keys.push_back(zelvar::bfh(zelvar::get_pubkey_from_xpub(x, path)));
    }
    // Sorting by the bytes of the derived keys makes the script independent of the order of the
    // cosigners. It is the derived keys that are sorted, not the master keys, so the order can
    // differ from one address to the next.
    std::sort(keys.begin(), keys.end());
    return Address::from_multisig_script(zelvar::Script::multisig_script(m, keys));
}

TEST(WalletKindsMultisig, TwoOfThreeIsP2shOfSortedKeysWhateverTheOrder) {
    // The wallet gets the first cosigner as a private key, while the expected addresses are
    // computed from its public counterpart. Both must lead to the same child public keys.
    const std::vector<std::string> keys = {kAbandonXprv, kFamilyXpub, kVector1Xpub};
    const std::vector<std::string> xpubs = {kAbandonXpub, kFamilyXpub, kVector1Xpub};
    auto w = zelvar::Wallet(multisig_storage("2of3", keys));
    auto* ms = dynamic_cast<zelvar::Multisig_Wallet*>(w.get());
    ASSERT_TRUE(ms);
    // The factory is given a bare storage here, so the address lists are filled by this call
    // before the test reads them.
    w->synchronize();
    EXPECT_TRUE(w->is_multisig());
    EXPECT_EQ(ms->m(), 2);
    EXPECT_EQ(ms->n(), 3);
    EXPECT_EQ(w->get_txin_type(w->get_addresses()[0]), zelvar::TxInType::p2sh);
    const auto recv = w->get_receiving_addresses();
    const auto change = w->get_change_addresses();
    ASSERT_EQ(recv.size(), 20u);
    EXPECT_EQ(recv[0], expected_p2sh(xpubs, 2, 0, 0));
    EXPECT_EQ(recv[7], expected_p2sh(xpubs, 2, 0, 7));
    EXPECT_EQ(change[0], expected_p2sh(xpubs, 2, 1, 0));
    EXPECT_EQ(recv[0].kind(), Address::ADDR_P2SH);

    // Public keys and signer slots follow the key-store names.
    const auto pubs = w->get_public_keys(recv[3]);
    ASSERT_EQ(pubs.size(), 3u);
    const uint32_t path[] = {0, 3};
    // The second entry belongs to "x2/", the family key. This list keeps the key-store order,
    // unlike the script, where the keys are sorted.
    EXPECT_EQ(pubs[1], zelvar::get_pubkey_from_xpub(kFamilyXpub, path));
    zelvar::TxInput txin;
    w->add_input_sig_info(txin, recv[3]);
    // The number of signatures needed is m, here 2, whereas the key and signature lists below have
    // one slot for each of the n = 3 cosigners.
    EXPECT_EQ(txin.num_sig, 2);
    ASSERT_TRUE(txin.x_pubkeys);
    EXPECT_EQ(txin.x_pubkeys->size(), 3u);
    EXPECT_EQ(txin.signatures.size(), 3u);

    // next_permutation visits every order only when it starts from the sorted one. From 0, 1, 2
    // the loop runs 3! = 6 times, beginning with the original order.
    std::vector<size_t> order = {0, 1, 2};
    do {
        std::vector<std::string> permuted;
        for (size_t i : order)
            permuted.push_back(keys[i]);
        auto p = zelvar::Wallet(multisig_storage("2of3", permuted));
        p->synchronize();
        EXPECT_EQ(p->get_addresses(), w->get_addresses());
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST(WalletKindsMultisig, KeyStoresAreListedInNameOrderAsText) {
    std::vector<std::string> xpubs;
    for (uint8_t i = 1; i <= 10; ++i) {
        // Sixteen bytes that all hold the value i, which gives ten different but reproducible
        // master keys.
        const zelvar::bytes seed(16, i);
        xpubs.push_back(zelvar::bip32_root(seed, "standard").second);
    }
    auto w = zelvar::Wallet(multisig_storage("2of10", xpubs));
    const auto mpks = w->get_master_public_keys();
    ASSERT_EQ(mpks.size(), 10u);
    EXPECT_EQ(mpks[0], xpubs[0]); // "x1/"
    // Names compare character by character. "x1/" comes before "x10/" because '/' (0x2f) sorts
    // below '0' (0x30), and "x10/" comes before "x2/" because '1' sorts below '2'. Code that
    // assumes numeric order would pair the wrong signer with a key from ten cosigners on.
    EXPECT_EQ(mpks[1], xpubs[9]); // "x10/"
    EXPECT_EQ(mpks[2], xpubs[1]); // "x2/"
    EXPECT_EQ(w->get_master_public_key(), xpubs[0]);
    std::vector<std::string> sorted = xpubs;
    std::sort(sorted.begin(), sorted.end());
    std::string fingerprint;
    for (const auto& k : sorted)
        fingerprint += k;
    // The fingerprint joins the master keys sorted by their own text, not by key-store name, so
    // the same cosigners give the same value in whatever order they were entered.
    EXPECT_EQ(w->get_fingerprint(), fingerprint);
}

// ---------------------------------------------------------------------------------------------
// Factory

TEST(WalletKindsFactory, TablesAndUnknownTypes) {
    const auto ctors = zelvar::wallet_constructors();
    // A lower bound, since the tables are shared by the whole process and grow when types are
    // registered. The built-in entries come first, which is why just the front of each table is
    // compared.
    ASSERT_GE(ctors.size(), 5u);
    const std::vector<std::string> first = {ctors[0].first, ctors[1].first, ctors[2].first,
                                            ctors[3].first, ctors[4].first};
    EXPECT_EQ(first, (std::vector<std::string>{"standard", "old", "xpub", "imported_privkey",
                                               "imported_addr"}));
    const auto types = zelvar::wallet_types();
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 3),
              (std::vector<std::string>{"standard", "multisig", "imported"}));

    auto storage = std::make_shared<WalletStorage>(fs::path("x"), false, true);
    storage->put("wallet_type", "kinds_test_type");
    EXPECT_EQ(zelvar::test::error_of<zelvar::UnknownWalletType>([&] { zelvar::Wallet(storage); }),
              "Unknown wallet type: kinds_test_type");
    // Has the m-of-n form, but the number is far above 2147483647, the largest 32-bit int. It must
    // end in the ordinary unknown-type error and not in an overflow or a conversion exception.
    storage->put("wallet_type", "99999999999of3");
    EXPECT_THROW(zelvar::Wallet(storage), zelvar::UnknownWalletType);

    int built = 0;
    // The lambda counts its calls and returns an existing wallet class. The type was refused a few
    // lines above with the same storage, so the registration alone makes the difference.
    zelvar::register_constructor("kinds_test_type", [&](std::shared_ptr<WalletStorage> s) {
        ++built;
        return std::shared_ptr<Abstract_Wallet>(zelvar::ImportedAddressWallet::open(s));
    });
    storage->put("wallet_type", "kinds_test_type");
    EXPECT_TRUE(dynamic_cast<zelvar::ImportedAddressWallet*>(zelvar::Wallet(storage).get()));
    EXPECT_EQ(built, 1);
    zelvar::register_wallet_type("kinds_test_category");
    // Registering the same category again must not add a second entry; the count below stays at
    // one, and the new name stands at the end of the list.
    zelvar::register_wallet_type("kinds_test_category");
    const auto after = zelvar::wallet_types();
    EXPECT_EQ(std::count(after.begin(), after.end(), "kinds_test_category"), 1);
    EXPECT_EQ(after.back(), "kinds_test_category");
}

// A plug-in that provides a wallet type of its own.
class KindPlugin : public zelvar::BasePlugin, public zelvar::WalletKindProvider {
  public:
    using BasePlugin::BasePlugin;
    // Notes the requested type and hands the storage to an existing class. The list shows later
    // that the factory reached this very object.
    std::shared_ptr<Abstract_Wallet> make_wallet(const std::string& type,
                                                 std::shared_ptr<WalletStorage> storage) override {
        asked.push_back(type);
        return zelvar::ImportedAddressWallet::open(std::move(storage));
    }
    std::vector<std::string> asked;
};

TEST(WalletKindsFactory, PluginWalletTypesReachTheTables) {
    TempDir tmp;
    // Connects the plug-in side to the wallet tables before the manager is created, so the type
    // announced in the metadata can be entered there. The last line of the test takes the
    // connection away again.
    zelvar::install_wallet_registries();
    // The data directory is set to the temporary one, which keeps the user's own settings and
    // files out of the test.
    auto config = zelvar::SimpleConfig::create({{"zelvar_path", (tmp / "data").string()}}, {},
                                               [] { return std::optional<fs::path>(); });
    zelvar::PluginFactory factory = [](const std::shared_ptr<zelvar::Plugins>& parent,
                                       const std::shared_ptr<zelvar::SimpleConfig>& c,
                                       const std::string& name) {
        return std::make_shared<KindPlugin>(parent, c, name);
    };
    // "registers_wallet_type" names the type the plug-in provides. "cmdline" has to agree in three
    // places: here, in the call that creates the manager, and as the key under which the factory
    // is listed.
    json meta = {{"fullname", "Kind"},
                 {"description", "A wallet kind"},
                 {"available_for", {"cmdline"}},
                 {"registers_wallet_type", "kinds_plugin_type"}};
    auto manager =
        zelvar::Plugins::create(config, "cmdline", {{"kindplug", meta, {{"cmdline", factory}}}});
    const auto types = zelvar::wallet_types();
    EXPECT_NE(std::find(types.begin(), types.end(), "kinds_plugin_type"), types.end());

    auto loader = zelvar::get_plugin_loader("kinds_plugin_type");
    ASSERT_TRUE(loader);
    // The loader returns the plug-in under a general type; the cast gives access to the list of
    // requests. Shared ownership keeps the object alive for the check after the wallet is built.
    auto plugin = std::dynamic_pointer_cast<KindPlugin>((*loader)());
    ASSERT_TRUE(plugin);
    auto storage = std::make_shared<WalletStorage>(fs::path("x"), false, true);
    storage->put("wallet_type", "kinds_plugin_type");
    EXPECT_TRUE(dynamic_cast<zelvar::ImportedAddressWallet*>(zelvar::Wallet(storage).get()));
    // Filled only if the factory went through this instance, so the loader and the wallet factory
    // must be using the same plug-in object.
    EXPECT_EQ(plugin->asked, std::vector<std::string>{"kinds_plugin_type"});

    // The manager is asked to stop and then waited for, before the registries are cleared, so it
    // is no longer running when the connection goes away.
    manager->stop();
    manager->join();
    zelvar::set_wallet_registries({});
}

// ---------------------------------------------------------------------------------------------
// The answers of each kind

struct Kinds {
    // First member, so it is destroyed last: the wallets below are released while the directory of
    // their files still exists.
    TempDir tmp;
    std::shared_ptr<Abstract_Wallet> seed, xpub, multisig, addrs, keys;
    Kinds() {
        seed = zelvar::restore_wallet_from_text(kAbandon, tmp / "seed").wallet;
        xpub = zelvar::restore_wallet_from_text(kAbandonXpub, tmp / "xpub").wallet;
        multisig =
            zelvar::Wallet(multisig_storage("2of3", {kAbandonXprv, kFamilyXpub, kVector1Xpub}));
        // The restored wallets come with their addresses, but this one is built straight from a
        // storage and needs its lists filled before the table asks about them.
        multisig->synchronize();
        addrs = zelvar::restore_wallet_from_text("qqyx49mu0kkn9ftfj6hje6g2wfer34yfnq5tahq3q6 "
                                                 "qzty50v03frzan0yguadx80cc3snlhng7c6j7jeuc5",
                                                 tmp / "addrs")
                    .wallet;
        keys =
            zelvar::restore_wallet_from_text(kWifCompressed + "\n" + kWifUncompressed, tmp / "keys")
                .wallet;
    }
    std::vector<Abstract_Wallet*> all() const {
        // This order is the column order of the answer table and of its column names; all three
        // have to change together.
        return {seed.get(), xpub.get(), multisig.get(), addrs.get(), keys.get()};
    }
};

std::string yn(bool b) { return b ? "yes" : "no"; }

TEST(WalletKindsAnswers, OneTableOfQuestionsAndKinds) {
    // Some answers depend on how these wallets are built. The multisig can sign because one of its
    // three keys is private, and has no seed because that key came as an xprv. The imported
    // wallets hold two addresses each, without which deletion would be refused.
    Kinds k;
    using Q = std::function<std::string(Abstract_Wallet&)>;
    const std::string fp_multi = [] {
        std::vector<std::string> s = {kAbandonXpub, kFamilyXpub, kVector1Xpub};
        std::sort(s.begin(), s.end());
        // The expected fingerprint is the three master keys sorted as text and joined, whatever
        // the order of the cosigners.
        return s[0] + s[1] + s[2];
    }();
    //                       seed    xpub    multisig imp.addr imp.keys
    const std::vector<std::pair<std::string, std::pair<Q, std::array<std::string, 5>>>> rows = {
        {"is_watching_only",
         {[](auto& w) { return yn(w.is_watching_only()); }, {"no", "yes", "no", "yes", "no"}}},
        {"can_change_password",
         {[](auto& w) { return yn(w.can_change_password()); }, {"yes", "no", "yes", "no", "yes"}}},
        {"has_seed", {[](auto& w) { return yn(w.has_seed()); }, {"yes", "no", "no", "no", "no"}}},
        {"is_deterministic",
         {[](auto& w) { return yn(w.is_deterministic()); }, {"yes", "yes", "yes", "no", "no"}}},
        {"get_master_public_key",
         {[](auto& w) { return w.get_master_public_key().value_or("-"); },
          {kAbandonXpub, kAbandonXpub, kAbandonXpub, "-", "-"}}},
        {"get_master_public_keys",
         {[](auto& w) { return std::to_string(w.get_master_public_keys().size()); },
          {"1", "1", "3", "0", "0"}}},
        {"get_fingerprint",
         {[](auto& w) { return w.get_fingerprint(); },
          {kAbandonXpub, kAbandonXpub, fp_multi, "", ""}}},
        {"can_import_address",
         {[](auto& w) { return yn(w.can_import_address()); }, {"no", "no", "no", "yes", "no"}}},
        {"can_import_privkey",
         {[](auto& w) { return yn(w.can_import_privkey()); }, {"no", "no", "no", "no", "yes"}}},
        {"can_delete_address (two)",
         {[](auto& w) { return yn(w.can_delete_address()); }, {"no", "no", "no", "yes", "yes"}}},
        {"is_multisig",
         {[](auto& w) { return yn(w.is_multisig()); }, {"no", "no", "yes", "no", "no"}}},
        {"is_change (first change or last address)",
         {[](auto& w) { return yn(w.is_change(w.get_addresses().back())); },
          {"yes", "yes", "yes", "no", "no"}}},
        {"get_txin_type",
         {[](auto& w) {
              // Asks about the first address; the answer is turned into its name so that it fits a
              // table in which each cell is a string.
              return std::string(zelvar::txin_type_name(w.get_txin_type(w.get_addresses()[0])));
          },
          {"p2pkh", "p2pkh", "p2sh", "p2pkh", "p2pkh"}}},
        {"is_hardware",
         {[](auto& w) { return yn(w.is_hardware()); }, {"no", "no", "no", "no", "no"}}},
        {"can_export",
         {[](auto& w) { return yn(w.can_export()); }, {"yes", "no", "yes", "no", "yes"}}},
        {"get_keystores",
         {[](auto& w) { return std::to_string(w.get_keystores().size()); },
          {"1", "1", "3", "0", "1"}}},
        {"addresses",
         {[](auto& w) { return std::to_string(w.get_addresses().size()); },
          {"40", "40", "40", "2", "2"}}},
    };
    const auto wallets = k.all();
    const char* columns[] = {"standard (seed)", "standard (xpub)", "multisig", "imported addresses",
                             "imported keys"};
    for (const auto& [question, row] : rows)
        for (size_t c = 0; c < wallets.size(); ++c)
            EXPECT_EQ(row.first(*wallets[c]), row.second[c]) << question << " / " << columns[c];
}

TEST(WalletKindsAnswers, PublicKeysAndSigningSlotsPerKind) {
    Kinds k;
    const Address a0 = k.seed->get_receiving_addresses()[0];
    EXPECT_EQ(k.seed->pubkey_to_address(k.seed->get_public_keys(a0)[0]), a0);
    // A key from outside the wallet gives no value rather than an address, so a caller can use the
    // result to tell whether a key belongs to the wallet.
    EXPECT_EQ(k.seed->pubkey_to_address(zelvar::bh2u(zelvar::test::test_pubkey(3))), std::nullopt);

    const auto keys_addrs = k.keys->get_addresses();
    const auto pk = k.keys->get_public_keys(keys_addrs[1]);
    ASSERT_EQ(pk.size(), 1u);
    // 130 hex digits are 65 bytes, the length of an uncompressed public key; a compressed one has
    // 33 bytes, or 66 digits.
    EXPECT_EQ(pk[0].size(), 130u); // the uncompressed key of the second WIF
    EXPECT_EQ(k.keys->pubkey_to_address(pk[0]), keys_addrs[1]);
    // Imported keys have no position in a chain, so the index is the public key itself in place of
    // a change and index pair.
    EXPECT_TRUE(
        std::holds_alternative<zelvar::PublicKey>(k.keys->get_address_index(keys_addrs[1])));

    zelvar::TxInput t1, t2, t3;
    k.seed->add_input_sig_info(t1, a0);
    EXPECT_EQ(t1.num_sig, 1);
    ASSERT_TRUE(t1.x_pubkeys);
    // The slot of a seed wallet does not hold the plain key but a form that opens with "ff".
    // Imported keys give the public key as it is, and an address-only wallet, which knows no key,
    // gives a form that opens with "fd".
    EXPECT_EQ(t1.x_pubkeys->at(0).substr(0, 2), "ff");
    k.keys->add_input_sig_info(t2, keys_addrs[1]);
    EXPECT_EQ(t2.x_pubkeys->at(0), pk[0]);
    k.addrs->add_input_sig_info(t3, k.addrs->get_addresses()[0]);
    EXPECT_EQ(t3.x_pubkeys->at(0).substr(0, 2), "fd");
}

// ---------------------------------------------------------------------------------------------
// Imports and deletion

std::string outside_hash(int i) { return std::string(62, 'e') + fmt::format("{:02x}", i); }

TEST(WalletKindsImported, ImportAndDeleteAddresses) {
    TempDir tmp;
    const fs::path path = tmp / "w";
    auto r = zelvar::restore_wallet_from_text("qqyx49mu0kkn9ftfj6hje6g2wfer34yfnq5tahq3q6", path);
    auto* w = dynamic_cast<zelvar::ImportedAddressWallet*>(r.wallet.get());
    ASSERT_TRUE(w);
    // A copy, needed because the address is still used after it has been removed from the wallet's
    // list.
    const Address A = w->get_addresses()[0];
    EXPECT_FALSE(w->can_delete_address());
    // Deleting the last address is ignored without an error, so the wallet never becomes empty
    // this way.
    w->delete_address(A); // the only address stays
    EXPECT_EQ(w->get_addresses().size(), 1u);

    const Address B = zelvar::test::foreign_address(5);
    {
        WriteRecorder rec;
        EXPECT_TRUE(w->import_address(B));
        // A repeated import returns false and saves nothing, which is why two calls lead to one
        // write below.
        EXPECT_FALSE(w->import_address(B));
        EXPECT_EQ(rec.writes.size(), 1u); // the file exists now: each import writes
    }
    EXPECT_TRUE(w->can_delete_address());

    // T1 pays A only; T2 pays A and B.
    zelvar::test::TxBuilder b1, b2;
    b1.add_p2pkh_input(outside_hash(1), 0, zelvar::test::test_pubkey(7)).add_output(A, 1000);
    b2.add_p2pkh_input(outside_hash(2), 0, zelvar::test::test_pubkey(8))
        .add_output(A, 2000)
        .add_output(B, 3000);
    const std::string h1 = b1.txid(), h2 = b2.txid();
    // The history of A names both transactions with their heights, and the map after it gives the
    // fee of the first. B's history names the second only, so T2 is shared by the two addresses.
    w->receive_history_callback(A, {{h1, 100}, {h2, 101}}, {{h1, 10}});
    w->receive_history_callback(B, {{h2, 101}}, {});
    w->receive_tx_callback(h1, b1.build(), 100);
    w->receive_tx_callback(h2, b2.build(), 101);
    // Marks the transactions as verified at the heights of the history, so that their outputs
    // count as confirmed in the balance below.
    w->add_verified_tx(h1, {100, 1600000000, 1}, zelvar::BlockHeader{});
    w->add_verified_tx(h2, {101, 1600000600, 1}, zelvar::BlockHeader{});
    w->set_label(A, std::string("to go"));
    w->set_frozen_state({A}, true);
    // A receives 1000 and 2000, B receives 3000.
    EXPECT_EQ(w->get_balance().confirmed, 6000);

    WriteRecorder rec;
    // Removes more than the address itself: its label, its frozen state, and the transactions and
    // fees that no remaining address needs. T1 touches A alone and goes; T2 also pays B and has to
    // stay.
    w->delete_address(A);
    // The whole clean-up is saved in one write, so no file is left on disk in which the address is
    // gone but its transactions or label remain.
    EXPECT_EQ(rec.writes.size(), 1u);
    EXPECT_EQ(ui(w->get_addresses()), std::vector<std::string>{ui(B)});
    EXPECT_FALSE(w->has_transaction(h1));
    EXPECT_TRUE(w->has_transaction(h2));
    EXPECT_EQ(w->get_tx_fees().count(h1), 0u);
    EXPECT_FALSE(w->get_label_text(A.to_storage_string()));
    EXPECT_FALSE(w->is_frozen(A));
    EXPECT_TRUE(w->get_frozen_addresses().empty());
    // What is left is B's output of T2. The 2000 that the same transaction pays to A no longer
    // counts, although the transaction is kept.
    EXPECT_EQ(w->get_balance().confirmed, 3000);

    // Repeats the main checks on a wallet read from disk, where a transaction removed only in
    // memory would appear again.
    auto again = reopen(path);
    EXPECT_EQ(ui(again->get_addresses()), std::vector<std::string>{ui(B)});
    EXPECT_FALSE(again->has_transaction(h1));
    EXPECT_TRUE(again->has_transaction(h2));
}

TEST(WalletKindsImported, ImportAndDeleteKeys) {
    TempDir tmp;
    const fs::path path = tmp / "w";
    zelvar::RestoreWalletOptions o;
    o.password = "pw";
    // Keeps the file as JSON, so the number of stored key pairs can be read from disk after each
    // step.
    o.encrypt_file = false;
    auto r = zelvar::restore_wallet_from_text(kWifCompressed, path, o);
    auto* w = dynamic_cast<zelvar::ImportedPrivkeyWallet*>(r.wallet.get());
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->can_delete_address());
    // Text that is not a key raises an error. The later count of two key pairs confirms that the
    // failed import left nothing behind.
    EXPECT_THROW(w->import_private_key("not a key", std::string("pw")), zelvar::Error);
    EXPECT_EQ(w->import_private_key(kWifUncompressed, std::string("pw")),
              "qzty50v03frzan0yguadx80cc3snlhng7c6j7jeuc5");
    // Read from the file and not from the wallet: the import has already been saved when the call
    // returns.
    EXPECT_EQ(read_json(path)["keystore"]["keypairs"].size(), 2u);
    EXPECT_TRUE(w->can_delete_address());
    const Address first = Address::from_string("qqyx49mu0kkn9ftfj6hje6g2wfer34yfnq5tahq3q6");
    w->delete_address(first);
    EXPECT_EQ(ui(w->get_addresses()),
              std::vector<std::string>{"qzty50v03frzan0yguadx80cc3snlhng7c6j7jeuc5"});
    // The private key has to leave the file together with its address. If only the address list
    // were changed, the deleted key would still be stored on disk.
    EXPECT_EQ(read_json(path)["keystore"]["keypairs"].size(), 1u);
    // After the deletion the address is unknown, and asking for its public key raises an error
    // instead of returning an empty one.
    EXPECT_THROW(w->get_public_key(first), zelvar::Error);
    w->delete_address(w->get_addresses()[0]); // the only key stays
    EXPECT_EQ(w->get_addresses().size(), 1u);
}

} // namespace
