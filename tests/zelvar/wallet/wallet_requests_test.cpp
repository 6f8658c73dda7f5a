/*
 * Takes a wallet's payment requests from creation to removal and checks the record, status, URI,
 * published files, signature and events on the way. The fixture pins the wallet's clock to T
 * before a request is made, since the time and id of a request come from it. Its add helper builds
 * a default request, lays the test's fields over it and stores it; the tests then read the outcome
 * back through the wallet, its storage or the disk. A status depends on the coins an address has
 * received as well as on the record, so the choice of address matters.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "tests/fixtures/history_fixture.h"
#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/payments/contacts.h"
#include "zelvar/payments/paymentrequest.h"
#include "zelvar/payments/payments_init.h"
#include "zelvar/wallet/request_status.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_network.h"

namespace zelvar {
namespace {

namespace fs = std::filesystem;
using test::HistoryFixture;

// The wallet's clock stands still at this second. Request ids are derived from the address and the
// time, so a fixed T lets the tests compare against literal ids and file paths.
constexpr int64_t T = 1700000000;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class WalletRequests : public ::testing::Test {
  protected:
    void SetUp() override {
        init_payments();
        f.wallet->request_clock = [] { return static_cast<double>(T); };
        config = test::temp_config(tmp);
    }
    // A stored request with the given record fields over the defaults.
    receive_request add(const Address& a, json fields) {
        // Starts from amount 0 and no expiry. The id is computed here, before the overrides, so a
        // row that changes "time" still keeps the id made for T.
        auto r = f.wallet->make_payment_request(a, 0, "memo", std::nullopt);
        // A null field is stored as null and does not erase the key, which is how rows get a
        // request without an amount or an expiry.
        r.data.update(fields);
        // The record is stored before its files are written, so this call can throw and still
        // leave the request in the wallet.
        f.wallet->add_payment_request(r, *config);
        return r;
    }

    HistoryFixture f;
    test::TempDir tmp;
    std::shared_ptr<SimpleConfig> config;
};

TEST_F(WalletRequests, RecordIdUrlsAndOpReturnConflict) {
    const auto r = f.wallet->make_payment_request(f.recv0, 100000, "test", 3600,
                                                  {.payment_url = "https://shop.test/pay"});
    EXPECT_EQ(f.recv0.to_storage_string(), "1mW6fDEMjKrDHvLvoEsaeLxSCzZBf3Bfg");
    EXPECT_EQ(r.data["id"], "6e75427aa3");
    EXPECT_EQ(request_id(f.recv0, T), "6e75427aa3");
    EXPECT_EQ(r.data["time"], T);
    EXPECT_EQ(r.data["exp"], 3600);
    EXPECT_EQ(r.data["payment_url"], "https://shop.test/pay/6e75427aa3");
    // The inner catch checks the exact message and rethrows, so the outer macro can still check
    // the type. It is the combination of the two arguments that is refused.
    EXPECT_THROW(
        {
            try {
                f.wallet->make_payment_request(f.recv0, 1, "", std::nullopt,
                                               {.op_return = "a", .op_return_raw = "00"});
            } catch (const ValueError& e) {
                EXPECT_STREQ(e.what(), "both op_return and op_return_raw cannot be specified as "
                                       "arguments to make_payment_request");
                throw;
            }
        },
        ValueError);
}

TEST_F(WalletRequests, StatusFromTheCoinsReceived) {
    // recv0 got 1,000,000 verified at 100 (6 confirmations at 105); recv1 got 1 unverified.
    EXPECT_EQ(f.wallet->get_request_status(f.recv2),
              (std::pair<int, std::optional<int>>{PR_UNKNOWN, std::nullopt}));
    // conf stays empty unless coins cover the amount. Coins in a block at 100 with the tip at 105
    // count 105 - 100 + 1 = 6, and an unverified coin counts 0.
    struct Row {
        const char* name;
        Address address;
        json fields;
        int status;
        std::optional<int> conf;
    };
    // Expiry is time + exp set against T. For "expired" that is T - 7200 + 3600 = T - 3600,
    // already past; with exp 0 it is T - 1, also past, so zero is a real duration, unlike null.
    // Text in place of an integer must give a status, not an exception. Coins outrank expiry: the
    // last row ran out at second 1 and still reads as paid.
    const std::vector<Row> rows = {
        {"no amount", f.recv2, {{"amount", nullptr}}, PR_UNKNOWN, std::nullopt},
        {"zero amount", f.recv2, {{"amount", 0}}, PR_UNKNOWN, std::nullopt},
        {"paid", f.recv0, {{"amount", 1000000}}, PR_PAID, 6},
        {"short by one", f.recv0, {{"amount", 1000001}}, PR_UNPAID, std::nullopt},
        {"unverified coin", f.recv1, {{"amount", 1}}, PR_UNCONFIRMED, 0},
        {"expired",
         f.recv2,
         {{"amount", 5}, {"time", T - 7200}, {"exp", 3600}},
         PR_EXPIRED,
         std::nullopt},
        {"never expires",
         f.recv2,
         {{"amount", 5}, {"time", T - 7200}, {"exp", nullptr}},
         PR_UNPAID,
         std::nullopt},
        {"exp 0 counts",
         f.recv2,
         {{"amount", 5}, {"time", T - 1}, {"exp", 0}},
         PR_EXPIRED,
         std::nullopt},
        {"time not an integer",
         f.recv2,
         {{"amount", 5}, {"time", "abc"}, {"exp", 3600}},
         PR_EXPIRED,
         std::nullopt},
        {"exp not an integer",
         f.recv2,
         {{"amount", 5}, {"time", T - 1}, {"exp", "x"}},
         PR_EXPIRED,
         std::nullopt},
        {"paid beats expiry", f.recv0, {{"amount", 5}, {"time", 0}, {"exp", 1}}, PR_PAID, 6},
    };
    // Rows share addresses, and a new record replaces the old one under the same address, so a row
    // has to be checked before the next is added.
    for (const auto& row : rows) {
        add(row.address, row.fields);
        EXPECT_EQ(f.wallet->get_request_status(row.address),
                  (std::pair<int, std::optional<int>>{row.status, row.conf}))
            << row.name;
        EXPECT_EQ(f.wallet->receive_request_status(row.address), row.status) << row.name;
    }
    EXPECT_EQ(f.wallet->get_payment_status(f.recv0, 500000),
              (std::pair<bool, std::optional<int>>{true, 6}));
    EXPECT_EQ(f.wallet->get_payment_status(f.recv2, 1),
              (std::pair<bool, std::optional<int>>{false, std::nullopt}));
}

TEST_F(WalletRequests, StoredExpiryAgreesWithThePublishedMessage) {
    // Records as a wallet file may hold them; the status at T and the expiry of the message
    // published for the record must tell the same story.
    const int64_t before = T - 7200;
    struct Row {
        const char* name;
        json time, exp;
        bool expired;
    };
    // A sum that fits is an expiry: before + (INT64_MAX - before) is INT64_MAX, far in the future.
    // One more would overflow and is read as no expiry, instead of wrapping to a moment long past.
    // A negative time is accepted: -100 + 50 = -50 lies before T, so that row has expired.
    const Row rows[] = {
        {"expired", before, 3600, true},
        {"no exp", before, nullptr, false},
        {"negative exp reads as none", before, -3600, false},
        {"exp at the int64 limit", T, INT64_MAX, false},
        {"sum exactly at the limit", before, INT64_MAX - before, false},
        {"sum one past the limit", before, INT64_MAX - before + 1, false},
        {"time at the limit", INT64_MAX, 1, false},
        {"exp above int64", before, std::numeric_limits<uint64_t>::max(), false},
        {"negative time", -100, 50, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        add(f.recv2, {{"amount", 5}, {"time", row.time}, {"exp", row.exp}});
        EXPECT_EQ(f.wallet->get_request_status(f.recv2).first,
                  row.expired ? PR_EXPIRED : PR_UNPAID);
        const json stored = f.wallet->get_receive_requests().at(f.recv2);
        const paymentrequest::PaymentRequest message(paymentrequest::make_unsigned_request(stored));
        ASSERT_FALSE(message.error);
        EXPECT_EQ(message.has_expired(T), row.expired);
    }
    // The same limits on the bare helpers. INT64_MIN + 0 still fits and is kept. request_exp
    // leaves 0 as 0 but turns -1 into none, so callers must test for an empty value, not for zero.
    EXPECT_EQ(request_expiry({{"time", before}, {"exp", 3600}}), before + 3600);
    EXPECT_EQ(request_expiry({{"time", before}, {"exp", INT64_MAX - before}}), INT64_MAX);
    EXPECT_EQ(request_expiry({{"time", before}, {"exp", INT64_MAX - before + 1}}), std::nullopt);
    EXPECT_EQ(request_expiry({{"time", INT64_MIN}, {"exp", 0}}), INT64_MIN);
    EXPECT_EQ(request_expiry({{"time", before}, {"exp", -1}}), std::nullopt);
    EXPECT_EQ(request_exp({{"exp", -1}}), std::nullopt);
    EXPECT_EQ(request_exp({{"exp", 0}}), 0);
}

TEST_F(WalletRequests, AddGetRemoveLabelsAndPersistence) {
    const auto r = add(f.recv2, {{"amount", 100000}, {"memo", "test"}});
    EXPECT_TRUE(f.wallet->has_payment_request(f.recv2));
    EXPECT_EQ(f.wallet->get_label_text(f.recv2.to_storage_string()), "test");
    const auto view = f.wallet->get_payment_request(f.recv2, *config);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->data["status"], PR_UNPAID);
    // The record counts satoshis and the URI whole coins: 100000 / 100000000 = 0.001.
    EXPECT_EQ(view->data["URI"], "bitcoincash:" + f.recv2.to_ui_string() + "?amount=0.001");
    EXPECT_EQ(to_json(*view)["address"], f.recv2.to_ui_string());
    EXPECT_EQ(f.wallet->serialize_request(r)["address"], f.recv2.to_storage_string());
    EXPECT_FALSE(view->data.contains("request_url"));

    // Stored without "address", keyed by the storage text.
    const json stored = f.wallet->storage().get("payment_requests");
    // Asserted first because operator[] on a const json object must not be used with an absent
    // key.
    ASSERT_TRUE(stored.contains(f.recv2.to_storage_string()));
    EXPECT_FALSE(stored[f.recv2.to_storage_string()].contains("address"));
    EXPECT_EQ(stored[f.recv2.to_storage_string()]["memo"], "test");

    // No amount: a bare URI.
    add(f.recv1, {{"amount", nullptr}});
    EXPECT_EQ(f.wallet->get_payment_request(f.recv1, *config)->data["URI"],
              "bitcoincash:" + f.recv1.to_ui_string());

    // The label goes only when the address never received anything and still reads the memo.
    EXPECT_TRUE(f.wallet->remove_payment_request(f.recv2.to_ui_string(), *config));
    EXPECT_FALSE(f.wallet->remove_payment_request(f.recv2, *config));
    EXPECT_EQ(f.wallet->get_label_text(f.recv2.to_storage_string()), std::nullopt);
    add(f.recv2, {{"memo", "m"}});
    f.wallet->set_label(f.recv2, "renamed");
    f.wallet->remove_payment_request(f.recv2, *config);
    EXPECT_EQ(f.wallet->get_label_text(f.recv2.to_storage_string()), "renamed");
    // recv0 has received coins, so its label stays although it still equals the memo, while the
    // record itself is gone from storage.
    add(f.recv0, {{"memo", "m"}});
    f.wallet->remove_payment_request(f.recv0, *config);
    EXPECT_EQ(f.wallet->get_label_text(f.recv0.to_storage_string()), "m");
    EXPECT_FALSE(f.wallet->storage().get("payment_requests").contains(f.recv0.to_storage_string()));
}

// All three requests carry the same time T and are added in another order than the expected one,
// so the time cannot explain the result: receiving addresses come first, then change, by index
// within each.
TEST_F(WalletRequests, SortedByChainAndIndex) {
    add(f.change0, json::object());
    add(f.recv2, json::object());
    add(f.recv0, json::object());
    std::vector<Address> order;
    for (const auto& v : f.wallet->get_sorted_requests(*config))
        order.push_back(v.address);
    EXPECT_EQ(order, (std::vector<Address>{f.recv0, f.recv2, f.change0}));
}

TEST_F(WalletRequests, PublishedFiles) {
    const fs::path dir = tmp / "www";
    fs::create_directories(dir);
    config->set_key("requests_dir", dir.string(), false);
    // The umask is process-wide, so it is set around the write and then put back. With 022 masked
    // out, a mode of 0666 becomes 0644, which the permission check below expects.
    const mode_t old_mask = ::umask(022);
    add(f.recv0, {{"amount", 100000}, {"memo", "test"}});
    ::umask(old_mask);
    // The first two characters of the id become folder levels, and the whole id names both the
    // last folder and the file: 6, e, then 6e75427aa3 twice.
    const fs::path folder = dir / "req" / "6" / "e" / "6e75427aa3";
    const fs::path k = folder / "6e75427aa3";
    ASSERT_TRUE(fs::exists(k));
    const json stored = f.wallet->get_receive_requests().at(f.recv0);
    const bytes expected = paymentrequest::make_request(*config, stored);
    EXPECT_EQ(read_file(k), std::string(expected.begin(), expected.end()));
    const json file_view = json::parse(read_file(fs::path(k.string() + ".json")));
    EXPECT_EQ(file_view["address"], f.recv0.to_ui_string());
    EXPECT_EQ(file_view["memo"], "test");
    for (const auto& p : {k, fs::path(k.string() + ".json")})
        EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read);

    const std::string d = dir.string();
    auto view = f.wallet->get_payment_request(f.recv0, *config)->data;
    const std::string url = "file://" + d + "/req/6/e/6e75427aa3/6e75427aa3";
    EXPECT_EQ(view["request_url"], url);
    EXPECT_EQ(view["URI"], "bitcoincash:" + f.recv0.to_ui_string() + "?amount=0.001&r=" + url);
    EXPECT_EQ(view["index_url"], "file://" + d + "/index.html?id=6e75427aa3");
    EXPECT_EQ(view["websocket_server"], "localhost");
    EXPECT_EQ(view["websocket_port"], 9999);

    // The pair is a search text and its replacement, applied to the links when a view is built.
    // The files stay where they are, so the view is fetched again to see the change.
    config->set_key("url_rewrite", json::array({"file://" + d, "https://shop.test"}), false);
    config->set_key("websocket_server_announce", "ws.shop.test", false);
    config->set_key("websocket_port_announce", 443, false);
    view = f.wallet->get_payment_request(f.recv0, *config)->data;
    EXPECT_EQ(view["request_url"], "https://shop.test/req/6/e/6e75427aa3/6e75427aa3");
    EXPECT_EQ(view["index_url"], "https://shop.test/index.html?id=6e75427aa3");
    EXPECT_EQ(view["websocket_server"], "ws.shop.test");
    EXPECT_EQ(view["websocket_port"], 443);
    config->set_key("url_rewrite", "not a pair", false);
    EXPECT_EQ(f.wallet->get_payment_request(f.recv0, *config)->data["request_url"], url);

    // Without an amount nothing is published.
    add(f.recv1, {{"amount", nullptr}});
    EXPECT_FALSE(fs::exists(dir / "req" / f.recv1.to_storage_string().substr(0, 1)));
    // A request stored again without an amount keeps the files published before, and its URI
    // has no query until the link starts one.
    for (const json& amount : {json(nullptr), json(0)}) {
        // add computes the same id again from the same address and T, so the new record still
        // points at the files written earlier. Null and 0 both count as no amount.
        add(f.recv0, {{"amount", amount}});
        EXPECT_EQ(f.wallet->get_payment_request(f.recv0, *config)->data["URI"],
                  "bitcoincash:" + f.recv0.to_ui_string() + "?r=" + url)
            << amount;
    }

    EXPECT_TRUE(f.wallet->remove_payment_request(f.recv0, *config));
    EXPECT_FALSE(fs::exists(k));
    EXPECT_FALSE(fs::exists(fs::path(k.string() + ".json")));
    EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(WalletRequests, PublishingFailuresKeepTheRequest) {
    // A regular file where the folder should be.
    std::ofstream(tmp / "plain") << "x";
    config->set_key("requests_dir", (tmp / "plain").string(), false);
    EXPECT_ANY_THROW(add(f.recv0, {{"amount", 100000}}));
    EXPECT_TRUE(f.wallet->has_payment_request(f.recv0));

    // A stored id that would lead out of the folder publishes and deletes nothing.
    const fs::path dir = tmp / "a" / "b" / "c" / "www";
    fs::create_directories(dir);
    config->set_key("requests_dir", dir.string(), false);
    // Where this id would lead: its first two characters are dots, so the path starts at www/req,
    // and the first "../../../x" climbs to b, giving a/b/x. The second climbs from there to the
    // temporary folder itself, giving x. The levels a, b and c keep that target inside the
    // temporary folder.
    const fs::path sentinel = dir / "req" / "." / "." / "../../../x" / "../../../x";
    // The system follows each ".." through real directories, so they must exist before the path
    // can be opened.
    fs::create_directories(sentinel.parent_path());
    std::ofstream(sentinel) << "keep";
    std::ofstream(fs::path(sentinel.string() + ".json")) << "keep";
    auto r = f.wallet->make_payment_request(f.recv2, 100000, "", std::nullopt);
    r.data["id"] = "../../../x";
    EXPECT_THROW(
        {
            try {
                f.wallet->add_payment_request(r, *config);
            } catch (const ValueError& e) {
                EXPECT_STREQ(e.what(), "Invalid request id");
                throw;
            }
        },
        ValueError);
    // The record stays despite the refusal, but its view offers no link, and removing it leaves
    // alone the files its id points to.
    EXPECT_TRUE(f.wallet->has_payment_request(f.recv2));
    EXPECT_FALSE(f.wallet->get_payment_request(f.recv2, *config)->data.contains("request_url"));
    EXPECT_TRUE(f.wallet->remove_payment_request(f.recv2, *config));
    EXPECT_EQ(read_file(sentinel), "keep");
    EXPECT_EQ(read_file(fs::path(sentinel.string() + ".json")), "keep");
}

// The alias resolves to the signer's address, validated.
class AliasContacts : public Contacts {
  public:
    explicit AliasContacts(std::string address) : address_(std::move(address)) {}
    // The name is ignored: every alias gives this one address, marked as validated, so a test
    // steers the outcome of verify by the address alone.
    json resolve(const std::string&) override {
        return {{"address", address_}, {"type", "openalias"}, {"validated", true}};
    }

  private:
    std::string address_;
};

TEST_F(WalletRequests, SigningWithAnAlias) {
    add(f.recv0, {{"amount", 100000}, {"memo", "test"}});
    f.wallet->update_password(std::nullopt, "pw");
    const std::string alias = "alice@x.test";

    EXPECT_THROW(f.wallet->sign_payment_request(f.recv0, alias, f.recv0, "wrong"), InvalidPassword);
    json stored = f.wallet->get_receive_requests().at(f.recv0);
    // A failed signing leaves the record as it was, without a name that no signature backs.
    EXPECT_FALSE(stored.contains("name"));
    EXPECT_FALSE(stored.contains("sig"));

    f.wallet->sign_payment_request(f.recv0, alias, f.recv0, "pw");
    stored = f.wallet->get_receive_requests().at(f.recv0);
    EXPECT_EQ(stored["name"], alias);
    ASSERT_TRUE(stored["sig"].is_string());
    // A compact recoverable signature has 65 bytes, one header byte and two 32-byte numbers,
    // written as 130 hex digits.
    EXPECT_EQ(stored["sig"].get<std::string>().size(), 130u);
    EXPECT_TRUE(is_hex_text(stored["sig"].get<std::string>()));

    // The signed message proves the alias to anyone who resolves it to the signer.
    paymentrequest::PaymentRequest pr(
        paymentrequest::serialize_request(f.wallet->serialize_request({f.recv0, stored})));
    AliasContacts contacts(f.recv0.to_ui_string());
    EXPECT_TRUE(pr.verify(contacts)) << pr.error.value_or("");
    // error is filled on success too, so the return value of verify is what tells the outcomes
    // apart.
    EXPECT_EQ(pr.error, "Verified with DNSSEC");
    EXPECT_EQ(pr.requestor, alias);
    // Another signer's address does not.
    paymentrequest::PaymentRequest other(
        paymentrequest::serialize_request(f.wallet->serialize_request({f.recv0, stored})));
    AliasContacts elsewhere(f.recv1.to_ui_string());
    EXPECT_FALSE(other.verify(elsewhere));
}

// Records the "payment_received" events and whether the wallet lock was held when they fired.
class PaymentEventsNetwork : public WalletNetwork {
  public:
    explicit PaymentEventsNetwork(bool listening) : listening_(listening) {}
    void trigger_callback(const std::string& event, const CallbackArgs& args) override {
        if (event != "payment_received")
            return;
        const auto wallet = std::any_cast<std::shared_ptr<Abstract_Wallet>>(args.at(0));
        // Once true it stays true, so a single event fired under the lock fails the final check.
        under_lock = under_lock || wallet->lock().held_by_this_thread();
        events.emplace_back(wallet.get(), std::any_cast<Address>(args.at(1)),
                            std::any_cast<int>(args.at(2)));
    }
    bool has_callbacks(const std::string& event) const override {
        return listening_ && event == "payment_received";
    }
    // The payments below are also at height 100, which gives 100 - 100 + 1 = 1 confirmation once
    // verified.
    int get_local_height() const override { return 100; }

    std::vector<std::tuple<Abstract_Wallet*, Address, int>> events;
    bool under_lock = false;

  private:
    const bool listening_;
};

TEST_F(WalletRequests, PaymentReceivedEvents) {
    add(f.recv2, {{"amount", 100000}});
    auto pay = [&](uint32_t seed) {
        return test::TxBuilder()
            .add_p2pkh_input(std::string(64, char('a' + seed)), 0, test::test_pubkey(seed))
            .add_output(f.recv2, 50000)
            .build();
    };
    using Events = std::vector<std::tuple<Abstract_Wallet*, Address, int>>;

    // Without a listener nothing fires. Each payment is half of the amount.
    auto deaf = std::make_shared<PaymentEventsNetwork>(false);
    f.wallet->set_network(deaf);
    const auto first = pay(1);
    f.deliver(first, 100);
    EXPECT_EQ(deaf->events, Events{});

    // With one: the delivery, then its proof, each after the lock is released.
    auto net = std::make_shared<PaymentEventsNetwork>(true);
    f.wallet->set_network(net);
    const auto second = pay(2);
    f.deliver(second, 100);
    // Both halves have arrived, 50000 + 50000 = 100000, but neither is verified.
    EXPECT_EQ(net->events, (Events{{f.wallet.get(), f.recv2, PR_UNCONFIRMED}}));
    net->events.clear();
    // The proofs come one at a time. After the first, 50000 is verified and the status is still
    // unconfirmed; the second covers the full amount and makes it paid.
    f.wallet->add_verified_tx(*first->txid(), {100, 1600001000, 1}, BlockHeader{});
    f.wallet->add_verified_tx(*second->txid(), {100, 1600001000, 2}, BlockHeader{});
    EXPECT_EQ(net->events, (Events{{f.wallet.get(), f.recv2, PR_UNCONFIRMED},
                                   {f.wallet.get(), f.recv2, PR_PAID}}));
    EXPECT_FALSE(net->under_lock);
    f.wallet->set_network(nullptr);
}

} // namespace
} // namespace zelvar
