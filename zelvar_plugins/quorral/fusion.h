#pragma once
// One coin-fusion attempt: coins from up to five of the user's wallets are merged with other
// players' coins into one transaction, coordinated by a fusion server, with every input and
// output submitted over its own Tor connection so that nobody can link them. This module holds
// the attempt (`Fusion`, one thread each), the choice of outputs per tier and the committed
// components; fusion_round.cpp holds the rounds. The protocol is doc/fusion-protocol.md.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/util.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/wallet/keystore.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar_plugins/quorral/host.h"
#include "zelvar_plugins/quorral/protocol.h"
#include "zelvar_plugins/quorral/validation.h"

namespace zelvar::plugins::quorral {

class CovertSubmitter;
class Connection;

inline constexpr int64_t MAX_COMPONENT_FEERATE = 5000; // satoshis per 1000 bytes
inline constexpr int64_t MAX_EXCESS_FEE = 10000;
inline constexpr int MAX_COMPONENTS = 40;
inline constexpr int64_t MAX_FEE = MAX_COMPONENT_FEERATE * 7 + MAX_EXCESS_FEE;
inline constexpr int MIN_TX_COMPONENTS = 11;
inline constexpr size_t MAX_SOURCE_WALLETS = 5;

// Not watching-only, not a hardware wallet, not multisig.
bool can_fuse_from(const Abstract_Wallet& wallet);
// A standard wallet.
bool can_fuse_to(const Abstract_Wallet& wallet);

// The wallet's pool tag for this process run: the first 20 bytes of SHA-256 of a per-process
// random seed and the wallet's name, so that a server cannot follow a wallet across runs.
std::array<uint8_t, 20> quorral_tag(const Abstract_Wallet& wallet);

// Rounded half to even, whatever rounding mode the caller left behind.
long double round_half_even(long double value);

// Output values summing exactly to `amount`, each at least `offset`, at most `max_count` of
// them (one more only with `allow_extra_change`); absent when none can be made.
std::optional<std::vector<int64_t>> random_outputs_for_tier(std::mt19937_64& rng, int64_t amount,
                                                            int64_t scale, int64_t offset,
                                                            int max_count,
                                                            bool allow_extra_change = false);

// An input of the attempt: outpoint (display-order txid, index) and (public key, value).
struct FusionInput {
    std::string prevout_hash;
    uint32_t prevout_n = 0;
    bytes pubkey;
    int64_t value = 0;
};

struct GeneratedComponents {
    // Sorted together by the serialised commitment.
    std::vector<bytes> commitments;
    std::vector<size_t> positions; // creation position: inputs, then outputs, then blanks
    std::vector<bytes> components;
    std::vector<pb::Proof> proofs;
    std::vector<Scalar32> communication_secrets;
    int64_t excess_fee = 0; // the sum of committed amounts
    Scalar32 total_nonce{};
    ~GeneratedComponents();
};

GeneratedComponents gen_components(int num_blanks, const std::vector<FusionInput>& inputs,
                                   const std::vector<std::pair<int64_t, Address>>& outputs,
                                   int64_t feerate);

// The proofs a player reveals after a failed round: the i-th (in sorted order) names the
// position of the i-th own component in the full list and is encrypted, padded to 80 bytes, to
// the other player's commitment that rand_position(random number, N, i) draws among the N
// others; an empty entry where that key takes no encryption. FusionError when no other player
// is left to receive them or a drawn commitment does not parse.
pb::MyProofsList encrypt_proofs(const GeneratedComponents& gen,
                                const std::vector<bytes>& all_commitments,
                                const std::vector<size_t>& my_commitment_idxes,
                                const std::vector<size_t>& my_component_idxes,
                                byte_span random_number);

// The waiting-queue status of a tier status update: (state text, tier texts) as shown while
// waiting. `registered` are the tiers in ascending order; `inactivity_passed` tells whether
// the attempt's inactivity deadline has passed (FusionError "stopping due to inactivity" when
// no tier reports a start time then).
std::string queue_status_text(const std::vector<int64_t>& registered,
                              const pb::TierStatusUpdate& update, bool inactivity_passed);

// "Exception " and this kind head the status of an error that is no FusionError.
std::string error_kind(const std::exception& e);

// Escaped and cut to 200 characters: a server's text made safe for the log.
std::string sanitize_server_text(const std::string& text);

// The wallet's own network: a `Network` for broadcasts, any WalletNetwork for look-ups.
std::shared_ptr<FusionNetwork> wallet_fusion_network(std::shared_ptr<WalletNetwork> network);

struct FusionOptions {
    ProtocolTimings timings;
    // Lets a server name a loopback or private covert host. Tests only.
    bool allow_local_hosts = false;
    // Runs without a Tor proxy: every covert submission then leaves from this computer's own
    // address. Only for tests and a host that asked the user.
    bool allow_without_tor = false;
    // Replaces the target wallet's network (tests).
    std::shared_ptr<FusionNetwork> network;
    // Seconds to wait for the final transaction to reach every wallet.
    int time_wait_seconds = 60;
    // Called on the attempt's thread once the outputs are allocated (tests).
    std::function<void()> after_allocation;
};

// The fixed refusal of a covert host the server named on a local or private address.
inline constexpr std::string_view LOCAL_COVERT_HOST_TEXT =
    "The fusion server named a local or private covert host; refusing to connect.";
// Whether a covert host the server named may be connected to: ASCII, a host name or an IP
// literal outside loopback, private, link-local, unique-local, multicast and unspecified ranges,
// and not "localhost" nor a name under ".localhost".
bool is_public_covert_host(const std::string& host);

class Fusion : public PrintError, public std::enable_shared_from_this<Fusion> {
  public:
    using Status = std::pair<std::string, std::string>;

    // Error when the target cannot receive a fusion or has no network.
    Fusion(std::weak_ptr<FusionHost> host, std::shared_ptr<Abstract_Wallet> target_wallet,
           std::string server_host, int server_port, bool server_ssl,
           std::optional<std::string> tor_host = std::nullopt,
           std::optional<int> tor_port = std::nullopt, FusionOptions options = {});
    ~Fusion() override;
    Fusion(const Fusion&) = delete;
    Fusion& operator=(const Fusion&) = delete;

    std::string diagnostic_name() const override { return "Fusion"; }

    // Optional cap on the number of outputs (at least 1), set before start.
    std::optional<int> max_outputs;

    Status status() const EXCLUDES(status_mutex_);
    std::optional<std::string> txid() const EXCLUDES(status_mutex_);

    // Coins and their keys (public key hex → key pair); only in state "setup". Caller
    // contract: realized public keys, no coin twice, every key present.
    void
    add_coins(const std::map<std::pair<std::string, uint32_t>, std::pair<bytes, int64_t>>& coins,
              const KeyPairMap& keypairs);
    // The coins of a source wallet, with their secrets taken with the password; the coins are
    // frozen temporarily. Errors of the wallet and the key store reach the caller.
    void add_coins_from_wallet(const std::shared_ptr<Abstract_Wallet>& wallet,
                               const Password& password, const std::vector<Coin>& coins);
    // FusionError when a coin was spent or its transaction vanished.
    void check_coins();
    // Unfreezes every added coin and forgets the coins and wipes their keys.
    void clear_coins();

    // Starts the thread. FusionError without coins or, unless allowed, without Tor.
    void start(std::optional<double> inactive_timeout = std::nullopt);
    void stop(const std::string& reason = "stopped", bool not_if_running = false);
    // Waits for the thread (tests and shutdown).
    void join();

    // Raises the stop reason as the attempt's failure when a stop applies.
    void check_stop(bool running = true) const;

    const std::vector<FusionInput>& inputs_for_tests() const { return inputs_; }

  private:
    friend class FusionTestAccess;
    using Clock = std::chrono::steady_clock;

    void set_status(std::string state, std::string text) EXCLUDES(status_mutex_);
    void run();
    void run_inside(MessageStream& connection);
    void notify_server_status(bool good, std::optional<Status> status = std::nullopt);
    void notify_coins_ui(Abstract_Wallet& wallet);

    void send(const pb::ClientMessage& message, std::optional<double> timeout = std::nullopt);
    std::pair<pb::ServerMessage, std::string>
    recv(std::initializer_list<pb::ServerMessage::MsgCase> expected,
         std::optional<double> timeout = std::nullopt);
    // A round's message, due by `deadline`: a wait that runs out there fails with `late_text`,
    // the text of the message arriving too late.
    std::pair<pb::ServerMessage, std::string>
    recv_before(std::initializer_list<pb::ServerMessage::MsgCase> expected,
                Clock::time_point deadline, const char* late_text);

    void greet();
    void allocate_outputs();
    void register_and_wait();
    std::unique_ptr<CovertSubmitter> start_covert();
    bool run_round(CovertSubmitter& covert);
    void check_clock(uint64_t server_time) const;
    void label_and_broadcast(Transaction& tx, int64_t total_fee);
    void wait_for_wallets();

    double seconds_since(Clock::time_point t) const;

    std::weak_ptr<FusionHost> host_;
    std::shared_ptr<Abstract_Wallet> target_wallet_;
    std::shared_ptr<FusionNetwork> network_;
    std::string server_host_;
    int server_port_;
    bool server_ssl_;
    std::optional<std::string> tor_host_;
    std::optional<int> tor_port_;
    FusionOptions options_;
    const ProtocolTimings& t_ = options_.timings;

    mutable Mutex status_mutex_;
    Status status_ GUARDED_BY(status_mutex_){"setup", ""};
    std::optional<std::string> txid_ GUARDED_BY(status_mutex_);

    // Stop requests: written by any thread, read at the attempt's checkpoints. The reason is
    // written before the flag that announces it.
    std::atomic<bool> stopping_{false};
    std::atomic<bool> stopping_if_not_running_{false};
    mutable Mutex stop_mutex_;
    std::string stop_reason_ GUARDED_BY(stop_mutex_);

    // Coins and keys, written only before start and by clear_coins on the attempt's thread.
    std::vector<FusionInput> coins_;
    std::map<std::pair<std::string, uint32_t>, size_t> coin_index_;
    KeyPairMap keypairs_;
    struct SourceWallet {
        std::shared_ptr<Abstract_Wallet> wallet;
        std::set<std::string> coin_names; // "txid:n"
        std::set<std::string> txids;
    };
    std::vector<SourceWallet> source_wallets_;

    std::thread thread_;
    bool started_ = false;
    std::optional<Clock::time_point> inactive_deadline_;

    // After the greeting.
    bool server_greeted_ = false;
    uint32_t num_components_ = 0;
    int64_t component_feerate_ = 0;
    int64_t min_excess_fee_ = 0;
    int64_t max_excess_fee_ = 0;
    std::vector<int64_t> available_tiers_;
    // After allocation.
    std::vector<FusionInput> inputs_;
    std::map<int64_t, std::vector<int64_t>> tier_outputs_;
    std::map<int64_t, int64_t> excess_fees_;
    int64_t safety_sum_in_ = 0;
    // After the fusion start.
    int64_t tier_ = 0;
    std::string covert_domain_;
    uint32_t covert_port_ = 0;
    bool covert_ssl_ = false;
    uint64_t begin_time_ = 0;
    Clock::time_point t_fusionbegin_{};
    bytes last_hash_;
    std::vector<Address> reserved_addresses_;
    std::vector<std::pair<int64_t, Address>> outputs_;
    int64_t safety_excess_fee_ = 0;
    int roundcount_ = 0;

    MessageStream* connection_ = nullptr; // during run_inside
};

} // namespace zelvar::plugins::quorral
