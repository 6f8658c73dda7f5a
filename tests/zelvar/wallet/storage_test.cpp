// Wallet file storage: the file key, plain and encrypted round trips, the Base64 test, copies
// handed out by get/put, reading old and damaged files, and the atomic private write.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <random>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "tests/fixtures/test_support.h"
#include "zelvar/base/base64.h"
#include "zelvar/base/plugins.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/base/threads.h"
#include "zelvar/crypto/crypto.h"
#include "zelvar/wallet/storage.h"

namespace {

namespace fs = std::filesystem;
using zelvar::json;
using zelvar::WalletFileError;
using zelvar::WalletStorage;
using zelvar::test::read_file;
using zelvar::test::TempDir;
using zelvar::test::VerboseCapture;

// Plaintext {"seed_version": 17, "wallet_type": "imported_addr", "addresses": [],
// "labels": {"x": "café"}} encrypted to the file key of "secret".
const char* const SECRET_FIXTURE =
    "QklFMQP5c6C4cGLDidEl2BmegDuDK2rGv3hnpPbNh1BgYPxMWJMtcYsvn9j8/rxuG/wVaKV4hgw0ao61QWcWu1ts3kT"
    "bEWwdxe0j4qWrcLwaFvnd5pWbm8o0jqgllVlX8SWTKma8QliErtVMKGESjoCdQ43lVCMDype87/kYB8be3hCBfopI2G"
    "xg64Y8tGWhP0hMptyrs1+GmeNUP4k1ct63e2H7";

// Puts exact bytes at the path behind the storage's back: binary mode leaves line breaks alone and
// trunc drops the earlier content, so one test can plant several files in turn at the same path.
void write_text(const fs::path& p, std::string_view text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The mask drops the file-type bits of st_mode and keeps the permission, set-id and sticky bits,
// so results compare directly with octal values such as 0600.
mode_t mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// directory_iterator gives entries in no specified order, so the names are sorted before they are
// compared with a literal list.
std::vector<std::string> folder_names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// gtest builds a new fixture object for each test, so each starts in its own folder with no wallet
// file. `dir` has to stay declared before `wallet`, whose initialiser uses it.
class StorageTest : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path wallet = dir / "wallet";
};

// ---------------------------------------------------------------------------------------------

TEST(StorageFileKey, MatchesCrossCheckValues) {
    // get_key takes nothing but the password, so its result can be pinned. A change in the
    // derivation would fail here, and files encrypted under the old derivation would no longer
    // open with their password.
    EXPECT_EQ(WalletStorage::get_key("secret").get_public_key(true),
              "0350dc8a6dbc806770d7476e1f074493cb37cafc37949d7bd21fec258bd86996a3");
    EXPECT_EQ(WalletStorage::get_key("correct horse battery staple").get_public_key(true),
              "03bbdde0cfcb34df1f0a55e752afac608881892b4c02a79317d2864f90936ffbce");
}

TEST_F(StorageTest, DecryptsTheCrossCheckFileOnlyWithItsPassword) {
    write_text(wallet, SECRET_FIXTURE);
    WalletStorage s(wallet);
    EXPECT_TRUE(s.is_encrypted());
    EXPECT_TRUE(s.get("wallet_type").is_null()); // nothing loaded before decrypt

    // A failed decrypt must leave no trace: the storage still counts as encrypted, holds no values
    // and has no public key, so the same object can be asked again with the right password.
    EXPECT_THROW(s.decrypt("wrong"), zelvar::InvalidPassword);
    EXPECT_TRUE(s.is_encrypted());
    EXPECT_TRUE(s.get("wallet_type").is_null());
    EXPECT_FALSE(s.pubkey());

    s.decrypt("secret");
    EXPECT_EQ(s.get("seed_version"), 17);
    EXPECT_EQ(s.get("wallet_type"), "imported_addr");
    EXPECT_EQ(s.get("addresses"), json::array());
    EXPECT_EQ(s.get("labels"), (json{{"x", "caf\xc3\xa9"}}));
    // A successful decrypt also keeps the public key, the same value get_key("secret") gives
    // above. Loading alone is not a change, so modified() stays false afterwards.
    EXPECT_EQ(s.pubkey(), "0350dc8a6dbc806770d7476e1f074493cb37cafc37949d7bd21fec258bd86996a3");
    EXPECT_FALSE(s.modified());
}

TEST_F(StorageTest, IsEncryptedOnlyForWellFormedBase64OfBie1) {
    const std::string fixture = SECRET_FIXTURE;
    // A payload of 4 + 81 = 85 bytes in valid Base64 that differs from the accepted magic only in
    // its fourth character, so it fails on the magic and not on the encoding.
    const std::string bie0 = zelvar::base64_encode(zelvar::to_bytes("BIE0" + std::string(81, 'x')));
    std::string broken = fixture;
    // The four magic bytes are held in the first six Base64 characters. Index 20 lies well behind
    // them, so this case is caught only when the text after the magic is checked too.
    broken[20] = '*';
    struct Case {
        std::string name, text;
        bool encrypted;
        bool loads_as_plain;
    };
    // Line breaks are tolerated, at the end or in the middle, but no other foreign character. The
    // fixture carries no padding, so its length is a multiple of four and one added '=' breaks it.
    // An existing empty file is a load error, not a new wallet.
    const std::vector<Case> cases = {
        {"plain json", R"({"seed_version": 17})", false, true},
        {"empty", "", false, false},
        {"fixture", fixture, true, false},
        {"fixture with final line break", fixture + "\n", true, false},
        {"fixture wrapped", fixture.substr(0, 64) + "\n" + fixture.substr(64), true, false},
        {"BIE0 magic", bie0, false, false},
        {"one character outside the alphabet", broken, false, false},
        {"bad padding", fixture + "=", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(wallet, c.text);
        // The constructor itself throws for text that is neither form, so those cases need the
        // other branch, where merely reaching the line after the construction is the failure.
        if (c.encrypted || c.loads_as_plain) {
            WalletStorage s(wallet);
            EXPECT_EQ(s.is_encrypted(), c.encrypted);
        } else {
            // Not taken for an encrypted file, so it is parsed, and it is no map.
            try {
                WalletStorage s(wallet);
                ADD_FAILURE() << "loaded";
            } catch (const WalletFileError& e) {
                EXPECT_NE(std::string(e.what()).find("Cannot read wallet file '"),
                          std::string::npos)
                    << e.what();
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------

TEST_F(StorageTest, NewStorageWritesTheCurrentVersionOnItsFirstWrite) {
    WalletStorage s(wallet);
    EXPECT_FALSE(s.file_exists());
    // A storage without a file counts as modified from the start. That is why the write below
    // produces a file although nothing was put.
    EXPECT_TRUE(s.modified());
    EXPECT_EQ(s.get_action(), "new");
    s.write();
    // The whole text is compared: four spaces of indentation and no line break after the closing
    // brace.
    EXPECT_EQ(read_file(wallet), "{\n    \"seed_version\": 17\n}");
    EXPECT_TRUE(s.file_exists());
    EXPECT_FALSE(s.modified());
    EXPECT_EQ(s.get_action(), std::nullopt);
    // "new" goes away with the first write, both for the object that wrote and for a fresh one
    // that finds the file.
    EXPECT_EQ(WalletStorage(wallet).get_action(), std::nullopt);
}

// A plug-in with a pending set-up step for wallets it recognises by their type.
class SetupPlugin : public zelvar::BasePlugin {
  public:
    SetupPlugin(const std::shared_ptr<zelvar::Plugins>& parent,
                std::shared_ptr<zelvar::SimpleConfig> config, std::string name)
        : BasePlugin(parent, std::move(config), std::move(name)) {
        add_hook(zelvar::hooks::get_action, &SetupPlugin::get_action);
    }
    // Three kinds of answer are needed: a step name, an empty string, and nullopt for a wallet
    // that is not the plug-in's. The test shows that the second does not override the storage's
    // own answer.
    std::optional<std::string> get_action(WalletStorage& storage) {
        const json type = storage.get("wallet_type");
        if (type == "device")
            return std::string("wait_for_device");
        if (type == "quiet")
            return std::string();
        return std::nullopt;
    }
};

TEST_F(StorageTest, PluginActionWinsOverTheStorageOwnAnswer) {
    // The data path points into the temporary folder, next to the wallet used by the test.
    json options = {{"zelvar_path", (dir / "data").string()}};
    auto config =
        zelvar::SimpleConfig::create(options, {}, [] { return std::optional<fs::path>(); });
    config->set_key("use_setup", true);
    zelvar::PluginFactory factory = [](const std::shared_ptr<zelvar::Plugins>& parent,
                                       const std::shared_ptr<zelvar::SimpleConfig>& c,
                                       const std::string& n) {
        return std::make_shared<SetupPlugin>(parent, c, n);
    };
    json meta = {{"fullname", "Setup"}, {"description", "d"}, {"available_for", {"cmdline"}}};
    auto plugins =
        zelvar::Plugins::create(config, "cmdline", {{"setup", meta, {{"cmdline", factory}}}});

    // The storage is given no reference to the plug-ins; its get_action reaches SetupPlugin
    // through the registered hook alone.
    WalletStorage s(wallet);
    s.put("wallet_type", "device");
    EXPECT_EQ(s.get_action(), "wait_for_device");
    s.put("wallet_type", "quiet"); // an empty answer does not count
    EXPECT_EQ(s.get_action(), "new");
    s.write();
    // The type is still "quiet", so the plug-in's empty answer is passed over again, and the
    // storage has no step of its own left once the file exists.
    EXPECT_EQ(s.get_action(), std::nullopt);

    // The order matters: stop() asks for the end and join() waits for it.
    plugins->stop();
    plugins->join();
}

TEST_F(StorageTest, PlainFileIsSortedIndentedAndReloadsEqual) {
    WalletStorage s(wallet);
    // One value with both a multi-byte character and a line break: in the file the first stays as
    // raw UTF-8 and the second becomes the two characters \n.
    const json labels = {{"b", "second"}, {"a", "caf\xc3\xa9\nline"}};
    s.put("zeta", 1);
    s.put("labels", labels);
    s.put("alpha", json::array({1, 2}));
    s.write();
    // The keys were put as zeta, labels, alpha and come out in alphabetical order, with the
    // storage's own seed_version sorted in among them.
    EXPECT_EQ(read_file(wallet), "{\n"
                                 "    \"alpha\": [\n"
                                 "        1,\n"
                                 "        2\n"
                                 "    ],\n"
                                 "    \"labels\": {\n"
                                 "        \"a\": \"caf\xc3\xa9\\nline\",\n"
                                 "        \"b\": \"second\"\n"
                                 "    },\n"
                                 "    \"seed_version\": 17,\n"
                                 "    \"zeta\": 1\n"
                                 "}");
    WalletStorage back(wallet);
    EXPECT_FALSE(back.is_encrypted());
    EXPECT_EQ(back.get("labels"), labels);
    EXPECT_EQ(back.get("alpha"), json::array({1, 2}));
    EXPECT_EQ(back.get("zeta"), 1);
}

TEST_F(StorageTest, EncryptedFileReadsBackOnlyThroughDecryptAndSwitchesBackToPlain) {
    {
        WalletStorage s(wallet);
        s.put("labels", {{"k", "v\xc3\xa9"}});
        s.set_password("pw", true);
        // The public key is there as soon as the password is set, before anything is written, and
        // use_encryption is stored along with it.
        EXPECT_EQ(s.pubkey(), WalletStorage::get_key("pw").get_public_key(true));
        EXPECT_EQ(s.get("use_encryption"), true);
        s.write();
    }
    const std::string encrypted = read_file(wallet);
    // Base64 has no brace in its alphabet, while a JSON map cannot do without one, so a single '{'
    // would betray plain text.
    EXPECT_EQ(encrypted.find('{'), std::string::npos);
    {
        WalletStorage s(wallet);
        ASSERT_TRUE(s.is_encrypted());
        EXPECT_TRUE(s.get("labels").is_null());
        EXPECT_THROW(s.decrypt("other"), zelvar::InvalidPassword);
        s.decrypt("pw");
        EXPECT_EQ(s.get("labels"), (json{{"k", "v\xc3\xa9"}}));

        // Password removed: the next write is plain, sorted and indented.
        s.set_password(std::nullopt, false);
        EXPECT_FALSE(s.pubkey());
        EXPECT_TRUE(s.modified());
        s.write();
    }
    const std::string plain = read_file(wallet);
    // Parsing and dumping again with an indent of 4 gives the same bytes only if the file was
    // already sorted and indented that way, so the layout is checked without spelling it out.
    EXPECT_EQ(plain, json::parse(plain).dump(4));
    WalletStorage s(wallet);
    EXPECT_FALSE(s.is_encrypted());
    EXPECT_EQ(s.get("use_encryption"), false);
    EXPECT_EQ(s.get("labels"), (json{{"k", "v\xc3\xa9"}}));
}

TEST_F(StorageTest, EncryptedPlaintextIsOneLineJsonCompressedWithZlib) {
    WalletStorage s(wallet);
    s.put("a", json::array({1, "x,\ny"}));
    s.put("b", json::object());
    s.set_password("pw", true);
    s.write();
    // Undoes the layers in reverse order: decrypt_message takes the file's text and the key, and
    // what it returns is still a zlib stream.
    const zelvar::bytes z =
        zelvar::decrypt_message(read_file(wallet), WalletStorage::get_key("pw"));
    std::string plain(4096, '\0');
    // uncompress reads `size` as the room available and overwrites it with the length produced.
    // The resize then cuts off the unused zero bytes, which would otherwise spoil the comparison.
    uLongf size = plain.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(plain.data()), &size, z.data(), z.size()), Z_OK);
    plain.resize(size);
    // One space follows each comma and colon between items, but the comma inside "x,\ny" gets
    // none. In this raw literal \n is a backslash and an n, so the text really is one line.
    EXPECT_EQ(plain, R"({"a": [1, "x,\ny"], "b": {}, "seed_version": 17, "use_encryption": true})");
}

// ---------------------------------------------------------------------------------------------

TEST_F(StorageTest, PutOfAnEqualValueChangesNothingAndWriteThenDoesNothing) {
    WalletStorage s(wallet);
    s.put("labels", {{"a", "b"}});
    s.write();
    ASSERT_FALSE(s.modified());
    // Three puts that change nothing: an equal map, the version a new storage already holds, and
    // null for a key that does not exist, where there is nothing to remove.
    s.put("labels", {{"a", "b"}});
    s.put("seed_version", 17);
    s.put("missing", nullptr);
    EXPECT_FALSE(s.modified());
    // With the file gone, any write would show up as a new file; had it stayed, a rewrite with the
    // same content could not be told from none.
    fs::remove(wallet);
    s.write();
    EXPECT_FALSE(fs::exists(wallet)); // nothing to save, so nothing written
}

// A value taken earlier but stored later never replaces the newer one of its key, whether that
// came with a sequence of its own or from a plain put.
TEST_F(StorageTest, PutOlderThanTheKeysLastPutIsDropped) {
    WalletStorage s(wallet, false, true);
    // The numbers rank values by when they were reserved, not by when they are stored. `second` is
    // stored first here, so the put that arrives later with `first` is older and is dropped.
    const uint64_t first = s.reserve_put_sequence();
    const uint64_t second = s.reserve_put_sequence();
    s.put("labels", {{"a", "new"}}, second);
    s.put("labels", {{"a", "old"}}, first);
    EXPECT_EQ(s.get("labels"), json({{"a", "new"}}));
    s.put("frozen_coins", json::array({"late"}), s.reserve_put_sequence()); // other keys unaffected

    // Reserved before the plain put, which takes a later place in the order by itself. The put
    // that uses `taken` afterwards therefore loses to it.
    const uint64_t taken = s.reserve_put_sequence();
    s.put("labels", {{"a", "plain"}});
    s.put("labels", {{"a", "stale"}}, taken);
    EXPECT_EQ(s.get("labels"), json({{"a", "plain"}}));
    EXPECT_EQ(s.get("frozen_coins"), json::array({"late"}));

    // A batch is checked key by key: what was stored since it was taken stays.
    const uint64_t batch_taken = s.reserve_put_sequence();
    s.put("labels", {{"a", "newest"}});
    WalletStorage::PutBatch batch;
    json big = json::object(); // large enough to be held as text
    for (int i = 0; i < 2000; ++i)
        big[std::to_string(i)] = std::string(40, 'x');
    // The batch carries one sequence for both keys. "labels" was put after batch_taken and keeps
    // "newest", while "transactions" has no later put and is stored, so a stale key does not
    // reject the rest of its batch.
    batch.add("labels", {{"a", "batch"}});
    batch.add("transactions", big);
    s.put(std::move(batch), batch_taken);
    EXPECT_EQ(s.get("labels"), json({{"a", "newest"}}));
    EXPECT_EQ(s.get("transactions"), big);
}

TEST_F(StorageTest, NullRemovesAndStoredNullGivesTheDefault) {
    write_text(wallet, R"({"seed_version": 17, "gap_limit": null, "use_change": false})");
    WalletStorage s(wallet);
    // A null in the file is treated like a missing key. A stored false is a real value, so
    // use_change gives false despite the default of true, until a put of null removes it.
    EXPECT_EQ(s.get("gap_limit", 20), 20);
    EXPECT_EQ(s.get("absent", "d"), "d");
    EXPECT_EQ(s.get("use_change", true), false);
    s.put("use_change", nullptr);
    EXPECT_TRUE(s.modified());
    EXPECT_EQ(s.get("use_change", true), true);
}

TEST_F(StorageTest, GetHandsOutACopy) {
    WalletStorage s(wallet, false, true);
    s.put("frozen_addresses", json::array({"a"}));
    json v = s.get("frozen_addresses");
    // Only the caller's copy grows; to change the stored list, a caller has to put it back.
    v.push_back("b");
    EXPECT_EQ(s.get("frozen_addresses"), json::array({"a"}));
}

TEST_F(StorageTest, MemoryOnlyStorageNeverTouchesTheDisk) {
    // Text that would fail to load if it were read, so the constructor's success shows that the
    // content was not looked at. file_exists() still reports the file on disk.
    write_text(wallet, "not a wallet");
    WalletStorage s(wallet, false, true);
    EXPECT_TRUE(s.file_exists());
    // The version comes from a fresh in-memory map, the same start as for a storage without a
    // file.
    EXPECT_EQ(s.get("seed_version"), 17);
    s.put("x", 1);
    s.write();
    EXPECT_EQ(read_file(wallet), "not a wallet");
}

// ---------------------------------------------------------------------------------------------

TEST_F(StorageTest, LoadsTheOldLiteralNotationAndDropsWhatJsonCannotHold) {
    // Works on a copy in the temporary folder, so the shared sample is not the file that the
    // storage opens.
    fs::copy_file(fs::path(ZELVAR_TEST_SOURCE_DIR) / "fixtures/wallets/old_literal.txt", wallet);
    // The capture has to begin before the constructor, because the message about the dropped entry
    // is printed during loading.
    VerboseCapture capture;
    WalletStorage s(wallet);
    const std::string err = capture.finish();
    EXPECT_EQ(s.get("wallet_type"), "imported_addr");
    EXPECT_EQ(s.get("addresses"), json::array({"1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH"}));
    EXPECT_EQ(s.get("labels"), (json{{"1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH", "caf\xc3\xa9 \"bar\""},
                                     {"tx", "it's"}}));
    EXPECT_EQ(s.get("use_change"), true);
    EXPECT_EQ(s.get("multiple_change"), false);
    EXPECT_EQ(s.get("winpos-qt"), json::array({100, 200, 840, 400}));
    EXPECT_EQ(s.get("stored_height"), 812345);
    // Only the entry that JSON cannot hold is lost, and it is named in the log; the entries
    // checked above load normally.
    EXPECT_TRUE(s.get("raw_blob").is_null());
    EXPECT_NE(err.find("Failed to convert label to json format raw_blob"), std::string::npos)
        << err;
}

// Nesting bombs, and numbers beyond the double range (found by fuzzing), give the load error.
TEST_F(StorageTest, NestingBombsAndHugeNumbersGiveTheLoadError) {
    // Three shapes: balanced JSON arrays, nested parentheses in the old notation, where the comma
    // after 1 makes a tuple, and braces that are never closed. A reader that recursed without
    // limit could exhaust the stack on them.
    const std::string json_bomb =
        "{\"a\": " + std::string(10000, '[') + std::string(10000, ']') + "}";
    const std::string literal_bomb =
        "{'a': " + std::string(10000, '(') + "1," + std::string(10000, ')') + "}";
    const std::string brace_bomb = std::string(10000, '{');
    for (const std::string& text : {json_bomb, literal_bomb, brace_bomb}) {
        write_text(wallet, text);
        try {
            WalletStorage s(wallet);
            ADD_FAILURE() << "loaded";
        } catch (const WalletFileError& e) {
            // rfind with position 0 can match only at the start, so this tests for a prefix and
            // leaves the parser's own wording open.
            EXPECT_EQ(std::string(e.what()).rfind(
                          "Cannot read wallet file '" + wallet.string() + "': ", 0),
                      0u)
                << e.what();
        }
    }
    // Read as the old notation, whose numbers may overflow: refused as no wallet, no crash.
    write_text(wallet, "{\"seed_version\": 4540e695}");
    // 4540e695 is about 4.5e698, beyond the largest double of about 1.8e308. The text still gets
    // past the parser, so the message is the one about the wallet type and not the read error
    // above.
    EXPECT_EQ(zelvar::test::error_of<zelvar::Error>([&] { WalletStorage s(wallet); }),
              "Unable to tell wallet type. Is this even a wallet file?");
}

TEST_F(StorageTest, UnpairedSurrogateEscapesReadAsReplacementCharacter) {
    write_text(wallet, R"({"seed_version": 17, "labels": {"lone": "a\udcff b", "high": "\ud800",)"
                       R"( "pair": "\ud83d\ude00", "escaped": "\\udcff"}})");
    WalletStorage s(wallet);
    // A lone low or high surrogate becomes U+FFFD, bytes ef bf bd. The proper pair d83d de00 is
    // joined into U+1F600, bytes f0 9f 98 80. In "escaped" the first backslash escapes the second,
    // so udcff is ordinary text and must stay.
    EXPECT_EQ(s.get("labels"), (json{{"lone", "a\xef\xbf\xbd b"},
                                     {"high", "\xef\xbf\xbd"},
                                     {"pair", "\xf0\x9f\x98\x80"},
                                     {"escaped", "\\udcff"}}));
}

TEST_F(StorageTest, UnreadableFilesFailWithTheirTexts) {
    // The byte ff cannot occur in UTF-8. This failure has its own prefix, unlike the parse errors
    // in the tests above.
    write_text(wallet, "{\"seed_version\": 17, \"labels\": {\"a\": \"\xff\"}}");
    try {
        WalletStorage s(wallet);
        ADD_FAILURE() << "loaded";
    } catch (const WalletFileError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Error reading file: ", 0), 0u) << e.what();
    }
    write_text(wallet, "[1, 2]");
    // The braces are needed: WalletStorage(wallet); as a statement would declare a variable called
    // wallet instead of opening the file. The text is valid JSON, but an array is no wallet map.
    EXPECT_THROW(WalletStorage{wallet}, WalletFileError);
}

// A map large enough to be held as its text, whose strings put a quote, a backslash, an
// escaped control character and a multi-byte character at every offset of an eight-byte word.
json large_tricky_map() {
    json m = json::object();
    for (int i = 0; i < 200; ++i) {
        std::string v(static_cast<size_t>(300 + i), 'a');
        // The four marks use separate ranges, so none overwrites another: the quote at 0 to 15,
        // the backslash at 17 to 32, the line break at 35 to 50, the two-byte character starting
        // at 53 to 68. For i = 15 they sit at 15, 32, 50 and 68. The shortest string has 300
        // bytes, so all fit.
        v[static_cast<size_t>(i % 16)] = '"';
        v[static_cast<size_t>(i % 16 + 17)] = '\\';
        v[static_cast<size_t>(i % 16 + 35)] = '\n';
        v.replace(static_cast<size_t>(i % 16 + 53), 2, "\xc3\xa9");
        // Starting at 100000 gives each key six digits, so alphabetical order is also numeric
        // order.
        m[std::to_string(100000 + i)] = v;
    }
    return m;
}

TEST_F(StorageTest, FileFlagsAreWhatTheOpenedFileSays) {
    // Produces a file through the real writer and returns its text. The old file is removed first
    // so that each call starts from an empty storage; a null argument leaves the key out
    // altogether.
    const auto written = [&](json use_encryption, bool large) {
        fs::remove(wallet);
        WalletStorage s(wallet);
        if (!use_encryption.is_null())
            s.put("use_encryption", use_encryption);
        if (large)
            s.put("labels", large_tricky_map());
        s.write();
        return read_file(wallet);
    };
    struct Case {
        const char* name;
        std::string text;
        bool encrypted, use_encryption;
    };
    // The texts are all built before the loop starts, since written() uses the same path that the
    // loop overwrites. Only a top-level JSON true counts: the string "true", the number 1 and a
    // key nested under "labels" all give false.
    const std::vector<Case> cases = {
        {"writer's layout, true", written(true, false), false, true},
        {"writer's layout, false", written(false, false), false, false},
        {"writer's layout, missing", written(nullptr, false), false, false},
        {"writer's layout, a string", written("true", false), false, false},
        {"writer's layout, a number", written(1, false), false, false},
        {"writer's layout, large map", written(true, true), false, true},
        {"one line", R"({"use_encryption": true, "seed_version": 17})", false, true},
        {"only nested", "{\n  \"labels\": {\n    \"use_encryption\": true\n  }\n}", false, false},
        {"old notation", "{'seed_version': 17, 'use_encryption': True}", false, true},
        {"encrypted", SECRET_FIXTURE, true, false},
    };
    for (const Case& c : cases) {
        write_text(wallet, c.text);
        const WalletStorage::FileFlags flags = WalletStorage::read_file_flags(wallet);
        EXPECT_EQ(flags.encrypted, c.encrypted) << c.name;
        EXPECT_EQ(flags.use_encryption, c.use_encryption) << c.name;
        WalletStorage opened(wallet, /*manual_upgrades=*/true);
        EXPECT_EQ(opened.is_encrypted(), c.encrypted) << c.name;
        // An encrypted storage has not been decrypted at this point, so its own use_encryption is
        // not compared; read_file_flags reports false for such a file.
        if (!c.encrypted) {
            EXPECT_EQ(opened.use_encryption(), c.use_encryption) << c.name;
        }
    }
}

TEST_F(StorageTest, LargeMapInTheWritersLayoutIsKeptAsTextWhateverItsStrings) {
    const json labels = large_tricky_map();
    {
        WalletStorage s(wallet);
        s.put("labels", labels);
        s.write();
    }
    WalletStorage back(wallet);
    json read = json::object();
    int as_text = 0;
    back.read_entries(
        "labels", [&](const std::string& k, json v) { read[k] = std::move(v); },
        [&](const std::string& k, std::string_view text) {
            ++as_text;
            // The text is parsed inside the callback because a string_view owns nothing; only the
            // resulting value is kept.
            read[k] = json::parse(text);
            return true;
        });
    // The count shows that each of the 200 entries came as text, and the comparison below that
    // their escapes and multi-byte characters survived.
    EXPECT_EQ(as_text, 200);
    EXPECT_EQ(read, labels);
}

// Counts the entries of "labels" offered as their text: only a map read in the writer's layout.
int entries_offered_as_text(const WalletStorage& s) {
    int n = 0;
    s.read_entries(
        "labels", [](const std::string&, const json&) {},
        [&](const std::string&, std::string_view) {
            ++n;
            return true;
        });
    return n;
}

// A raw control character in a string is not the writer's layout, wherever it falls in a word:
// the map is then read by the general readers (here the old notation, which takes it).
TEST_F(StorageTest, RawControlCharacterIsNotTheWritersLayout) {
    {
        WalletStorage s(wallet);
        s.put("labels", large_tricky_map());
        s.write();
    }
    // The baseline: untouched, the same file offers all its entries as text, so the zeros below
    // come from the one changed byte.
    EXPECT_EQ(entries_offered_as_text(WalletStorage(wallet)), 200);
    const std::string text = read_file(wallet);
    // A run of 44 letters occurs only inside a value, so the tab lands within a string for all
    // eight shifts, which cover each offset of an eight-byte word. Every round starts from a new
    // copy and holds a single tab.
    const size_t at = text.find(std::string(44, 'a'), text.size() / 2);
    ASSERT_NE(at, std::string::npos);
    for (size_t shift = 0; shift < 8; ++shift) {
        std::string bad = text;
        bad[at + shift] = '\t';
        write_text(wallet, bad);
        const WalletStorage back(wallet);
        EXPECT_EQ(entries_offered_as_text(back), 0) << shift;
        EXPECT_FALSE(WalletStorage::read_file_flags(wallet).use_encryption) << shift;
    }
}

// ---------------------------------------------------------------------------------------------

TEST_F(StorageTest, NewFileIsPrivateAndAnExistingModeIsKept) {
    // With this mask a file created with the usual 0666 would end up as 0644, so 0600 below must
    // come from the writer. The mask belongs to the whole process and is put back before the test
    // ends.
    const mode_t old_umask = ::umask(022);
    {
        WalletStorage s(wallet);
        s.write();
    }
    EXPECT_EQ(mode_of(wallet), 0600u);
    ::chmod(wallet.c_str(), 0640);
    {
        WalletStorage s(wallet);
        s.put("x", 1);
        s.write();
    }
    ::umask(old_umask);
    EXPECT_EQ(mode_of(wallet), 0640u);
    // Shows that the second write really took place, as an unchanged mode alone would also fit a
    // write that did nothing.
    EXPECT_EQ(WalletStorage(wallet).get("x"), 1);
}

TEST_F(StorageTest, FileThatAppearedMeanwhileIsNeverReplaced) {
    WalletStorage s(wallet);
    // The file appears after the storage was opened without one. Its content was never loaded, so
    // replacing it would destroy something the storage knows nothing about.
    write_text(wallet, "precious");
    try {
        s.write();
        ADD_FAILURE() << "wrote";
    } catch (const WalletFileError& e) {
        EXPECT_EQ(std::string(e.what()), "File " + wallet.string() + " already exists");
    }
    EXPECT_EQ(read_file(wallet), "precious");
    // The refused write leaves no temporary file behind, only the lock file, and the storage stays
    // modified so that its content still counts as unsaved.
    EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"wallet", "wallet.lock"}));
    EXPECT_TRUE(s.modified());
}

TEST_F(StorageTest, FailureAfterTheTemporaryWriteKeepsTheOldFile) {
    WalletStorage s(wallet);
    s.write();
    const std::string before = read_file(wallet);
    s.put("labels", {{"a", "b"}});
    fs::path seen;
    // The hook runs once the temporary file exists and before it takes the wallet's place. It
    // notes the path and checks that the file is private already at that stage, then fails the
    // write.
    zelvar::detail::set_storage_write_fault([&](const fs::path& tmp) {
        seen = tmp;
        EXPECT_EQ(mode_of(tmp), 0600u);
        throw WalletFileError("injected");
    });
    EXPECT_THROW(s.write(), WalletFileError);
    // The hook is set through a free function, not on the storage, so it would also break the
    // write further down if it stayed.
    zelvar::detail::set_storage_write_fault(nullptr);
    EXPECT_EQ(seen.filename().string(), "wallet.tmp." + std::to_string(::getpid()));
    EXPECT_EQ(read_file(wallet), before);
    EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"wallet", "wallet.lock"}));
    EXPECT_TRUE(s.modified());
    // The failed write left the change pending, so a plain retry saves it without another put.
    s.write();
    EXPECT_EQ(WalletStorage(wallet).get("labels"), (json{{"a", "b"}}));
}

TEST_F(StorageTest, LeftoverTemporaryLinkIsRemovedNotFollowed) {
    const fs::path victim = dir / "victim";
    write_text(victim, "untouched");
    // The link sits at exactly the name the writer will use for this process. Opening it without
    // removing it first would write the wallet into the victim file.
    fs::create_symlink(victim, dir / ("wallet.tmp." + std::to_string(::getpid())));
    WalletStorage s(wallet);
    s.write();
    EXPECT_EQ(read_file(victim), "untouched");
    EXPECT_EQ(WalletStorage(wallet).get("seed_version"), 17);
    EXPECT_EQ(folder_names(dir.path()),
              (std::vector<std::string>{"victim", "wallet", "wallet.lock"}));
}

TEST_F(StorageTest, FileRemovedMeanwhileIsWrittenAnewAndPrivate) {
    const mode_t old_umask = ::umask(022);
    WalletStorage s(wallet);
    s.write();
    ::chmod(wallet.c_str(), 0644);
    // Unlike a file that turns up unexpectedly, one that disappears does not stop the write. The
    // 0644 set just before must not carry over: with no file left to take a mode from, the new one
    // is private again.
    fs::remove(wallet);
    s.put("x", 2);
    s.write();
    ::umask(old_umask);
    EXPECT_EQ(mode_of(wallet), 0600u);
    EXPECT_EQ(WalletStorage(wallet).get("x"), 2);
}

TEST_F(StorageTest, ThreadThatMayNotWriteLeavesTheChangeForTheNextWrite) {
    WalletStorage s(wallet);
    s.put("x", 1);
    std::string err;
    {
        // The capture spans the thread's whole life, and the join comes before finish(), so the
        // warning has been printed by the time the text is taken.
        VerboseCapture capture;
        std::thread t = zelvar::start_thread(
            "lookup", [&] { s.write(); }, zelvar::ThreadOptions{.may_write_wallet = false});
        t.join();
        err = capture.finish();
    }
    EXPECT_NE(err.find("warning: daemon thread cannot write wallet"), std::string::npos) << err;
    // The refused write does not throw; it leaves no file and keeps the storage modified, which
    // lets the write from the main thread below save the value.
    EXPECT_FALSE(fs::exists(wallet));
    EXPECT_TRUE(s.modified());

    bool allowed = false;
    // Without options a started thread may write, and so may the test's own thread, which
    // start_thread did not create; the ban has to be asked for.
    std::thread t =
        zelvar::start_thread("network", [&] { allowed = zelvar::this_thread_may_write_wallet(); });
    t.join();
    EXPECT_TRUE(allowed);
    EXPECT_TRUE(zelvar::this_thread_may_write_wallet());

    s.write();
    EXPECT_EQ(WalletStorage(wallet).get("x"), 1);
}

// A child process writes the wallet in a loop, alternating two contents of clearly different
// sizes, and is killed at a random moment. Whatever the moment, the file holds one of them.
TEST(StorageKill, KilledWriterLeavesOneWholeVersion) {
    // fork copies only the calling thread; a child of a threaded process may deadlock.
    if (fs::exists("/proc/self/task") &&
        std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}) != 1)
        GTEST_SKIP() << "other threads are running";
    TempDir dir;
    const fs::path wallet = dir / "wallet";
    const json small = "s";
    const json big = std::string(200000, 'b');
    {
        // Gives the first child a complete file to open. The scope closes this storage before any
        // fork, so no child inherits it.
        WalletStorage s(wallet);
        s.put("v", small);
        s.write();
    }
    // The fixed seed repeats the same delays in each run of the test, though where a kill lands in
    // the write still depends on scheduling.
    std::mt19937 rng(12345);
    for (int run = 0; run < 300; ++run) {
        // Runs 0, 3, 6 and so on write encrypted, the others plain. Run 1 therefore opens what run
        // 0 left encrypted and switches it back, so kills can also hit a change of format.
        const bool encrypted = run % 3 == 0;
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child must not return into the test framework. An exception ends in _exit, which
            // runs no destructors, so the child cannot remove the temporary folder that the parent
            // still uses.
            try {
                WalletStorage s(wallet, true);
                if (s.is_encrypted())
                    s.decrypt("pw");
                s.set_password(encrypted ? std::optional<std::string_view>("pw") : std::nullopt,
                               encrypted);
                for (int i = 0;; ++i) {
                    // The values alternate because a put of an equal value followed by a write
                    // does nothing; this way the loop keeps on replacing the file.
                    s.put("v", i % 2 ? big : small);
                    s.write();
                }
            } catch (...) {
                ::_exit(3);
            }
        }
        ::usleep(std::uniform_int_distribution<useconds_t>(200, 5000)(rng));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child that ended by itself, for example with code 3 after an exception, would have
        // tested nothing, so only death by the signal is accepted.
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);
        // The killed child had no chance to clean up, so this also shows that the wallet still
        // opens after an interrupted write. Either format may be found, depending on how far the
        // child came.
        WalletStorage s(wallet, true);
        if (s.is_encrypted())
            s.decrypt("pw");
        const json v = s.get("v");
        // Which of the two values is found does not matter. A torn write would fail to load or to
        // decrypt, or would give a string that equals neither.
        ASSERT_TRUE(v == small || v == big) << "run " << run;
    }
}

} // namespace
