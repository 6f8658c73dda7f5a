// The payment-request commands on the BIP39 "abandon … about" wallet (receiving chain 0/0 =
// qqyx49…q3q6, 0/1 = qp8sfd…zc5) and on an imported-address wallet, offline, at a fixed clock.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/fixtures/test_support.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/chain/address.h"
#include "zelvar/commands/commands.h"
#include "zelvar/payments/contacts.h"
#include "zelvar/payments/paymentrequest.h"
#include "zelvar/payments/payments_init.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_kinds.h"

namespace zelvar {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWords = "abandon abandon abandon abandon abandon abandon abandon abandon "
                               "abandon abandon abandon about";
constexpr const char* kA0 = "qqyx49mu0kkn9ftfj6hje6g2wfer34yfnq5tahq3q6";
constexpr const char* kA1 = "qp8sfdhgjlq68hlzka9lcsxtcnvuvnd0xqxugfzzc5";
// The same address as kA0 in the legacy format. Labels are looked up with it, and commands must
// accept it as equal to kA0.
constexpr const char* kA0Legacy = "1mW6fDEMjKrDHvLvoEsaeLxSCzZBf3Bfg";
constexpr int64_t T = 1700000000;

// Answers every name with a record that has no address.
class AddresslessContacts : public Contacts {
  public:
    // The lookup succeeds but the record has no "address" entry, which lets the test reach the
    // failure that comes after a successful lookup.
    json resolve(const std::string&) override { return {{"type", "openalias"}}; }
};

// Fixture for one wallet and its commands without a network. Tests move time by assigning now_,
// and can swap the wallet in the middle of a test with open().
class RequestCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        init_payments();
        config_ = test::temp_config(tmp_);
        open(restore_wallet_from_text(kWords, tmp_ / "w1").wallet);
    }
    // The clock reads now_ at each call, so a new value applies at once to requests that already
    // exist. The Commands object is rebuilt because it is tied to the wallet it was given.
    void open(std::shared_ptr<Abstract_Wallet> wallet) {
        wallet_ = std::move(wallet);
        wallet_->request_clock = [this] { return now_; };
        cmds_ = std::make_unique<Commands>(config_, wallet_, nullptr);
    }
    // Hands back the optional unopened, because some commands, such as clearrequests, have no
    // result and the tests check for exactly that.
    std::optional<json> run(const std::string& name, std::vector<json> args = {},
                            std::map<std::string, json> kwargs = {}) {
        return cmds_->call(name, CallArgs(std::move(args), std::move(kwargs)));
    }
    // Catches any standard exception and returns its text, so a test can compare the message a
    // user would see.
    std::string error_of(const std::string& name, std::vector<json> args = {},
                         std::map<std::string, json> kwargs = {}) {
        return test::error_of<std::exception>([&] { run(name, args, kwargs); });
    }
    // The diagnostics written while the command runs.
    std::string diagnostics_of(const std::string& name, std::map<std::string, json> kwargs,
                               std::optional<json>& result) {
        // The capture has to be active before the command starts. The result leaves through the
        // reference parameter because the return value is the captured text.
        test::VerboseCapture capture;
        result = run(name, {"0.001"}, std::move(kwargs));
        return capture.finish();
    }

    test::TempDir tmp_;
    std::shared_ptr<SimpleConfig> config_;
    std::shared_ptr<Abstract_Wallet> wallet_;
    std::unique_ptr<Commands> cmds_;
    double now_ = T;
};

TEST_F(RequestCommands, AddrequestTakesTheNextUnusedAddress) {
    const auto r = run("addrequest", {"0.001"}, {{"memo", "test"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at("address"), kA0);
    // 0.001 coin is 0.001 × 100000000 = 100000 units.
    EXPECT_EQ(r->at("amount"), 100000);
    EXPECT_EQ(r->at("amount (BCH)"), "0.001");
    EXPECT_EQ(r->at("status"), "Pending");
    EXPECT_EQ(r->at("memo"), "test");
    EXPECT_EQ(r->at("URI"), std::string("bitcoincash:") + kA0 + "?amount=0.001");
    // The id can be compared with a constant because both the wallet and the clock are fixed.
    EXPECT_EQ(r->at("id"), "6e75427aa3");
    EXPECT_EQ(r->at("exp"), nullptr);
    // The memo is also stored as the wallet's label for the address, under its legacy spelling.
    EXPECT_EQ(wallet_->get_label_text(kA0Legacy), "test");

    const auto again = run("addrequest", {"0.002"}, {{"expiration", "3600.9"}});
    // The first address has received nothing, but it has a request and so no longer counts as
    // unused.
    EXPECT_EQ(again->at("address"), kA1);
    // Fractions of a second are cut off, not rounded: 3600.9 becomes 3600. In the next call 0
    // means no expiry and is stored as null.
    EXPECT_EQ(again->at("exp"), 3600);
    EXPECT_EQ(run("addrequest", {"1"}, {{"expiration", 0}})->at("exp"), nullptr);

    // Amounts the check refuses leave nothing behind.
    const size_t stored = wallet_->get_receive_requests().size();
    // The last amount is a tenth of the smallest unit, so it comes to zero units and is refused
    // although the typed number is positive. The message quotes the input as typed.
    const std::pair<json, std::string> refused[] = {
        {"0", "Invalid amount 0: must be greater than zero"},
        {"-1", "Invalid amount -1: must be greater than zero"},
        {"!", "Invalid amount !: must be greater than zero"},
        {"0.000000001", "Invalid amount 0.000000001: must be greater than zero"},
    };
    for (const auto& [amount, text] : refused)
        EXPECT_EQ(error_of("addrequest", {amount}), text) << amount;
    EXPECT_EQ(wallet_->get_receive_requests().size(), stored);
}

TEST_F(RequestCommands, AddrequestWhenEveryAddressIsRequested) {
    std::optional<json> r;
    // Takes addresses until the command answers with something other than an object. The
    // assertions that follow tell the expected false apart from no result at all.
    while ((r = run("addrequest", {"0.001"})) && r->is_object()) {
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, false);
    const size_t requested = wallet_->get_receive_requests().size();
    EXPECT_GE(requested, 20u);

    const std::string without = diagnostics_of("addrequest", {}, r);
    EXPECT_EQ(*r, false);
    EXPECT_NE(without.find("Unable to find an unused address. Try running with the --force "
                           "option to create new addresses."),
              std::string::npos)
        << without;
    // A copy taken before the forced request, so that the new address can be compared with those
    // already in use.
    const auto before = wallet_->get_receive_requests();
    diagnostics_of("addrequest", {{"force", true}}, r);
    ASSERT_TRUE(r->is_object());
    // A new address, derived for the request.
    EXPECT_FALSE(before.contains(Address::from_string(r->at("address").get<std::string>())));
    EXPECT_EQ(wallet_->get_receive_requests().size(), requested + 1);

    // A wallet of imported addresses cannot make more.
    open(restore_wallet_from_text(kA0, tmp_ / "watching").wallet);
    // The imported wallet has one address. The first request uses it up, so the second fails even
    // with force, and the advice differs from the one given to a wallet that can derive more.
    EXPECT_EQ(run("addrequest", {"0.001"})->at("address"), kA0);
    const std::string imported = diagnostics_of("addrequest", {{"force", true}}, r);
    EXPECT_EQ(*r, false);
    EXPECT_NE(imported.find("Unable to find an unused address. Please use a deteministic wallet "
                            "to proceed, then run with the --force option to create new "
                            "addresses."),
              std::string::npos)
        << imported;
}

TEST_F(RequestCommands, ExpirationAgreesWithThePublishedFile) {
    const fs::path www = tmp_ / "www";
    fs::create_directories(www);
    // With this directory set, addrequest also writes each request to a file, which the test reads
    // back below.
    config_->set_key("requests_dir", www.string(), false);
    // A negative span is refused before an address is taken.
    const std::pair<json, std::string> refused[] = {
        {"-3600", "Invalid expiration -3600: must not be negative"},
        {-1, "Invalid expiration -1: must not be negative"},
        {"-0.5", "Invalid expiration -0.5: must not be negative"},
    };
    for (const auto& [expiration, text] : refused)
        EXPECT_EQ(error_of("addrequest", {"0.001"}, {{"expiration", expiration}}), text)
            << expiration;
    // The check must come before an address is picked, or a refused call would leave a request
    // behind.
    EXPECT_TRUE(wallet_->get_receive_requests().empty());

    // The status the command shows is what the published message says, at every time.
    struct Row {
        json expiration;
        json stored;
        std::vector<std::pair<double, std::string>> status_at;
    };
    // A request is still pending at exactly T + 3600 and expires one second later. In the last two
    // rows T plus the span exceeds the 64-bit range, and a sum that wrapped round would be
    // negative and look expired. The value ending in 806.9 must lose its fraction without passing
    // through a double, which would round it up to 2^63.
    const Row rows[] = {
        {3600, 3600, {{T, "Pending"}, {T + 3600, "Pending"}, {T + 3601, "Expired"}}},
        {"9223372036854775807", INT64_MAX, {{T, "Pending"}, {4e18, "Pending"}}},
        {"9223372036854775806.9", INT64_MAX - 1, {{T, "Pending"}, {4e18, "Pending"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expiration.dump());
        // The row before left the clock at its last checked time, so it is set back before a
        // request is made.
        now_ = T;
        const auto r = run("addrequest", {"0.001"}, {{"expiration", row.expiration}});
        ASSERT_TRUE(r && r->is_object());
        EXPECT_EQ(r->at("exp"), row.stored);
        const std::string key = r->at("id").get<std::string>();
        // Files are spread over folders named after the first two characters of the id: 6e75427aa3
        // would be at req/6/e/6e75427aa3/6e75427aa3.
        const fs::path file = www / "req" / key.substr(0, 1) / key.substr(1, 1) / key / key;
        const std::string bytes_text = test::read_file(file);
        const paymentrequest::PaymentRequest published(to_bytes(bytes_text));
        ASSERT_FALSE(published.error);
        for (const auto& [now, status] : row.status_at) {
            now_ = now;
            EXPECT_EQ(run("getrequest", {r->at("address")})->at("status"), status) << now;
            // The published message is judged by its own expiry time, so a difference between that
            // and the wallet's stored span shows up here.
            EXPECT_EQ(published.has_expired(int64_t(now)), status == "Expired") << now;
        }
        // Removes the request so that the rows do not build on each other.
        run("rmrequest", {r->at("address")});
    }
}

TEST_F(RequestCommands, GetListAndRemove) {
    run("addrequest", {"0.001"}, {{"expiration", 3600}});
    run("addrequest", {"0.002"});
    EXPECT_EQ(run("getrequest", {kA0})->at("amount"), 100000);
    // The lookup goes by the address and not its spelling: the legacy form finds the request, and
    // the answer shows the CashAddr form.
    EXPECT_EQ(run("getrequest", {kA0Legacy})->at("address"), kA0);
    EXPECT_EQ(error_of("getrequest", {"qpea7cycjmg05e0uyssaqq7uqs9xx9254ywfurfarr"}),
              "Request not found");

    auto addresses = [&](std::map<std::string, json> flags) {
        std::vector<std::string> out;
        // The result is copied into a named value before the loop. Looping over the temporary
        // directly could leave the loop reading an object already destroyed.
        const json listed = *run("listrequests", {}, std::move(flags));
        for (const json& r : listed)
            out.push_back(r.at("address").get<std::string>() + " " +
                          r.at("status").get<std::string>());
        return out;
    };
    using Rows = std::vector<std::string>;
    EXPECT_EQ(addresses({}), (Rows{std::string(kA0) + " Pending", std::string(kA1) + " Pending"}));
    // Two hours on, the request with a span of 3600 s has expired, while the one without an expiry
    // stays pending.
    now_ = T + 7200;
    EXPECT_EQ(addresses({}), (Rows{std::string(kA0) + " Expired", std::string(kA1) + " Pending"}));
    // The first flag set wins.
    EXPECT_EQ(addresses({{"pending", true}, {"paid", true}}),
              (Rows{std::string(kA1) + " Pending"}));
    EXPECT_EQ(addresses({{"expired", true}}), (Rows{std::string(kA0) + " Expired"}));
    EXPECT_EQ(addresses({{"paid", true}}), Rows{});

    // Removing reports whether there was a request, so a second removal returns false and does not
    // throw.
    EXPECT_EQ(run("rmrequest", {kA0}), json(true));
    EXPECT_EQ(run("rmrequest", {kA0}), json(false));
    EXPECT_EQ(run("clearrequests"), std::nullopt);
    EXPECT_TRUE(wallet_->get_receive_requests().empty());
}

TEST_F(RequestCommands, ClearrequestsRemovesThePublishedFiles) {
    const fs::path www = tmp_ / "www";
    fs::create_directories(www);
    test::write_plain(www / "index.html", "<html></html>");
    config_->set_key("requests_dir", www.string(), false);
    run("addrequest", {"0.001"});
    run("addrequest", {"0.002"});
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(www / "req"))
        files += e.is_regular_file();
    EXPECT_EQ(files, 4u); // each request and its description

    EXPECT_EQ(run("clearrequests"), std::nullopt);
    EXPECT_TRUE(wallet_->get_receive_requests().empty());
    // Only regular files have to be gone. Empty folders may stay, and the req folder itself must
    // still exist for this loop to open it.
    for (const auto& e : fs::recursive_directory_iterator(www / "req"))
        EXPECT_FALSE(e.is_regular_file()) << e.path();
}

TEST_F(RequestCommands, SignrequestWithTheConfiguredAlias) {
    run("addrequest", {"0.001"});
    EXPECT_EQ(error_of("signrequest", {kA0}), "No alias in your configuration");

    // The alias is the wallet's own first address, so the wallet holds the key needed to sign. No
    // lookup by name is required.
    config_->set_key("alias", kA0, false);
    EXPECT_EQ(run("signrequest", {kA0}), std::nullopt);
    const json signed_request = *run("getrequest", {kA0});
    EXPECT_EQ(signed_request.at("name"), kA0);
    // 130 hex digits are 65 bytes, the size of a recoverable signature: one header byte and two
    // 32-byte numbers.
    EXPECT_EQ(signed_request.at("sig").get<std::string>().size(), 130u);

    // Only the contacts change, so the failure comes from the record without an address and not
    // from the configuration or the key.
    wallet_->contacts = std::make_shared<AddresslessContacts>();
    EXPECT_EQ(error_of("signrequest", {kA0}), "Alias could not be resolved");
}

} // namespace
} // namespace zelvar
