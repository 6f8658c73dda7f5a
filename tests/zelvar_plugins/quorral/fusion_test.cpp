// Coin-fusion attempts against the fake fusion server: offline wallets fund the players, the
// network is a stub, and timings are a tenth of the real ones. Independent cases of one table run
// side by side, each with its own server and players, so that a table costs one fusion's time.

#include "zelvar_plugins/quorral/fusion.h"

#include <cstdlib>
#include <fstream>
#include <thread>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fixtures/fake_fusion_player.h"
#include "tests/fixtures/fake_fusion_server.h"
#include "tests/fixtures/fake_proxies.h"
#include "tests/fixtures/fixture_kinds.h"
#include "tests/fixtures/loopback_listener.h"
#include "tests/fixtures/test_certs.h"
#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "zelvar/base/threads.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/crypto/ecc.h"
#include "zelvar/network/tls.h"
#include "zelvar/wallet/wallet_kinds.h"

namespace zelvar::plugins::quorral {
// Reads what an attempt allocated.
class FusionTestAccess {
  public:
    static const std::map<int64_t, std::vector<int64_t>>& tier_outputs(const Fusion& f) {
        return f.tier_outputs_;
    }
    static int64_t& safety_sum_in(Fusion& f) { return f.safety_sum_in_; }
};
} // namespace zelvar::plugins::quorral

namespace {

using namespace zelvar;
using namespace zelvar::plugins::quorral;
using test::FakeFusionServer;
using test::FakeFusionServerOptions;
using test::FusionFault;
using testing::HasSubstr;
using testing::StartsWith;

// The rounds run ten times faster, or by the factor ZELVAR_FUSION_TIME_SCALE gives for the
// slower sanitizer builds; the clock check keeps its real width, since a loaded machine delays
// the server's time stamp by more than a tenth of it.
ProtocolTimings fast_timings() {
    const char* scale = std::getenv("ZELVAR_FUSION_TIME_SCALE");
    ProtocolTimings t = ProtocolTimings{}.scaled(scale ? std::atof(scale) : 0.1);
    t.max_clock_discrepancy = ProtocolTimings{}.max_clock_discrepancy;
    return t;
}
const ProtocolTimings kTimings = fast_timings();
// Tiers close together around the size that three coins of 0.01 split into a dozen outputs:
// every allocation of the default twenty components finds some of them, and two players
// share one (a player alone in its tiers would wait for a partner who never comes).
const std::vector<uint64_t> kTiers = [] {
    std::vector<uint64_t> tiers;
    for (uint64_t t = 170000; t <= 350000; t += 15000)
        tiers.push_back(t);
    return tiers;
}();

class StubNetwork : public FusionNetwork {
  public:
    enum class Broadcast { ok, already_known, rejected, timeout };

    json synchronous_get(const ServerRequest& request, double) override {
        MutexLock lock(mutex_);
        if (request.method == "blockchain.transaction.get" && request.params.size() == 1) {
            auto it = txs_.find(request.params[0].get<std::string>());
            if (it != txs_.end())
                return it->second;
        }
        throw ServerError("not found");
    }
    std::string broadcast_transaction2(const Transaction& tx, double) override {
        MutexLock lock(mutex_);
        ++broadcasts_;
        std::string hex = tx.serialize();
        switch (mode_) {
        case Broadcast::ok:
            return tx.txid().value_or("");
        case Broadcast::already_known:
            throw ServerErrorResponse("The transaction was rejected by network rules.",
                                      json("txn-already-known"));
        case Broadcast::rejected:
            throw ServerErrorResponse("The transaction was rejected by network rules.",
                                      json("bad-txns " + hex + " refused"));
        case Broadcast::timeout:
            throw TimeoutException("Server did not answer");
        }
        return {};
    }
    void add_tx(const std::string& txid, const std::string& hex) {
        MutexLock lock(mutex_);
        txs_[txid] = hex;
    }
    void set_mode(Broadcast mode) {
        MutexLock lock(mutex_);
        mode_ = mode;
    }
    int broadcasts() const {
        MutexLock lock(mutex_);
        return broadcasts_;
    }

  private:
    mutable Mutex mutex_;
    std::map<std::string, std::string> txs_ GUARDED_BY(mutex_);
    Broadcast mode_ GUARDED_BY(mutex_) = Broadcast::ok;
    int broadcasts_ GUARDED_BY(mutex_) = 0;
};

class RecordingHost : public FusionHost {
  public:
    void update_coins_ui(Abstract_Wallet&) override {}
    void notify_server_status(bool good, const std::pair<std::string, std::string>&) override {
        (good ? good_ : bad_)++;
    }
    void set_remote_donation_address(const std::string&) override {}
    int self_fuse_players(const Abstract_Wallet&) const override { return 1; }
    std::atomic<int> good_{0}, bad_{0};
};

// Waits until `pred` holds, for at most `seconds`.
template <class Pred> bool eventually(Pred pred, double seconds = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// How long any attempt may take, however loaded the machine.
constexpr double kBound = 120;

// Waits for the attempt to end. When the bound passes first, the test fails with what the
// attempt was still waiting for, and the attempt is stopped: no fusion test hangs.
void finish(Fusion& f, double seconds = kBound) {
    const bool ended = eventually(
        [&] {
            const Fusion::Status s = f.status();
            return s.first == "failed" || s.second.rfind("txid: ", 0) == 0;
        },
        seconds);
    if (!ended) {
        const Fusion::Status s = f.status();
        ADD_FAILURE() << "the attempt did not end within " << seconds << " s; it was " << s.first
                      << ": " << s.second;
        f.stop("the test's bound passed");
    }
    f.join();
}

struct Expect {
    const char* name;
    std::function<void(FakeFusionServerOptions&)> server;
    std::function<void(FusionOptions&)> client;
    std::string status; // the failure text, or "" when the attempt must get to the queue
    bool prefix = false;
};

class FusionAttempts : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        old_handler_ = Handlers::set_do_in_main_thread([](std::function<void()> call) { call(); });
    }
    static void TearDownTestSuite() { Handlers::set_do_in_main_thread(old_handler_); }

    // A standard wallet of its own keys, named `name`.
    std::shared_ptr<Abstract_Wallet> make_wallet(const std::string& name) {
        auto keystore = test::fixture_bip32_keystore(next_seed_++);
        auto wallet = restore_wallet_from_text(*keystore->xprv, dir_ / name).wallet;
        wallets_.push_back(wallet);
        return wallet;
    }

    // One transaction paying each value to its own receiving address; gives the txid.
    std::string fund(Abstract_Wallet& wallet, const std::vector<int64_t>& values,
                     size_t first_address = 0) {
        test::TxBuilder b;
        b.add_p2pkh_input(fmt::format("{:064x}", 0xf00000 + next_hash_++), 0, test::test_pubkey(3));
        auto addresses = wallet.get_receiving_addresses();
        for (size_t i = 0; i < values.size(); ++i)
            b.add_output(addresses[(first_address + i) % addresses.size()], values[i]);
        for (size_t i = 0; i < values.size(); ++i) {
            const Address& a = addresses[(first_address + i) % addresses.size()];
            auto hist = wallet.get_address_history(a);
            if (std::none_of(hist.begin(), hist.end(),
                             [&](const auto& h) { return h.first == b.txid(); }))
                hist.emplace_back(b.txid(), 0);
            wallet.receive_history_callback(a, hist, {});
        }
        wallet.receive_tx_callback(b.txid(), b.build(), 0);
        network_->add_tx(b.txid(), b.hex());
        return b.txid();
    }

    // Coins on keys of their own for a scripted player, known to the network.
    std::vector<test::CheaterCoin> loose_coins(const std::vector<int64_t>& values) {
        std::vector<test::CheaterCoin> coins;
        test::TxBuilder b;
        b.add_p2pkh_input(fmt::format("{:064x}", 0xc00000 + next_hash_++), 0, test::test_pubkey(4));
        for (size_t i = 0; i < values.size(); ++i) {
            bytes secret(32, 0);
            secret[0] = 0x5a;
            secret[1] = static_cast<uint8_t>(next_hash_);
            secret[2] = static_cast<uint8_t>(i + 1);
            b.add_output(Address::from_pubkey(encode_point(ecc().pubkey_create(secret))),
                         values[i]);
            coins.push_back({"", static_cast<uint32_t>(i), values[i], secret});
        }
        for (auto& c : coins)
            c.txid = b.txid();
        network_->add_tx(b.txid(), b.hex());
        return coins;
    }

    FusionOptions options() {
        FusionOptions o;
        o.timings = kTimings;
        o.allow_local_hosts = true;
        o.allow_without_tor = true;
        o.network = network_;
        o.time_wait_seconds = 0;
        return o;
    }

    // A player with a funded wallet of its own, not started.
    std::shared_ptr<Fusion> player(const FakeFusionServer& server, FusionOptions o,
                                   const std::vector<int64_t>& values = {1000000, 1000000, 1000000},
                                   const std::string& name = "") {
        auto wallet = make_wallet(name.empty() ? fmt::format("w{}", next_seed_) : name);
        fund(*wallet, values);
        auto fusion = std::make_shared<Fusion>(host_, wallet, "127.0.0.1", server.port(), false,
                                               std::nullopt, std::nullopt, std::move(o));
        fusion->add_coins_from_wallet(wallet, std::nullopt, wallet->get_utxos());
        return fusion;
    }

    static FakeFusionServerOptions server_options(size_t players = 1) {
        FakeFusionServerOptions o;
        o.tiers = kTiers;
        o.min_players = players;
        o.timings = kTimings;
        return o;
    }

    // Each case gets its own server and player; they all run at once.
    void run_cases(const std::vector<Expect>& cases,
                   std::function<std::shared_ptr<Fusion>(FakeFusionServer&, FusionOptions)> make) {
        std::vector<std::unique_ptr<FakeFusionServer>> servers;
        std::vector<std::shared_ptr<Fusion>> fusions;
        for (const Expect& c : cases) {
            FakeFusionServerOptions so = server_options(1);
            if (c.server)
                c.server(so);
            servers.push_back(std::make_unique<FakeFusionServer>(so));
            FusionOptions o = options();
            if (c.client)
                c.client(o);
            fusions.push_back(make(*servers.back(), o));
            fusions.back()->start();
        }
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            Fusion& f = *fusions[i];
            if (cases[i].status.empty()) {
                EXPECT_TRUE(eventually([&] { return f.status().first == "waiting"; }))
                    << f.status().second;
                f.stop("stopped by the test", true);
                finish(f);
                EXPECT_EQ(f.status(), Fusion::Status("failed", "stopped by the test"));
                continue;
            }
            finish(f);
            EXPECT_EQ(f.status().first, "failed");
            if (cases[i].prefix)
                EXPECT_THAT(f.status().second, StartsWith(cases[i].status));
            else
                EXPECT_EQ(f.status().second, cases[i].status);
        }
    }

    test::TempDir dir_;
    std::shared_ptr<StubNetwork> network_ = std::make_shared<StubNetwork>();
    std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
    std::vector<std::shared_ptr<Abstract_Wallet>> wallets_;
    uint8_t next_seed_ = 1;
    int next_hash_ = 0;
    static inline Handlers::MainThreadHandler old_handler_;
};

// Every coin unfrozen and every reserved address back.
void expect_released(const Abstract_Wallet& wallet) {
    EXPECT_TRUE(wallet.get_frozen_coins_tmp().empty()) << wallet.diagnostic_name();
    EXPECT_TRUE(wallet.get_change_reserved_tmp().empty()) << wallet.diagnostic_name();
}

TEST_F(FusionAttempts, ThreePlayersFuseIntoOneLabelledTransaction) {
    // Room for enough outputs that every player can fill the lowest tiers; with the default
    // twenty components the players' random output counts often share no tier.
    FakeFusionServerOptions so = server_options(3);
    so.num_components = 40;
    FakeFusionServer server(so);
    std::vector<std::shared_ptr<Fusion>> fusions;
    for (int i = 0; i < 2; ++i)
        fusions.push_back(player(server, options()));
    // The third player fuses two source wallets, b and a, into a target c.
    auto b = make_wallet("b"), a = make_wallet("a"), c = make_wallet("c");
    fund(*b, {1000000, 1000000});
    fund(*a, {1500000});
    auto multi = std::make_shared<Fusion>(host_, c, "127.0.0.1", server.port(), false, std::nullopt,
                                          std::nullopt, options());
    multi->add_coins_from_wallet(b, std::nullopt, b->get_utxos());
    multi->add_coins_from_wallet(a, std::nullopt, a->get_utxos());
    fusions.push_back(multi);
    for (auto& f : fusions)
        f->start();
    for (auto& f : fusions)
        finish(*f);

    ASSERT_TRUE(server.final_tx());
    Transaction final_tx(*server.final_tx());
    ASSERT_TRUE(final_tx.is_complete());
    const std::string txid = *final_tx.txid();
    for (auto& f : fusions)
        EXPECT_EQ(f->status(), Fusion::Status("complete", "txid: " + txid));
    EXPECT_EQ(network_->broadcasts(), 3);
    EXPECT_EQ(final_tx.inputs().size(), 9u);

    std::optional<std::string> label = c->get_label_text(txid);
    ASSERT_TRUE(label);
    EXPECT_THAT(*label, StartsWith("Quorral 3\u21e2"));
    EXPECT_THAT(*label, HasSubstr(", 0.03500000 BCH (\u2212"));
    EXPECT_THAT(*label, HasSubstr(" sats fee) ['a', 'b'] \u27a1 'c'"));
    EXPECT_EQ(a->get_label_text(txid), label);
    // A player fusing within one wallet has no wallet list.
    std::optional<std::string> own = wallets_[0]->get_label_text(txid);
    ASSERT_TRUE(own);
    EXPECT_THAT(*own, testing::EndsWith(" sats fee)"));
    for (auto& w : wallets_)
        EXPECT_TRUE(w->get_frozen_coins_tmp().empty());
}

TEST_F(FusionAttempts, GreetingIsCheckedAndServerCountsAreBounded) {
    auto hello = [](auto change) {
        return [change](FakeFusionServerOptions& o) {
            o.min_players = 2; // nobody else comes: the accepted ones wait in the queue
            change(o);
        };
    };
    std::vector<Expect> cases = {
        {"feerate",
         hello([](auto& o) { o.component_feerate = 5001; }),
         {},
         "excessive component feerate from server"},
        {"min excess",
         hello([](auto& o) { o.min_excess_fee = 401; }),
         {},
         "excessive min excess fee from server"},
        {"min above max",
         hello([](auto& o) { o.min_excess_fee = 300, o.max_excess_fee = 200; }),
         {},
         "bad config on server: fees"},
        {"16 components",
         hello([](auto& o) { o.num_components = 16; }),
         {},
         "bad config on server: num_components"},
        // Room for 8 to 14 outputs: ten tiers near the size that gives about 11, so that one
        // of the random allocations fits.
        {"17 components",
         hello([](auto& o) {
             o.num_components = 17;
             o.tiers.clear();
             for (uint64_t t = 230000; t < 330000; t += 10000)
                 o.tiers.push_back(t);
         }),
         {},
         ""},
        {"129 components",
         hello([](auto& o) { o.num_components = 129; }),
         {},
         "bad config on server: num_components"},
        {"33 tiers",
         hello([](auto& o) { o.tiers.assign(33, 200000); }),
         {},
         "bad config on server: tiers"},
        {"a tier of 0 is skipped",
         hello([](auto& o) { o.tiers.insert(o.tiers.begin(), 0); }),
         {},
         ""},
        {"server error",
         hello([](auto& o) { o.fault = FusionFault::error_message; }),
         {},
         "The fusion server reported an error."},
    };
    run_cases(cases,
              [this](FakeFusionServer& s, FusionOptions o) { return player(s, std::move(o)); });
}

TEST_F(FusionAttempts, TheServerErrorTextReachesOnlyTheLogEscapedAndCut) {
    FakeFusionServerOptions so = server_options(1);
    so.fault = FusionFault::error_message;
    // A terminal escape, a right-to-left override, then enough to pass the 200 characters.
    so.error_text = "bad \x1b[31mred\xe2\x80\xae" + std::string(300, 'x');
    FakeFusionServer server(so);
    auto f = player(server, options());
    testing::internal::CaptureStderr();
    f->start();
    finish(*f);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f->status(), Fusion::Status("failed", "The fusion server reported an error."));
    const std::string escaped = "server error: bad \\x1b[31mred\\u202e" + std::string(187, 'x');
    EXPECT_THAT(log, HasSubstr(escaped + "\n"));
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find("\xe2\x80\xae"), std::string::npos);
}

TEST_F(FusionAttempts, AllocationRefusesWhatCannotBeFused) {
    std::vector<Expect> cases = {
        {"too many inputs",
         [](auto& o) { o.num_components = 17, o.min_players = 2; },
         {},
         "Too many inputs (17 >= 17)"},
        {"too few distinct",
         [](auto& o) { o.min_players = 2; },
         {},
         "Too few distinct inputs selected (1); cannot satisfy output count constraint (>=10, "
         "<=1)"},
        {"too little value",
         [](auto& o) { o.min_players = 2; },
         {},
         "Selected inputs had too little value"},
    };
    std::vector<std::vector<int64_t>> values = {
        std::vector<int64_t>(17, 100000), {3000000}, {10000}};
    size_t i = 0;
    run_cases(cases, [&](FakeFusionServer& s, FusionOptions o) {
        auto f = player(s, std::move(o), values[i]);
        if (i == 1)
            f->max_outputs = 1;
        ++i;
        return f;
    });
}

TEST_F(FusionAttempts, ManyInputsOfFewKeysBoundTheOutputCounts) {
    FakeFusionServerOptions so = server_options(2);
    so.num_components = 40;
    so.tiers = {1500000, 2000000, 3000000, 5000000};
    FakeFusionServer server(so);
    // 30 coins on 10 addresses: at most 40 − 30 outputs, and 11 − 10 at least.
    auto wallet = make_wallet("many");
    std::vector<int64_t> values(10, 400000);
    for (int k = 0; k < 3; ++k)
        fund(*wallet, values);
    auto f = std::make_shared<Fusion>(host_, wallet, "127.0.0.1", server.port(), false,
                                      std::nullopt, std::nullopt, options());
    f->add_coins_from_wallet(wallet, std::nullopt, wallet->get_utxos());
    f->start();
    ASSERT_TRUE(eventually([&] { return f->status().first == "waiting"; }));
    f->stop("enough", true);
    finish(*f);
    EXPECT_EQ(f->status(), Fusion::Status("failed", "enough"));
    const auto& tiers = FusionTestAccess::tier_outputs(*f);
    ASSERT_FALSE(tiers.empty());
    for (const auto& [tier, outs] : tiers) {
        EXPECT_LE(outs.size(), 10u) << tier;
        EXPECT_GE(outs.size(), 1u) << tier;
    }
    expect_released(*wallet);
}

TEST_F(FusionAttempts, RoundFaultsEndTheAttemptWithTheirText) {
    auto fault = [](FusionFault f) { return [f](FakeFusionServerOptions& o) { o.fault = f; }; };
    std::vector<Expect> cases = {
        {"nonce points", fault(FusionFault::blind_nonce_miscount), {}, "blind nonce miscount"},
        {"own commitment",
         fault(FusionFault::drop_commitment),
         {},
         "One or more of my commitments missing."},
        {"duplicate commitment",
         fault(FusionFault::duplicate_commitment),
         {},
         "Commitments list includes duplicates."},
        {"session hash",
         fault(FusionFault::session_hash_mismatch),
         {},
         "Session hash mismatch (bug!)"},
        {"63 bytes", fault(FusionFault::short_signature), {}, "server relayed bad signature"},
        {"count",
         fault(FusionFault::wrong_signature_count),
         {},
         "Server gave wrong number of signatures."},
        {"late components",
         fault(FusionFault::late_shared_components),
         {},
         "Shared components message arrived too slowly."},
        {"my component bad",
         fault(FusionFault::report_bad_component),
         {},
         "server thinks one of my components is bad!"},
        // A longer wait for the round start (2 s at a tenth of the real timings), so that the
        // late start arrives inside it.
        {"warm-up", fault(FusionFault::warmup_lag),
         [](FusionOptions& o) { o.timings.standard_timeout = o.timings.warmup_slop * 20 / 3; },
         "Warmup period too different from expectation", true},
        {"clock", [](auto& o) { o.clock_skew = 30; }, {}, "Clock mismatch too large: +", true},
        {"only me",
         fault(FusionFault::fail_round),
         {},
         "Fusion failed with only me as player -- I can only blame myself."},
        {"private covert host", [](auto& o) { o.covert_host = "192.168.1.1"; },
         [](FusionOptions& o) { o.allow_local_hosts = false; },
         std::string(LOCAL_COVERT_HOST_TEXT)},
        // Each message a phase needs, too late: whether it comes after its deadline or not at
        // all by then, the phase's text says which.
        {"late blind signatures",
         fault(FusionFault::late_blind_signatures),
         {},
         "Arrived at covert-component phase too slowly."},
        {"late commitments",
         fault(FusionFault::late_commitments),
         {},
         "took too long to download commitments list"},
        {"late result",
         fault(FusionFault::late_result),
         {},
         "Fusion result message arrived too slowly."},
        {"own component",
         fault(FusionFault::drop_component),
         {},
         "One or more of my components missing."},
        {"duplicate component",
         fault(FusionFault::duplicate_component),
         {},
         "Server component list includes duplicates."},
    };
    run_cases(cases,
              [this](FakeFusionServer& s, FusionOptions o) { return player(s, std::move(o)); });
}

// A server may hand out the component list or the result while its answers to the last covert
// messages are still on their slow circuits. Each attempt waits for its answers up to the
// phase's deadline: answers held back for a moment let the round complete, against a server
// that moves on as soon as it holds everything as well as against one that keeps the phases;
// an answer still missing at the deadline fails the round.
TEST_F(FusionAttempts, CovertAnswersOnTheirWayAreAwaitedUntilThePhaseEnds) {
    // The round at twice the usual timings, so that a submission waits a whole second for its
    // answer and every row's answers fit inside it; the warm-up as usual.
    ProtocolTimings t = kTimings.scaled(2);
    for (auto field :
         {&ProtocolTimings::max_clock_discrepancy, &ProtocolTimings::warmup_time,
          &ProtocolTimings::warmup_slop, &ProtocolTimings::warmup_margin,
          &ProtocolTimings::covert_connect_window, &ProtocolTimings::covert_connect_timeout})
        t.*field = kTimings.*field;
    t.covert_submit_timeout = t.covert_submit_window;
    ASSERT_LE(t.t_start_comps + t.covert_submit_window + t.covert_submit_timeout,
              t.ts_expecting_covert_components);
    auto held = [t](double delay, bool prompt) {
        return [t, delay, prompt](FakeFusionServerOptions& o) {
            o.timings = t;
            o.covert_ack_delay = delay;
            if (prompt)
                o.fault = FusionFault::share_when_complete;
        };
    };
    auto client = [t](double submit_timeout) {
        return [t, submit_timeout](FusionOptions& o) {
            o.timings = t;
            o.timings.covert_submit_timeout = submit_timeout;
        };
    };
    std::vector<Expect> cases = {
        {"answered at once", held(0, true), client(t.covert_submit_timeout), "complete"},
        {"150 ms", held(0.15, true), client(t.covert_submit_timeout), "complete"},
        {"500 ms", held(0.5, true), client(t.covert_submit_timeout), "complete"},
        {"500 ms, the server keeps the phases", held(0.5, false), client(t.covert_submit_timeout),
         "complete"},
        // The attempt's own time-out for each answer reaches past the phase: the phase's end
        // decides.
        {"past the phase", held(t.t_start_sigs + t.standard_timeout, true), client(t.t_start_close),
         "Covert submissions were not all completed"},
    };
    std::vector<std::unique_ptr<FakeFusionServer>> servers;
    std::vector<std::shared_ptr<Fusion>> fusions;
    for (const Expect& c : cases) {
        FakeFusionServerOptions so = server_options(1);
        c.server(so);
        servers.push_back(std::make_unique<FakeFusionServer>(so));
        FusionOptions o = options();
        c.client(o);
        fusions.push_back(player(*servers.back(), o));
        fusions.back()->start();
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        finish(*fusions[i]);
        if (cases[i].status == "complete") {
            if (!servers[i]->final_tx()) {
                ADD_FAILURE() << "no fusion: " << fusions[i]->status().second;
                continue;
            }
            EXPECT_EQ(fusions[i]->status(),
                      Fusion::Status("complete",
                                     "txid: " + *Transaction(*servers[i]->final_tx()).txid()));
        } else {
            EXPECT_EQ(fusions[i]->status(), Fusion::Status("failed", cases[i].status));
            EXPECT_FALSE(servers[i]->final_tx());
        }
    }
}

// Failures before the server is reached name what failed, and leave the server marked bad.
TEST_F(FusionAttempts, ConnectionFailuresNameWhatFailed) {
    // Accepts connections and never says a word, like a port that is no Tor proxy.
    const test::LoopbackListener silent = test::listen_on_loopback("a silent Tor port");
    const test::TestCert cert = test::make_cert();
    std::vector<Expect> cases = {
        {"Tor port",
         {},
         {},
         fmt::format("Can't connect to Tor proxy at 127.0.0.1:{}", silent.port)},
        // Control TLS with a certificate no trusted authority signed.
        {"untrusted certificate",
         [&cert](FakeFusionServerOptions& o) {
             o.control_tls = true;
             o.cert_pem = cert.cert_pem;
             o.key_pem = cert.key_pem;
         },
         {},
         "Could not connect to SSL localhost:",
         true},
    };
    size_t i = 0;
    run_cases(cases, [&](FakeFusionServer& s, FusionOptions o) {
        auto wallet = make_wallet(fmt::format("connect{}", i));
        fund(*wallet, {1000000, 1000000, 1000000});
        std::shared_ptr<Fusion> f =
            i++ == 0 ? std::make_shared<Fusion>(host_, wallet, "127.0.0.1", s.port(), false,
                                                "127.0.0.1", silent.port, std::move(o))
                     : std::make_shared<Fusion>(host_, wallet, "localhost", s.port(), true,
                                                std::nullopt, std::nullopt, std::move(o));
        f->add_coins_from_wallet(wallet, std::nullopt, wallet->get_utxos());
        return f;
    });
    ::close(silent.fd);
    EXPECT_EQ(host_->bad_, 2);
    EXPECT_EQ(host_->good_, 0);
    for (const auto& w : wallets_)
        expect_released(*w);
}

TEST_F(FusionAttempts, FailedRoundsAreBlamedAndRestarted) {
    FakeFusionServerOptions so = server_options(2);
    so.fault = FusionFault::garble_proof;
    FakeFusionServer server(so);
    auto a = player(server, options());
    auto b = player(server, options());
    a->start();
    b->start();
    finish(*a);
    finish(*b);
    ASSERT_TRUE(server.final_tx());
    const std::string txid = *Transaction(*server.final_tx()).txid();
    EXPECT_EQ(a->status(), Fusion::Status("complete", "txid: " + txid));
    EXPECT_EQ(b->status(), Fusion::Status("complete", "txid: " + txid));
    EXPECT_EQ(server.rounds(), 2);
    // The garbled proof is blamed with the receiver's secret; the honest ones are not blamed.
    std::vector<test::FakeFusionBlame> blames = server.blames();
    ASSERT_EQ(blames.size(), 1u);
    EXPECT_EQ(blames[0].reason, "undecryptable");
    EXPECT_TRUE(blames[0].privkey);
}

TEST_F(FusionAttempts, CheatsAreBlamedByTheOthersAndTurnedAway) {
    // Two honest players and one cheat per case, the cases side by side. The cheat's fault
    // fails the first round or, where it alone would not, the server does; every blame the
    // honest players send must name a bad proof of the cheat with the reason of its fault.
    struct Case {
        const char* name;
        test::FusionCheat cheat;
        FusionFault fault;
        std::string reason;
        size_t blames; // the cheat's proofs that are bad
    };
    // Room for forty components, so that every honest player's allocation finds a tier.
    const uint32_t components = 40;
    const std::vector<Case> cases = {
        {"a component other than the one committed to", test::FusionCheat::other_component,
         FusionFault::none, "salted component hash mismatch", 1},
        {"a signature that does not verify", test::FusionCheat::bad_signature, FusionFault::none,
         "component was reported bad by the server", 1},
        {"proofs that contradict their commitments", test::FusionCheat::wrong_pedersen_nonce,
         FusionFault::fail_round, "amount commitment mismatch", components},
    };
    struct Run {
        std::unique_ptr<test::CheatingFusionPlayer> cheat; // joined after the server went
        std::unique_ptr<FakeFusionServer> server;
        std::vector<std::shared_ptr<Fusion>> honest;
        std::vector<test::CheaterCoin> coins;
    };
    std::vector<Run> runs;
    for (const Case& c : cases) {
        Run r;
        FakeFusionServerOptions so = server_options(3);
        so.fault = c.fault;
        so.num_components = components;
        r.server = std::make_unique<FakeFusionServer>(so);
        for (int i = 0; i < 2; ++i)
            r.honest.push_back(player(*r.server, options()));
        r.coins = loose_coins({1000000, 1000000, 1000000});
        for (auto& f : r.honest)
            f->start(60.0); // a fusion that never begins ends the test instead of hanging it
        r.cheat = std::make_unique<test::CheatingFusionPlayer>(
            r.server->port(), r.coins,
            std::vector<Address>{Address::from_pubkey(test::test_pubkey(60)),
                                 Address::from_pubkey(test::test_pubkey(61))},
            c.cheat);
        runs.push_back(std::move(r));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        Run& r = runs[i];
        for (auto& f : r.honest)
            finish(*f);
        r.cheat->join();
        EXPECT_EQ(r.cheat->outcome(), "turned away: expelled after a blame");
        EXPECT_EQ(r.server->expelled(), 1u);
        EXPECT_EQ(r.server->rounds(), 2);
        std::vector<test::FakeFusionBlame> blames = r.server->blames();
        EXPECT_EQ(blames.size(), cases[i].blames);
        for (const test::FakeFusionBlame& b : blames) {
            EXPECT_EQ(b.reason, cases[i].reason);
            EXPECT_TRUE(b.confirmed) << "an honest proof was blamed";
            EXPECT_FALSE(b.privkey);
            EXPECT_FALSE(b.need_lookup_blockchain);
        }
        // The second round fuses the honest players alone.
        ASSERT_TRUE(r.server->final_tx());
        Transaction tx(*r.server->final_tx());
        for (auto& f : r.honest)
            EXPECT_EQ(f->status(), Fusion::Status("complete", "txid: " + *tx.txid()));
        EXPECT_EQ(tx.inputs().size(), 6u);
        for (const TxInput& in : tx.inputs())
            EXPECT_NE(in.prevout_hash, r.coins.front().txid);
    }
}

TEST_F(FusionAttempts, BroadcastOutcomes) {
    struct Case {
        StubNetwork::Broadcast mode;
        std::string status;
    };
    std::vector<Case> cases = {
        {StubNetwork::Broadcast::already_known, "complete"},
        {StubNetwork::Broadcast::rejected,
         "could not broadcast the transaction: The transaction was rejected by network rules."},
        {StubNetwork::Broadcast::timeout, "could not broadcast the transaction due to timeout"},
    };
    std::vector<std::unique_ptr<FakeFusionServer>> servers;
    std::vector<std::shared_ptr<StubNetwork>> networks;
    std::vector<std::shared_ptr<Fusion>> fusions;
    for (const Case& c : cases) {
        servers.push_back(std::make_unique<FakeFusionServer>(server_options(1)));
        networks.push_back(std::make_shared<StubNetwork>());
        networks.back()->set_mode(c.mode);
        FusionOptions o = options();
        o.network = networks.back();
        fusions.push_back(player(*servers.back(), o));
        fusions.back()->start();
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        finish(*fusions[i]);
        auto status = fusions[i]->status();
        if (cases[i].status == "complete") {
            ASSERT_TRUE(servers[i]->final_tx());
            EXPECT_EQ(status,
                      Fusion::Status("complete",
                                     "txid: " + *Transaction(*servers[i]->final_tx()).txid()));
        } else {
            EXPECT_EQ(status, Fusion::Status("failed", cases[i].status));
        }
        EXPECT_EQ(networks[i]->broadcasts(), 1);
    }
    for (size_t i = 0; i < wallets_.size(); ++i) {
        EXPECT_TRUE(wallets_[i]->get_frozen_coins_tmp().empty());
        // The addresses of a broadcast transaction stay reserved.
        EXPECT_EQ(wallets_[i]->get_change_reserved_tmp().empty(), i != 0);
    }
}

TEST_F(FusionAttempts, CoinsAreWatchedWhileWaiting) {
    // Each player waits alone for a second one that never comes.
    FakeFusionServer server(server_options(2));
    // The other's one key asks for ten outputs at least; room for forty keeps its smallest
    // tier from drawing too many, so that some tier always fits.
    FakeFusionServerOptions other_options = server_options(2);
    other_options.num_components = 40;
    FakeFusionServer other_server(other_options);
    auto spent_player = player(server, options(), {1000000, 1000000, 1000000});
    auto spent_wallet = wallets_.back();
    // The other fuses from a wallet of imported keys, where an address and its history can go.
    auto keys =
        ImportedPrivkeyWallet::from_text(test::fixture_storage(),
                                         serialize_privkey(bytes(32, 0x41), true, "p2pkh") + " " +
                                             serialize_privkey(bytes(32, 0x42), true, "p2pkh"),
                                         std::nullopt);
    std::shared_ptr<Abstract_Wallet> vanished_wallet = keys;
    auto funded = keys->get_receiving_addresses();
    fund(*vanished_wallet, {3000000}, 0);
    auto vanished_player =
        std::make_shared<Fusion>(host_, make_wallet("target"), "127.0.0.1", other_server.port(),
                                 false, std::nullopt, std::nullopt, options());
    std::vector<Coin> on_first;
    for (const Coin& c : vanished_wallet->get_utxos())
        if (c.address == funded[0])
            on_first.push_back(c);
    vanished_player->add_coins_from_wallet(vanished_wallet, std::nullopt, on_first);
    spent_player->start();
    vanished_player->start();
    ASSERT_TRUE(eventually([&] { return spent_player->status().first == "waiting"; }));
    ASSERT_TRUE(eventually([&] { return vanished_player->status().first == "waiting"; }));

    // Another transaction spends one of the coins.
    Coin coin = spent_wallet->get_utxos().front();
    test::TxBuilder spend;
    spend.add_p2pkh_input(coin.prevout_hash, coin.prevout_n,
                          bfh(spent_wallet->get_public_keys(coin.address).front()));
    spend.add_output(Address::from_pubkey(test::test_pubkey(50)), 990000);
    auto hist = spent_wallet->get_address_history(coin.address);
    hist.emplace_back(spend.txid(), 0);
    spent_wallet->receive_history_callback(coin.address, hist, {});
    spent_wallet->receive_tx_callback(spend.txid(), spend.build(), 0);
    // The other's funding transaction goes away with the address it paid.
    std::string funding = on_first.front().prevout_hash;
    keys->delete_address(funded[0]);

    finish(*spent_player);
    finish(*vanished_player);
    EXPECT_EQ(spent_player->status(), Fusion::Status("failed", "input spent: " + coin.name() +
                                                                   " spent in " + spend.txid()));
    EXPECT_EQ(vanished_player->status(), Fusion::Status("failed", "input missing: " + funding));
    expect_released(*spent_wallet);
    expect_released(*vanished_wallet);
}

TEST_F(FusionAttempts, StopsSoftAndHard) {
    // A soft stop once the fusion began changes nothing; a hard one ends the round.
    FakeFusionServer soft_server(server_options(1));
    FakeFusionServer hard_server(server_options(1));
    auto soft = player(soft_server, options());
    auto hard = player(hard_server, options());
    soft->start();
    hard->start();
    ASSERT_TRUE(eventually([&] { return soft->status().first == "running"; }));
    soft->stop("too late", true);
    ASSERT_TRUE(eventually([&] { return hard->status().second == "Starting round 1"; }));
    hard->stop("halt");
    finish(*soft);
    finish(*hard);
    EXPECT_EQ(soft->status().first, "complete");
    EXPECT_EQ(hard->status(), Fusion::Status("failed", "halt"));
    expect_released(*wallets_[1]);
}

TEST_F(FusionAttempts, SourceWalletsAndStartConditions) {
    FakeFusionServer server(server_options(1));
    auto target = make_wallet("target");
    auto fusion = std::make_shared<Fusion>(host_, target, "127.0.0.1", server.port(), false,
                                           std::nullopt, std::nullopt, options());
    std::vector<std::shared_ptr<Abstract_Wallet>> sources;
    for (int i = 0; i < 6; ++i) {
        sources.push_back(make_wallet(fmt::format("s{}", i)));
        fund(*sources.back(), {200000});
    }
    for (int i = 0; i < 5; ++i)
        fusion->add_coins_from_wallet(sources[i], std::nullopt, sources[i]->get_utxos());
    try {
        fusion->add_coins_from_wallet(sources[5], std::nullopt, sources[5]->get_utxos());
        ADD_FAILURE() << "a sixth wallet was accepted";
    } catch (const FusionError& e) {
        EXPECT_STREQ(e.what(), "too many source wallets");
    }
    // More coins of a wallet already in are fine; a coin twice is not.
    fund(*sources[0], {300000}, 5);
    std::vector<Coin> more;
    for (const Coin& c : sources[0]->get_utxos())
        if (c.value == 300000)
            more.push_back(c);
    EXPECT_NO_THROW(fusion->add_coins_from_wallet(sources[0], std::nullopt, more));
    EXPECT_THROW(fusion->add_coins_from_wallet(sources[0], std::nullopt, more), ValueError);
    EXPECT_EQ(sources[0]->get_frozen_coins_tmp().size(), 2u);

    // Without Tor an attempt does not start unless the host allowed it.
    FusionOptions no_tor = options();
    no_tor.allow_without_tor = false;
    auto refused = std::make_shared<Fusion>(host_, target, "127.0.0.1", server.port(), false,
                                            std::nullopt, std::nullopt, no_tor);
    refused->add_coins_from_wallet(sources[5], std::nullopt, sources[5]->get_utxos());
    try {
        refused->start();
        ADD_FAILURE() << "started without Tor";
    } catch (const FusionError& e) {
        EXPECT_STREQ(e.what(), "Coin fusion needs a Tor proxy: without one every submission "
                               "would come from this computer's own address.");
    }
    auto empty = std::make_shared<Fusion>(host_, target, "127.0.0.1", server.port(), false,
                                          std::nullopt, std::nullopt, options());
    EXPECT_THROW(empty->start(), FusionError);
}

TEST_F(FusionAttempts, FundsRecheckStopsACorruptedAttempt) {
    FakeFusionServer server(server_options(1));
    FusionOptions o = options();
    Fusion* raw = nullptr;
    o.after_allocation = [&raw] { FusionTestAccess::safety_sum_in(*raw) += 1; };
    auto f = player(server, o);
    raw = f.get();
    f->start();
    finish(*f);
    EXPECT_EQ(f->status().first, "failed");
    EXPECT_EQ(f->status().second,
              "Exception runtime_error: (BUG!) Funds re-check failed -- aborting for safety. "
              "(false, true, true, true)");
    expect_released(*wallets_.back());
}

TEST_F(FusionAttempts, ThroughTorEveryConnectionIsIsolatedAndNamed) {
    test::FakeProxyOptions po;
    po.kind = test::ProxyKind::socks5;
    po.any_credentials = true;
    po.routes = {{"fusion.fixture.invalid", "127.0.0.1"}, {"covert.fixture.invalid", "127.0.0.1"}};
    test::FakeProxy proxy(po);
    FakeFusionServerOptions so = server_options(1);
    so.covert_host = "covert.fixture.invalid";
    FakeFusionServer server(so);
    FusionOptions o = options();
    o.allow_local_hosts = false;
    o.allow_without_tor = false;
    auto wallet = make_wallet("tor");
    fund(*wallet, {1000000, 1000000, 1000000});
    auto f = std::make_shared<Fusion>(host_, wallet, "fusion.fixture.invalid", server.port(), false,
                                      "127.0.0.1", proxy.port(), o);
    f->add_coins_from_wallet(wallet, std::nullopt, wallet->get_utxos());
    f->start();
    finish(*f);
    EXPECT_EQ(f->status().first, "complete") << f->status().second;

    std::set<std::string> users;
    size_t tunnels = 0;
    for (const test::ProxyRecord& r : proxy.records()) {
        if (r.target_host.empty())
            continue; // the Tor probe
        ++tunnels;
        EXPECT_EQ(r.address_type, 3) << r.target_host;
        EXPECT_TRUE(r.target_host == "fusion.fixture.invalid" ||
                    r.target_host == "covert.fixture.invalid")
            << r.target_host;
        EXPECT_EQ(r.user.size(), 32u);
        EXPECT_EQ(r.password.size(), 32u);
        users.insert(r.user);
    }
    // The server connection, one per component and the spares, each on its own circuit.
    EXPECT_EQ(tunnels, 1 + so.num_components + static_cast<size_t>(kTimings.covert_connect_spares));
    EXPECT_EQ(users.size(), tunnels);
}

TEST_F(FusionAttempts, CovertTlsIsVerifiedAndOffersNoTicket) {
    test::TempDir certs;
    test::TestCert cert = test::make_cert();
    std::string ca = (certs / "ca.pem").string();
    {
        std::ofstream out(ca);
        out << cert.cert_pem;
    }
    set_ca_bundle_path(std::filesystem::path(ca));
    FakeFusionServerOptions so = server_options(1);
    so.covert_host = "localhost";
    so.covert_tls = so.control_tls = true;
    so.cert_pem = cert.cert_pem;
    so.key_pem = cert.key_pem;
    FakeFusionServer server(so);
    auto wallet = make_wallet("tls");
    fund(*wallet, {1000000, 1000000, 1000000});
    auto f = std::make_shared<Fusion>(host_, wallet, "localhost", server.port(), true, std::nullopt,
                                      std::nullopt, options());
    f->add_coins_from_wallet(wallet, std::nullopt, wallet->get_utxos());
    f->start();
    finish(*f);
    set_ca_bundle_path(std::nullopt);
    EXPECT_EQ(f->status().first, "complete") << f->status().second;
    EXPECT_GT(server.covert_connections(), 0u);
    EXPECT_EQ(server.tickets_offered(), 0u);
}

} // namespace
