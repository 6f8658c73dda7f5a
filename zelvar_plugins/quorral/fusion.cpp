/*
 * Carries out one coin fusion attempt on a worker thread. Coins are added and frozen in their
 * wallets first; start then launches run, which connects, greets the server, splits the input
 * value into random outputs per tier, waits in the queue and repeats rounds until one succeeds. An
 * attempt can be started once, and coins are refused after that. Status and txid are shared with
 * callers under a mutex, while stop requests are flags that the worker checks between steps. Free
 * functions beside the class draw the output amounts, build the committed components, word the
 * queue status and screen server texts and host names.
 */
#include "zelvar_plugins/quorral/fusion.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <iostream>
#include <numeric>

#include <arpa/inet.h>
#include <fmt/format.h>

#include "zelvar/base/i18n.h"
#include "zelvar/crypto/hash.h"
#include "zelvar/crypto/random.h"
#include "zelvar/crypto/wipe.h"
#include "zelvar/network/network.h"
#include "zelvar/wallet/keystore.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_plugins/quorral/connection.h"
#include "zelvar_plugins/quorral/covert.h"
#include "zelvar_plugins/quorral/pedersen.h"

namespace zelvar::plugins::quorral {

// ---- Wallet roles and tags ------------------------------------------------------------------

bool can_fuse_from(const Abstract_Wallet& wallet) {
    // Inputs are signed by this process alone, which needs a private key in software and a single
    // signer.
    return !wallet.is_watching_only() && !wallet.is_hardware() && !wallet.is_multisig();
}

bool can_fuse_to(const Abstract_Wallet& wallet) {
    // Accepts Standard_Wallet and whatever derives from it. Unlike the source check this asks for
    // no signing ability, because the target is used here for its change addresses, network and
    // transaction list.
    return dynamic_cast<const Standard_Wallet*>(&wallet) != nullptr;
}

namespace {

// The seed is written once, in the constructor, so it needs no guard; the map changes later and
// must be touched under the mutex. The key is the wallet's address as an identity and holds no
// ownership.
struct TagTable {
    Mutex mutex;
    std::map<const Abstract_Wallet*, std::array<uint8_t, 20>> tags GUARDED_BY(mutex);
    std::array<uint8_t, 16> seed{};
    TagTable() { system_random().fill(seed); }
};

// A function-local static is built on first use, and the language guarantees that concurrent first
// calls build it once.
TagTable& tag_table() {
    static TagTable table;
    return table;
}

} // namespace

// The tag is the first 20 bytes of SHA-256 over the random seed followed by the wallet name. The
// seed keeps the receiver of a tag from finding the name by hashing guesses, and gives the same
// wallet a different tag in the next process. Because the result is cached, a later change of name
// leaves the tag as it was.
std::array<uint8_t, 20> quorral_tag(const Abstract_Wallet& wallet) {
    TagTable& table = tag_table();
    MutexLock lock(table.mutex);
    auto it = table.tags.find(&wallet);
    if (it != table.tags.end())
        return it->second;
    bytes in(table.seed.begin(), table.seed.end());
    std::string name = wallet.diagnostic_name();
    in.insert(in.end(), name.begin(), name.end());
    bytes h = sha256(in);
    std::array<uint8_t, 20> tag{};
    std::copy_n(h.begin(), 20, tag.begin());
    table.tags.emplace(&wallet, tag);
    return tag;
}

// ---- Outputs per tier -----------------------------------------------------------------------

long double round_half_even(long double value) {
    // nearbyint follows the thread's current rounding mode, so the mode is set for this one call
    // and put back afterwards. Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
    int saved = std::fegetround();
    std::fesetround(FE_TONEAREST);
    long double r = std::nearbyint(value);
    std::fesetround(saved);
    return r;
}

// Splits amount into random outputs that add up to it exactly, each at least offset. Values are
// drawn until one no longer fits, and the kept ones are then stretched over what is left. Returns
// nullopt for unusable arguments, when not even the first draw fits, or when max_count outputs
// leave too much over and extra change is not allowed.
std::optional<std::vector<int64_t>> random_outputs_for_tier(std::mt19937_64& rng, int64_t amount,
                                                            int64_t scale, int64_t offset,
                                                            int max_count,
                                                            bool allow_extra_change) {
    if (amount < offset || scale <= 0 || max_count < 1)
        return std::nullopt;
    // The rate is the inverse of the mean, so draws average scale.
    std::exponential_distribution<double> dist(1.0 / static_cast<double>(scale));
    int64_t remainder = amount;
    std::vector<double> values;
    bool all_kept = true;
    // One draw more than max_count is tried: if that one fits too, max_count outputs of this tier
    // are too few to use up the amount.
    for (int i = 0; i < max_count + 1; ++i) {
        double val = dist(rng);
        // Compared as floating point first: a far draw does not fit an integer.
        long double cost = std::ceil(static_cast<long double>(val)) + offset;
        if (cost > static_cast<long double>(remainder)) {
            all_kept = false;
            break;
        }
        // The cast cannot overflow, since cost was just found to be no larger than remainder.
        remainder -= static_cast<int64_t>(cost);
        values.push_back(val);
    }
    if (all_kept) {
        if (!allow_extra_change)
            return std::nullopt;
        std::vector<int64_t> out;
        int64_t sum = 0;
        for (int i = 0; i < max_count; ++i) {
            // Rounding to nearest gives at most the ceiling that was charged in the loop above.
            // The change appended below is therefore at least the cost of the extra draw, and so
            // at least offset. The result has max_count + 1 entries.
            int64_t v = static_cast<int64_t>(round_half_even(values[i])) + offset;
            out.push_back(v);
            sum += v;
        }
        out.push_back(amount - sum);
        return out;
    }
    if (values.empty())
        return std::nullopt;

    // Example with amount 1000 and offset 100: draws 200 and 300 cost 300 and 400, and a third
    // draw of 500 costs 600 but finds 300 left. The target is 1000 - 200 = 800, the running sums
    // are 200 and 500, and scaling gives 320 and 800. The outputs are 420 and 580, together 1000.
    const int64_t target = amount - static_cast<int64_t>(values.size()) * offset;
    std::vector<long double> sums;
    long double running = 0;
    for (double v : values)
        sums.push_back(running += v);
    std::vector<int64_t> out;
    int64_t previous = 0;
    for (size_t k = 0; k < sums.size(); ++k) {
        // Rounding is done on the running totals, not on the single values, so errors do not pile
        // up. The last total is set to target itself, which makes the sum exact whatever the
        // floating point result was.
        int64_t rounded = k + 1 == sums.size()
                              ? target
                              : static_cast<int64_t>(round_half_even(
                                    sums[k] * static_cast<long double>(target) / sums.back()));
        out.push_back(offset + rounded - previous);
        previous = rounded;
    }
    return out;
}

// ---- Components -----------------------------------------------------------------------------

GeneratedComponents::~GeneratedComponents() {
    // Clears the communication secrets before their memory goes back to the allocator.
    for (Scalar32& s : communication_secrets)
        secure_wipe(s);
}

// Turns inputs, outputs and blanks into serialized components with a commitment and a proof for
// each. The returned vectors run in parallel: index i means the same component in all of them, and
// positions[i] is its place in the order inputs, outputs, blanks.
GeneratedComponents gen_components(int num_blanks, const std::vector<FusionInput>& inputs,
                                   const std::vector<std::pair<int64_t, Address>>& outputs,
                                   int64_t feerate) {
    if (num_blanks < 0)
        throw ValueError("negative number of blanks");
    std::vector<std::pair<pb::Component, int64_t>> comps;
    for (const FusionInput& in : inputs) {
        pb::Component c;
        bytes txid = bfh(in.prevout_hash);
        // The hex form of a transaction id shows the hash back to front, so the bytes are turned
        // round for the message.
        std::reverse(txid.begin(), txid.end());
        auto* m = c.mutable_input();
        m->set_prev_txid(pb_bytes(txid));
        m->set_prev_index(in.prevout_n);
        m->set_pubkey(pb_bytes(in.pubkey));
        m->set_amount(static_cast<uint64_t>(in.value));
        // What an input contributes is its value less the fee for its own size; outputs below
        // count negative and pay their fee on top.
        comps.emplace_back(std::move(c),
                           in.value - component_fee(size_of_input(in.pubkey), feerate));
    }
    for (const auto& [value, address] : outputs) {
        pb::Component c;
        bytes script = to_script(Destination(address));
        auto* m = c.mutable_output();
        m->set_scriptpubkey(pb_bytes(script));
        m->set_amount(static_cast<uint64_t>(value));
        comps.emplace_back(std::move(c), -value - component_fee(size_of_output(script), feerate));
    }
    for (int i = 0; i < num_blanks; ++i) {
        pb::Component c;
        // Asking for the mutable field marks it as present, though it has no content to fill in. A
        // blank contributes amount 0 but gets a commitment like the others.
        c.mutable_blank();
        comps.emplace_back(std::move(c), 0);
    }

    // Holds together what belongs to one component, so that sorting by commitment cannot separate
    // a proof or secret from its component.
    struct Entry {
        bytes commitment;
        size_t position;
        bytes component;
        pb::Proof proof;
        Scalar32 secret;
    };
    std::vector<Entry> entries;
    int64_t total = 0;
    Scalar32 total_nonce{};
    for (size_t pos = 0; pos < comps.size(); ++pos) {
        auto& [c, amount] = comps[pos];
        bytes salt(32);
        system_random().fill(salt);
        // The salt commitment has to be in place before the component is serialized, because the
        // salted hash further down covers those serialized bytes.
        c.set_salt_commitment(pb_bytes(sha256(salt)));
        bytes component = serialize_pb(c);
        PedersenCommitment pc = PEDERSEN().commit(amount);
        total += amount;
        // Pedersen commitments add up: the sum of the commitments opens with the sum of the
        // amounts and the sum of the nonces. Totals of both are kept so that the excess fee can be
        // shown without opening single amounts.
        total_nonce = add_scalars(total_nonce, pc.nonce);
        CommKeyPair kp = gen_keypair();
        bytes salted = salt;
        salted.insert(salted.end(), component.begin(), component.end());
        pb::InitialCommitment ic;
        ic.set_salted_component_hash(pb_bytes(sha256(salted)));
        ic.set_amount_commitment(pb_bytes(pc.P_uncompressed));
        ic.set_communication_key(pb_bytes(kp.pubkey_compressed));
        pb::Proof proof;
        proof.set_salt(pb_bytes(salt));
        proof.set_pedersen_nonce(pb_bytes(pc.nonce));
        entries.push_back(
            {serialize_pb(ic), pos, std::move(component), std::move(proof), kp.secret});
    }
    // Ordering by the commitment bytes removes the sequence of inputs, outputs and blanks, which
    // would otherwise show in the list which entry is which.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.commitment < b.commitment; });
    GeneratedComponents out;
    for (Entry& e : entries) {
        out.commitments.push_back(std::move(e.commitment));
        out.positions.push_back(e.position);
        out.components.push_back(std::move(e.component));
        out.proofs.push_back(std::move(e.proof));
        out.communication_secrets.push_back(e.secret);
        // The vector now has its own copy, so the one in the entry is cleared at once.
        secure_wipe(e.secret);
    }
    // For example, an input of 10000 with fee 150 and an output of 9700 with fee 40 give 9850 -
    // 9740 = 110, the amount left over beyond the component fees.
    out.excess_fee = total;
    out.total_nonce = total_nonce;
    return out;
}

// ---- Queue texts ----------------------------------------------------------------------------

namespace {

// A tier in coins with 8 decimals and the trailing zeros removed: 1 coin is "1.".
std::string tier_text(int64_t sats) {
    // The fraction is padded to eight digits before zeros are cut from its end, so leading zeros
    // survive: 10000 gives 00010000, then 0001, and the text 0.0001.
    std::string frac = fmt::format("{:08d}", sats % 100000000);
    while (!frac.empty() && frac.back() == '0')
        frac.pop_back();
    return fmt::format("{}.{}", sats / 100000000, frac);
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i)
        out += (i ? sep : "") + parts[i];
    return out;
}

} // namespace

// Words the queue state for the user and also ends the wait: with inactivity_passed set and no
// countdown running it throws FusionError instead of returning. The list shows tiers the server
// reported first, with the one about to start in bold and the fullest in brackets, then registered
// tiers the server did not mention as queued.
std::string queue_status_text(const std::vector<int64_t>& registered,
                              const pb::TierStatusUpdate& update, bool inactivity_passed) {
    // Tiers in ascending order, so that "the first seen" is the same on every run.
    std::map<uint64_t, const pb::TierStatusUpdate::TierStatus*> statuses;
    for (const auto& [tier, status] : update.statuses())
        statuses.emplace(tier, &status);

    double max_fraction = -1;
    std::map<uint64_t, double> fractions;
    std::optional<uint64_t> best_tier;
    uint32_t best_time = 0;
    for (const auto& [tier, s] : statuses) {
        // A minimum of zero players would divide by zero. The value -1 stands for an unknown
        // fraction and lies below any real one, so such a tier does not count as the fullest.
        double f =
            s->min_players() == 0 ? -1.0 : static_cast<double>(s->players()) / s->min_players();
        fractions[tier] = f;
        max_fraction = std::max(max_fraction, f);
        // Picks the tier with the shortest countdown. The strict comparison keeps the lower tier
        // when two have the same time left.
        if (s->has_time_remaining() && (!best_tier || s->time_remaining() < best_time)) {
            best_tier = tier;
            best_time = s->time_remaining();
        }
    }
    // Several tiers may share the highest fraction, and then all of them are marked. With no
    // usable fraction the set stays empty.
    std::set<uint64_t> fullest;
    if (max_fraction >= 0)
        for (const auto& [tier, f] : fractions)
            if (f == max_fraction)
                fullest.insert(tier);

    std::vector<std::string> shown, queued;
    for (int64_t tier : registered) {
        auto t = static_cast<uint64_t>(tier);
        std::string text = tier_text(tier);
        if (!statuses.count(t)) {
            queued.push_back(text);
        } else if (best_tier == t) {
            // Put at the front, ahead of lower tiers already listed.
            shown.insert(shown.begin(), "**" + text + "**");
        } else if (fullest.count(t)) {
            shown.push_back("[" + text + "]");
        } else {
            shown.push_back(text);
        }
    }
    std::vector<std::string> parts;
    if (!shown.empty())
        parts.push_back(_("Tiers:") + " " + join(shown, ", "));
    if (!queued.empty())
        parts.push_back(_("Queued:") + " " + join(queued, ", "));
    std::string text = join(parts, " ");

    // A running countdown takes precedence over the inactivity limit, so a pool about to start is
    // not abandoned.
    if (!best_tier && inactivity_passed)
        throw FusionError("stopping due to inactivity");
    if (best_tier)
        return fmt::format("Starting in {}s. {}", best_time, text);
    if (max_fraction >= 1)
        return fmt::format("Starting soon. {}", text);
    // Example: 3 of 8 players is 37.5 and shows as 38, while 1 of 8 is 12.5 and shows as 12,
    // because ties go to the even number. The lower bound of 0 hides the -1 used for unknown
    // fractions.
    if (!shown.empty())
        return fmt::format("{:d}% full. {}",
                           static_cast<int>(round_half_even(std::max(max_fraction, 0.0) * 100)),
                           text);
    return text;
}

// ---- Errors and server texts ----------------------------------------------------------------

std::string error_kind(const std::exception& e) {
    // The first match wins and a cast to a base class matches derived objects too, so a specific
    // type must be tried before any type it derives from. Keep that order when adding one.
    if (dynamic_cast<const FusionError*>(&e))
        return "FusionError";
    if (dynamic_cast<const TimeoutException*>(&e))
        return "TimeoutException";
    if (dynamic_cast<const ServerError*>(&e))
        return "ServerError";
    if (dynamic_cast<const ValueError*>(&e))
        return "ValueError";
    if (dynamic_cast<const Error*>(&e))
        return "Error";
    if (dynamic_cast<const std::runtime_error*>(&e))
        return "runtime_error";
    if (dynamic_cast<const std::logic_error*>(&e))
        return "logic_error";
    if (dynamic_cast<const std::bad_alloc*>(&e))
        return "bad_alloc";
    return "exception";
}

// Makes text from the server fit for a log line. Control characters, direction marks and bytes
// that do not form UTF-8 come out as visible escapes. The limit counts characters read, not
// written, so the result can be longer than 200.
std::string sanitize_server_text(const std::string& text) {
    constexpr size_t MAX_CHARS = 200;
    std::string out;
    size_t chars = 0;
    for (size_t i = 0; i < text.size() && chars < MAX_CHARS; ++chars) {
        auto c = static_cast<uint8_t>(text[i]);
        // The high bits of the lead byte give the sequence length: 110 means two bytes, 1110
        // three, 11110 four. A stray continuation byte matches none and gets 0, which marks it
        // invalid.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool valid = len != 0 && i + len <= text.size();
        // Keeps the payload bits of the lead byte; the loop adds six from each continuation byte.
        // The bytes e2 80 ae start with 0x02, become 0x80 and end as 0x202e, a direction override
        // that is then written as an escape.
        uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
        for (size_t k = 1; valid && k < len; ++k) {
            auto cc = static_cast<uint8_t>(text[i + k]);
            valid = (cc >> 6) == 2;
            cp = (cp << 6) | (cc & 0x3f);
        }
        if (!valid) {
            // One byte is skipped, not the whole claimed length, so a good character after a
            // broken lead byte is still read. The escape counts as one character towards the
            // limit.
            out += fmt::format("\\x{:02x}", c);
            ++i;
            continue;
        }
        bool control = cp < 0x20 || (cp >= 0x7f && cp < 0xa0);
        // These code points change the direction in which text is displayed and could make a log
        // line read differently from its real content.
        bool bidi = cp == 0x061c || cp == 0x200e || cp == 0x200f ||
                    (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
        if (control)
            out += fmt::format("\\x{:02x}", cp);
        else if (bidi)
            out += fmt::format("\\u{:04x}", cp);
        else if (cp == '\\')
            out += "\\\\";
        else
            out.append(text, i, len);
        // Moves past the whole sequence, whose length was checked against the end of the text
        // above.
        i += len;
    }
    return out;
}

// ---- Covert hosts ---------------------------------------------------------------------------

namespace {

// Covers the this-network, private, loopback and link-local ranges as well as multicast and
// broadcast. Bytes are in network order, first octet first. For the 172 range the mask keeps the
// upper four bits: 172.20 gives 16 and is local, 172.32 gives 32 and is not.
bool is_local_ipv4(const uint8_t a[4]) {
    return a[0] == 0 || a[0] == 10 || a[0] == 127 || (a[0] == 169 && a[1] == 254) ||
           (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
           (a[0] & 0xf0) == 224 || (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255);
}

bool is_local_ipv6(const uint8_t a[16]) {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped, mapped + 12, a))
        return is_local_ipv4(a + 12);
    bool zero_head = std::all_of(a, a + 15, [](uint8_t b) { return b == 0; });
    if (zero_head && (a[15] == 0 || a[15] == 1)) // unspecified, loopback
        return true;
    // Link-local fe80::/10, unique local fc00::/7 and multicast ff00::/8, each tested by masking
    // the bits outside the prefix.
    return (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) || (a[0] & 0xfe) == 0xfc || a[0] == 0xff;
}

// Expects lower case, since capitals are refused; the caller lowers the text first. Empty labels,
// labels over 63 characters and names over 253 are turned down.
bool is_host_name(const std::string& host) {
    if (host.empty() || host.size() > 253)
        return false;
    size_t label = 0;
    for (size_t i = 0; i < host.size(); ++i) {
        char c = host[i];
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok || ++label > 63)
            return false;
    }
    // A zero here means the name ended in a dot, leaving its last label empty.
    return label > 0;
}

} // namespace

// Decides from the text alone and looks up no name. Numeric addresses are tried first, because an
// IPv4 address would also pass as a host name and escape the range checks.
bool is_public_covert_host(const std::string& raw) {
    std::string host = ascii_lower(raw);
    // An IPv6 address may come in brackets, which inet_pton does not accept.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    uint8_t v4[4], v6[16];
    if (::inet_pton(AF_INET, host.c_str(), v4) == 1)
        return !is_local_ipv4(v4);
    if (::inet_pton(AF_INET6, host.c_str(), v6) == 1)
        return !is_local_ipv6(v6);
    // One final dot is allowed, as in a fully qualified name. Removing it also makes sure that
    // "localhost." is recognised below.
    if (!host.empty() && host.back() == '.')
        host.pop_back();
    if (!is_host_name(host))
        return false;
    // The suffix has ten characters, so the length test asks for something in front of it.
    return host != "localhost" && !(host.size() > 10 && host.ends_with(".localhost"));
}

// ---- The network ----------------------------------------------------------------------------

namespace {

// Adapts a wallet's network to the interface the fusion code uses, and shares ownership so that
// the network outlives the attempt.
class WalletFusionNetwork : public FusionNetwork {
  public:
    explicit WalletFusionNetwork(std::shared_ptr<WalletNetwork> network)
        : network_(std::move(network)) {}
    json synchronous_get(const ServerRequest& request, double timeout) override {
        return network_->synchronous_get(request, timeout);
    }
    std::string broadcast_transaction2(const Transaction& tx, double timeout) override {
        // Requests work with any WalletNetwork, but broadcasting needs the concrete Network. Any
        // other kind is reported as not connected.
        auto* network = dynamic_cast<Network*>(network_.get());
        if (!network)
            throw ServerError(_("Not connected"));
        return network->broadcast_transaction2(tx, timeout);
    }

  private:
    std::shared_ptr<WalletNetwork> network_;
};

} // namespace

// A null network gives a null result, which the Fusion constructor turns into an error.
std::shared_ptr<FusionNetwork> wallet_fusion_network(std::shared_ptr<WalletNetwork> network) {
    if (!network)
        return nullptr;
    return std::make_shared<WalletFusionNetwork>(std::move(network));
}

// ---- The attempt ----------------------------------------------------------------------------

Fusion::Fusion(std::weak_ptr<FusionHost> host, std::shared_ptr<Abstract_Wallet> target_wallet,
               std::string server_host, int server_port, bool server_ssl,
               std::optional<std::string> tor_host, std::optional<int> tor_port,
               FusionOptions options)
    : host_(std::move(host)), target_wallet_(std::move(target_wallet)),
      server_host_(std::move(server_host)), server_port_(server_port), server_ssl_(server_ssl),
      tor_host_(std::move(tor_host)), tor_port_(tor_port), options_(std::move(options)) {
    // The parameters have been moved from by now, so the checks must read the members.
    if (!target_wallet_ || !can_fuse_to(*target_wallet_))
        throw ValueError("Cannot fuse to this wallet");
    // A network given in the options takes precedence over the wallet's own.
    network_ =
        options_.network ? options_.network : wallet_fusion_network(target_wallet_->network());
    if (!network_)
        throw ValueError("The target wallet has no network");
    // A host without a port, or the reverse, is treated as no proxy at all. Later code can then
    // test the host alone and still read the port.
    if (!tor_host_ || !tor_port_) {
        tor_host_.reset();
        tor_port_.reset();
    }
}

Fusion::~Fusion() {
    // Destroying a joinable std::thread ends the program, so the worker is told to stop and waited
    // for. The members it uses must outlive it.
    if (thread_.joinable()) {
        stop("stopped");
        thread_.join();
    }
}

Fusion::Status Fusion::status() const {
    MutexLock lock(status_mutex_);
    return status_;
}

std::optional<std::string> Fusion::txid() const {
    MutexLock lock(status_mutex_);
    return txid_;
}

// State and text change under one lock, so a reader cannot get the new state with the old text.
void Fusion::set_status(std::string state, std::string text) {
    MutexLock lock(status_mutex_);
    status_ = {std::move(state), std::move(text)};
}

// Takes coins as outpoint to public key and value. Everything is checked before anything is
// stored, so a batch that is refused leaves the attempt unchanged.
void Fusion::add_coins(
    const std::map<std::pair<std::string, uint32_t>, std::pair<bytes, int64_t>>& coins,
    const KeyPairMap& keypairs) {
    if (started_ || status().first != "setup")
        throw Error("coins can only be added before the attempt starts");
    for (const auto& [pub, kp] : keypairs)
        if (kp.secret.data().size() != 32)
            throw ValueError("bad key pair for " + pub);
    for (const auto& [outpoint, info] : coins) {
        const bytes& pubkey = info.first;
        // A serialized curve point starts with 2 or 3 when compressed and with 4 when not; other
        // values mean the key has not been worked out yet.
        if (pubkey.empty() || (pubkey[0] != 2 && pubkey[0] != 3 && pubkey[0] != 4))
            throw ValueError("expecting a realized pubkey");
        if (coin_index_.count(outpoint))
            throw ValueError("already added");
        // The key may come with this batch or from an earlier one.
        if (!keypairs.count(bh2u(pubkey)) && !keypairs_.count(bh2u(pubkey)))
            throw ValueError("missing private key for " + bh2u(pubkey));
    }
    for (const auto& [outpoint, info] : coins) {
        // Taken before the push, so the stored index is the position the coin is about to get.
        coin_index_[outpoint] = coins_.size();
        coins_.push_back({outpoint.first, outpoint.second, info.first, info.second});
    }
    for (const auto& [pub, kp] : keypairs)
        keypairs_[pub] = kp;
}

// Collects keys and input details for the chosen coins, hands them to add_coins and then freezes
// them in the wallet. A second call for the same wallet extends its existing entry.
void Fusion::add_coins_from_wallet(const std::shared_ptr<Abstract_Wallet>& wallet,
                                   const Password& password, const std::vector<Coin>& coins) {
    if (!wallet || !can_fuse_from(*wallet))
        throw ValueError("Cannot fuse from this wallet");
    auto known = std::find_if(source_wallets_.begin(), source_wallets_.end(),
                              [&](const SourceWallet& s) { return s.wallet == wallet; });
    // A wallet already in the list does not count again towards the limit.
    if (known == source_wallets_.end() && source_wallets_.size() >= MAX_SOURCE_WALLETS)
        throw FusionError("too many source wallets");
    (void)quorral_tag(*wallet);

    auto* keystore = dynamic_cast<Software_KeyStore*>(wallet->get_keystore());
    if (!keystore)
        throw ValueError("Cannot fuse from this wallet");
    std::map<std::string, std::pair<bytes, SecretKey>> keys; // signer name → (pubkey, secret)
    std::map<std::pair<std::string, uint32_t>, std::pair<bytes, int64_t>> added;
    KeyPairMap keypairs;
    for (const Coin& coin : coins) {
        TxInput txin = wallet->add_input_info(coin);
        if (!txin.x_pubkeys || txin.x_pubkeys->size() != 1)
            throw ValueError("coin " + coin.name() + " has no single signer");
        const std::string& name = txin.x_pubkeys->front();
        // Coins that share a signer share one key, so the private key is derived and decrypted
        // once per name.
        auto it = keys.find(name);
        if (it == keys.end()) {
            auto derivation = keystore->get_pubkey_derivation(name);
            if (!derivation)
                throw ValueError("no key for coin " + coin.name());
            PrivateKey secret = keystore->get_private_key(*derivation, password);
            SecretKey key(byte_span(secret.first.get()));
            // The public key is computed from the secret with the compression flag stored beside
            // it, so the coin and the key pair are filed under the same hex string.
            bytes pubkey = encode_point(ecc().pubkey_create(key.data()), secret.second);
            keypairs[bh2u(pubkey)] = KeyPair{key, secret.second};
            it = keys.emplace(name, std::make_pair(pubkey, key)).first;
        }
        added[{coin.prevout_hash, coin.prevout_n}] = {it->second.first, coin.value};
    }
    // Throws on a duplicate or a bad key, so it has to come before the wallet is recorded or any
    // coin is frozen.
    add_coins(added, keypairs);

    if (known == source_wallets_.end()) {
        source_wallets_.push_back({wallet, {}, {}});
        // Adding to the vector can move its elements and invalidate the old iterator, so it is set
        // again to the new last entry.
        known = source_wallets_.end() - 1;
    }
    std::vector<std::string> names;
    for (const Coin& coin : coins) {
        known->coin_names.insert(coin.name());
        known->txids.insert(coin.prevout_hash);
        names.push_back(coin.name());
    }
    // Frozen coins are kept out of the wallet's other payments while the attempt runs. clear_coins
    // lifts this again.
    wallet->set_frozen_coin_state(names, true, true);
    notify_coins_ui(*wallet);
}

// Throws when a coin has been spent elsewhere or the transaction that created it has left the
// wallet. It is called repeatedly, since either can happen during the long wait in the queue.
void Fusion::check_coins() {
    for (SourceWallet& source : source_wallets_) {
        Abstract_Wallet& wallet = *source.wallet;
        // The spend index answers for our few coins; a copy of the wallet's maps would cost as
        // much as the wallet is large, on every check of the round.
        for (const auto& [prevout, spender] : wallet.get_spends_of(source.coin_names))
            throw FusionError("input spent: " + prevout + " spent in " + spender);
        for (const std::string& txid : source.txids)
            if (!wallet.has_transaction(txid))
                throw FusionError("input missing: " + txid);
    }
}

// Unfreezes first, because the coin names needed for it live in source_wallets_, which is emptied
// at the end.
void Fusion::clear_coins() {
    for (SourceWallet& source : source_wallets_) {
        std::vector<std::string> names(source.coin_names.begin(), source.coin_names.end());
        source.wallet->set_frozen_coin_state(names, false, true);
        notify_coins_ui(*source.wallet);
    }
    coins_.clear();
    coin_index_.clear();
    keypairs_.clear(); // the secrets wipe themselves
    inputs_.clear();
    source_wallets_.clear();
}

// The host is held weakly and may be gone before the attempt ends; the notice is then dropped.
void Fusion::notify_coins_ui(Abstract_Wallet& wallet) {
    if (auto host = host_.lock())
        host->update_coins_ui(wallet);
}

void Fusion::notify_server_status(bool good, std::optional<Status> status) {
    auto host = host_.lock();
    if (!host)
        return;
    host->notify_server_status(good, status ? *status : Status{good ? "Ok" : "Error", ""});
}

// Checks the preconditions and launches the worker. A refusal leaves started_ unset, so the caller
// can put things right and call again.
void Fusion::start(std::optional<double> inactive_timeout) {
    if (started_)
        throw Error("a fusion attempt runs only once");
    if (coins_.empty())
        throw FusionError("Started with no coins");
    if (!tor_host_ && !options_.allow_without_tor)
        throw FusionError("Coin fusion needs a Tor proxy: without one every submission would "
                          "come from this computer's own address.");
    // Set before the thread exists, so the worker can read it without a lock.
    if (inactive_timeout)
        inactive_deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(*inactive_timeout));
    // Must come before the launch: from here on add_coins refuses changes to the lists the worker
    // reads.
    started_ = true;
    thread_ = std::thread([this] { run(); });
}

void Fusion::join() {
    if (thread_.joinable())
        thread_.join();
}

// There are two strengths of request. With not_if_running set, it takes effect only at checks made
// outside a running round; without it, it applies at every check. A plain stop may follow the
// milder one and replaces its reason, while a milder one after a plain stop is ignored.
void Fusion::stop(const std::string& reason, bool not_if_running) {
    if (stopping_)
        return;
    MutexLock lock(stop_mutex_);
    if (not_if_running) {
        if (stopping_if_not_running_)
            return;
        stop_reason_ = reason;
        stopping_if_not_running_ = true;
    } else {
        stop_reason_ = reason;
        stopping_ = true;
    }
}

void Fusion::check_stop(bool running) const {
    // Callers in the middle of a round pass true and so ignore the milder request. The reason is
    // read under the mutex because stop writes it from another thread.
    if (stopping_ || (!running && stopping_if_not_running_)) {
        MutexLock lock(stop_mutex_);
        throw FusionError(stop_reason_);
    }
}

double Fusion::seconds_since(Clock::time_point t) const {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void Fusion::send(const pb::ClientMessage& message, std::optional<double> timeout) {
    send_pb(*connection_, message, timeout.value_or(5.0));
}

std::pair<pb::ServerMessage, std::string>
Fusion::recv(std::initializer_list<pb::ServerMessage::MsgCase> expected,
             std::optional<double> timeout) {
    auto result = recv_pb(*connection_, expected, timeout.value_or(5.0));
    // The server's own words go to the log in escaped form. The exception carries a fixed
    // sentence, since its text ends up in the status shown to the user.
    if (result.first.msg_case() == pb::ServerMessage::kError) {
        print_error("server error:", sanitize_server_text(result.first.error().message()));
        throw FusionError("The fusion server reported an error.");
    }
    return result;
}

// Thread body. An exception leaving it would end the program, so failures are turned into a status
// here, and the clean-up below runs on success and failure alike.
void Fusion::run() {
    bool complete = false;
    try {
        try {
            check_compatibility();
        } catch (const std::exception& e) {
            throw FusionError(std::string("Incompatible: ") + e.what());
        }
        // Asked before connecting, so that a missing proxy gets its own message instead of a
        // general connection error.
        if (tor_host_ && !is_tor_port(*tor_host_, *tor_port_))
            throw FusionError(
                fmt::format("Can't connect to Tor proxy at {}:{}", *tor_host_, *tor_port_));
        check_stop(false);
        check_coins();
        set_status("connecting", "");
        std::unique_ptr<Connection> connection;
        try {
            std::optional<ProxySettings> tor;
            if (tor_host_)
                tor = ProxySettings{"socks5", *tor_host_, std::to_string(*tor_port_), "", ""};
            connection = open_connection(server_host_, server_port_, 5.0, 5.0, server_ssl_, tor);
        } catch (const ConnectionError& e) {
            print_error("Connect failed:", e.what());
            throw FusionError(fmt::format("Could not connect to {}{}:{}", server_ssl_ ? "SSL " : "",
                                          server_host_, server_port_));
        }
        run_inside(*connection);
        complete = true;
        set_status("complete", "time_wait");
        // The coins are still frozen during this wait. Releasing them before the wallets know the
        // transaction would let them be chosen for another payment.
        wait_for_wallets();
        set_status("complete", "txid: " + txid().value_or(""));
    } catch (const FusionError& e) {
        // An expected end, whose text is already fit for the user. Other exceptions are caught
        // below and get their kind in front.
        print_error("Failed:", e.what());
        std::string text = e.what();
        set_status("failed", text.empty() ? "Unknown error" : text);
    } catch (const std::exception& e) {
        std::cerr << "Fusion: " << describe_current_exception() << std::endl;
        set_status("failed", "Exception " + error_kind(e) + ": " + e.what());
    } catch (...) {
        set_status("failed", "Exception exception: unknown");
    }
    // The connection object died with the try block, so the raw pointer to it is dropped.
    connection_ = nullptr;
    try {
        clear_coins();
    } catch (const std::exception& e) {
        print_error("could not release the coins:", e.what());
    }
    // On failure the addresses go back to the wallet for reuse. After a success they hold the new
    // outputs and stay reserved.
    if (!complete || status().first != "complete") {
        for (const Address& address : reserved_addresses_) {
            // Each release has its own handler, so one failing address does not keep the rest
            // reserved.
            try {
                target_wallet_->unreserve_change_address(address);
            } catch (const std::exception& e) {
                print_error("could not release an address:", e.what());
            }
        }
        reserved_addresses_.clear();
    }
    // The server is reported as bad only when the greeting was not completed. A later failure,
    // such as an empty queue, does not count against it.
    if (!server_greeted_)
        notify_server_status(false, status());
}

// The greeting supplies the limits and tiers that allocation needs, and allocation supplies the
// outputs that registration offers, so the order is fixed.
void Fusion::run_inside(MessageStream& connection) {
    connection_ = &connection;
    greet();
    notify_server_status(true);
    if (coins_.empty())
        throw FusionError("Started with no coins");
    allocate_outputs();
    if (options_.after_allocation)
        options_.after_allocation();
    register_and_wait();
    std::unique_ptr<CovertSubmitter> covert = start_covert();
    try {
        // A round that returns false is followed by another over the same covert submitter; true
        // ends the attempt. Errors leave by exception, and the submitter is stopped on both paths.
        for (;;) {
            ++roundcount_;
            if (run_round(*covert))
                break;
        }
    } catch (...) {
        covert->stop();
        throw;
    }
    covert->stop();
}

// Polls about once a second until the target and source wallets all have the transaction, and
// gives up quietly when the time is used up.
void Fusion::wait_for_wallets() {
    std::string txid = this->txid().value_or("");
    std::vector<std::shared_ptr<Abstract_Wallet>> wallets{target_wallet_};
    for (const SourceWallet& s : source_wallets_)
        wallets.push_back(s.wallet);
    for (int i = 0; i < options_.time_wait_seconds; ++i) {
        bool all = std::all_of(wallets.begin(), wallets.end(),
                               [&](const auto& w) { return w->has_transaction(txid); });
        if (all || stopping_)
            return;
        // The second is slept in ten parts so that a stop is noticed within about a tenth of a
        // second.
        for (int k = 0; k < 10 && !stopping_; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// ---- Greeting, allocation, registration -----------------------------------------------------

void Fusion::greet() {
    pb::ClientMessage msg;
    auto* hello = msg.mutable_clienthello();
    hello->set_version(std::string(Protocol::VERSION));
    hello->set_genesis_hash(pb_bytes(get_current_genesis_hash()));
    send(msg);
    auto [reply, name] = recv({pb::ServerMessage::kServerhello});
    const pb::ServerHello& sh = reply.serverhello();
    num_components_ = sh.num_components();
    // The field is unsigned, and a plain cast would turn the largest value into -1, which would
    // slip under the limits below. Clamping keeps it large and positive, so it is refused.
    component_feerate_ =
        static_cast<int64_t>(std::min<uint64_t>(sh.component_feerate(), INT64_MAX));
    min_excess_fee_ = static_cast<int64_t>(std::min<uint64_t>(sh.min_excess_fee(), INT64_MAX));
    max_excess_fee_ = static_cast<int64_t>(std::min<uint64_t>(sh.max_excess_fee(), INT64_MAX));
    available_tiers_.clear();
    if (auto host = host_.lock())
        host->set_remote_donation_address(sh.donation_address());
    if (component_feerate_ > MAX_COMPONENT_FEERATE)
        throw FusionError("excessive component feerate from server");
    if (min_excess_fee_ > 400)
        throw FusionError("excessive min excess fee from server");
    if (min_excess_fee_ > max_excess_fee_)
        throw FusionError("bad config on server: fees");
    // For whole numbers the lower bound means at least 17 components.
    if (num_components_ < 16.5 || num_components_ > Protocol::MAX_NUM_COMPONENTS)
        throw FusionError("bad config on server: num_components");
    if (static_cast<size_t>(sh.tiers_size()) > Protocol::MAX_TIERS)
        throw FusionError("bad config on server: tiers");
    for (uint64_t tier : sh.tiers())
        available_tiers_.push_back(static_cast<int64_t>(std::min<uint64_t>(tier, INT64_MAX)));
    // Set last, so that a server refused by one of the checks above still counts as not greeted
    // and is reported as bad by run.
    server_greeted_ = true;
}

// Works out, for each tier offered, which outputs the coins could be split into. Tiers that do not
// fit are left out, and an empty result is reported by register_and_wait.
void Fusion::allocate_outputs() {
    inputs_ = coins_;
    const int num_inputs = static_cast<int>(inputs_.size());
    const int max_components = std::min<int>(static_cast<int>(num_components_), MAX_COMPONENTS);
    int max_outputs = max_components - num_inputs;
    if (max_outputs < 1)
        throw FusionError(fmt::format("Too many inputs ({} >= {})", num_inputs, max_components));
    if (this->max_outputs)
        max_outputs = std::min(max_outputs, std::max(1, *this->max_outputs));
    std::set<bytes> distinct;
    for (const FusionInput& in : inputs_)
        distinct.insert(in.pubkey);
    // Coins with the same public key count once towards the minimum, and outputs must make up the
    // rest. If the minimum were 11 and there were 4 distinct keys, at least 7 outputs would be
    // needed.
    const int min_outputs = std::max(MIN_TX_COMPONENTS - static_cast<int>(distinct.size()), 1);
    if (max_outputs < min_outputs)
        throw FusionError(
            fmt::format("Too few distinct inputs selected ({}); cannot satisfy output "
                        "count constraint (>={}, <={})",
                        distinct.size(), min_outputs, max_outputs));
    int64_t sum_in = 0, input_fees = 0;
    for (const FusionInput& in : inputs_) {
        sum_in += in.value;
        input_fees += component_fee(size_of_input(in.pubkey), component_feerate_);
    }
    const int64_t available = sum_in - input_fees - min_excess_fee_;
    // The addresses are not chosen yet, so 34 takes the place of the output size that
    // gen_components later gets from the real script.
    const int64_t fee_per_output = component_fee(34, component_feerate_);
    // Reserving the minimum output together with its fee means that an output is still at least
    // MIN_OUTPUT once the fee is taken off below.
    const int64_t offset_per_output = Protocol::MIN_OUTPUT + fee_per_output;
    if (available < offset_per_output)
        throw FusionError("Selected inputs had too little value");

    std::array<uint8_t, 32> seed_bytes{};
    system_random().fill(seed_bytes);
    // The generator is fast but predictable from its seed, so it is seeded with system randomness
    // and the seed bytes are wiped.
    std::seed_seq seq(seed_bytes.begin(), seed_bytes.end());
    std::mt19937_64 rng(seq);
    secure_wipe(seed_bytes);

    tier_outputs_.clear();
    excess_fees_.clear();
    for (int64_t scale : available_tiers_) {
        if (scale < offset_per_output || scale > 2100000000000000) {
            print_error(fmt::format("skipping tier {}: bad scale", scale));
            continue;
        }
        // The random extra fee is limited by a millionth of the tier, by our own cap and by the
        // server's cap, the last two less the minimum already included. A tier of 100000000 allows
        // at most 100.
        int64_t fuzz_max = std::min(
            {scale / 1000000, MAX_EXCESS_FEE - min_excess_fee_, max_excess_fee_ - min_excess_fee_});
        int64_t fuzz_fee = 0;
        if (fuzz_max > 0) {
            uint64_t r = 0;
            system_random().fill(std::span(reinterpret_cast<uint8_t*>(&r), sizeof r));
            // The added 1 makes fuzz_max itself a possible result.
            fuzz_fee = static_cast<int64_t>(r % static_cast<uint64_t>(fuzz_max + 1));
        }
        int64_t reduced = available - fuzz_fee;
        if (reduced < offset_per_output)
            continue;
        auto outputs = random_outputs_for_tier(rng, reduced, scale, offset_per_output, max_outputs);
        if (!outputs || static_cast<int>(outputs->size()) < min_outputs)
            continue;
        // The drawn amounts include the fee; what remains is the value the output will really
        // carry.
        for (int64_t& v : *outputs)
            v -= fee_per_output;
        tier_outputs_[scale] = *outputs;
        // This equals the minimum excess fee plus the fuzz. With 100000 in, 500 input fees,
        // minimum 10 and fuzz 3, available is 99490, reduced is 99487 and the excess is 13.
        excess_fees_[scale] = sum_in - input_fees - reduced;
    }
    std::string possible;
    for (const auto& [tier, outs] : tier_outputs_)
        possible += fmt::format(" {}:{}", tier, outs.size());
    print_error("Possible tiers:" + possible);
    safety_sum_in_ = sum_in;
}

void Fusion::check_clock(uint64_t server_time) const {
    double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Positive when the server's clock is ahead; the message keeps the sign, as in +7.250.
    double diff = static_cast<double>(server_time) - now;
    if (std::fabs(diff) > t_.max_clock_discrepancy)
        throw FusionError(fmt::format("Clock mismatch too large: {:+.3f}.", diff));
}

// Offers the possible tiers and waits until the server starts a pool, then stores what the round
// needs. Returns normally only after a valid start message; stops, lost coins, inactivity and
// timeouts leave by exception.
void Fusion::register_and_wait() {
    std::vector<int64_t> tiers;
    for (const auto& [tier, outs] : tier_outputs_)
        tiers.push_back(tier); // the map keeps them ascending
    if (tiers.empty())
        throw FusionError(
            "No outputs available at any tier (selected inputs were too small / too large).");
    pb::ClientMessage msg;
    auto* join = msg.mutable_joinpools();
    for (int64_t t : tiers)
        join->add_tiers(static_cast<uint64_t>(t));
    auto host = host_.lock();
    for (const SourceWallet& s : source_wallets_) {
        auto* tag = join->add_tags();
        auto id = quorral_tag(*s.wallet);
        tag->set_id(std::string(id.begin(), id.end()));
        // The limit comes from the host for this wallet. A negative value is sent as 0, as is the
        // case where the host is gone.
        tag->set_limit(host ? static_cast<uint32_t>(std::max(0, host->self_fuse_players(*s.wallet)))
                            : 0);
    }
    // Lets go of the host before the wait, which may be long, so that this thread does not keep it
    // alive.
    host.reset();
    check_stop(false);
    check_coins();
    send(msg);
    set_status("waiting", "Registered for tiers");

    for (;;) {
        auto [reply, name] =
            recv({pb::ServerMessage::kTierstatusupdate, pb::ServerMessage::kFusionbegin}, 10.0);
        if (reply.has_fusionbegin()) {
            // Taken on arrival, before any other work, so that time measured from it does not
            // include the steps below.
            t_fusionbegin_ = Clock::now();
            const pb::FusionBegin& fb = reply.fusionbegin();
            check_clock(fb.server_time());
            tier_ = static_cast<int64_t>(std::min<uint64_t>(fb.tier(), INT64_MAX));
            auto outs = tier_outputs_.find(tier_);
            // The outputs were drawn per tier, so there is nothing to use for a tier that was not
            // offered.
            if (outs == tier_outputs_.end())
                throw FusionError("server started fusion on a tier we did not register for");
            covert_domain_ = fb.covert_domain();
            covert_port_ = fb.covert_port();
            covert_ssl_ = fb.covert_ssl();
            begin_time_ = fb.server_time();
            // Covers the start parameters exactly as received. Changing one of them before this
            // call would give a different hash from the one other participants compute.
            last_hash_ = calc_initial_hash(static_cast<uint64_t>(tier_), pb_span(covert_domain_),
                                           covert_port_, covert_ssl_, begin_time_);
            const auto& values = outs->second;
            // Reserved only now, when the tier and thus the number of outputs is known. The list
            // is stored before its length is checked, so run can release a partial reservation.
            reserved_addresses_ =
                target_wallet_->reserve_change_addresses(static_cast<int>(values.size()), true);
            if (reserved_addresses_.size() != values.size())
                throw FusionError("could not reserve enough change addresses");
            outputs_.clear();
            for (size_t i = 0; i < values.size(); ++i)
                outputs_.emplace_back(values[i], reserved_addresses_[i]);
            // at cannot fail here, since allocate_outputs fills both maps under the same tiers.
            safety_excess_fee_ = excess_fees_.at(tier_);
            return;
        }
        // Repeated after each status update, so a stop or a spent coin ends the wait at the next
        // message. Passing false lets the milder stop request work while queued.
        check_stop(false);
        check_coins();
        bool inactive = inactive_deadline_ && Clock::now() > *inactive_deadline_;
        set_status("waiting", queue_status_text(tiers, reply.tierstatusupdate(), inactive));
    }
}

} // namespace zelvar::plugins::quorral
