/*
 * Picks the coins a transaction spends and lays out its change, with random choices that repeat
 * for the same input. make_tx seeds the generator p from the sorted coin list, groups the coins
 * into buckets by address, has choose_buckets select a set, moves those coins into the transaction
 * and then adds change outputs. CoinChooserPrivacy collects candidate sets from single buckets and
 * shuffled orders, trims them and takes the one with the lowest penalty. Selection and change draw
 * from the same generator in turn, so adding, dropping or reordering a draw alters the resulting
 * transactions.
 */
#include "zelvar/wallet/coinchooser.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <map>
#include <numeric>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "zelvar/base/invariant.h"
#include "zelvar/chain/bitcoin.h"

namespace zelvar {

// ---------------------------------------------------------------------------------------------
// PRNG

PRNG::PRNG(byte_span seed) : sha_(sha256(seed)) {}

PRNG::PRNG(std::string_view seed_text) : sha_(sha256(seed_text)) {}

// The stream is a hash chain: the current 32-byte digest is handed out and then hashed to give the
// next. get_bytes reads from the same pool, so mixing the two calls neither skips nor repeats a
// byte.
uint8_t PRNG::next_byte() {
    if (pool_pos_ >= pool_.size()) {
        pool_.clear();
        pool_pos_ = 0;
        pool_.insert(pool_.end(), sha_.begin(), sha_.end());
        sha_ = sha256(byte_span(sha_));
    }
    return pool_[pool_pos_++];
}

bytes PRNG::get_bytes(size_t k) {
    // Drop what was handed out before the pool grows, so it stays small.
    if (pool_pos_ > 0) {
        pool_.erase(pool_.begin(), pool_.begin() + static_cast<std::ptrdiff_t>(pool_pos_));
        pool_pos_ = 0;
    }
    // Digests are added whole and the surplus waits in the pool for the next call. With an empty
    // pool and k = 40, two digests go in and 24 bytes remain.
    while (pool_.size() < k) {
        pool_.insert(pool_.end(), sha_.begin(), sha_.end());
        sha_ = sha256(byte_span(sha_));
    }
    bytes out(pool_.begin(), pool_.begin() + static_cast<std::ptrdiff_t>(k));
    pool_pos_ = k;
    return out;
}

int64_t PRNG::randint(int64_t start, int64_t end) {
    // An empty range would divide by zero.
    if (end <= start)
        return start;
    // The width is taken in unsigned arithmetic, where a range reaching from far below zero to far
    // above cannot overflow. The range excludes end.
    const uint64_t n = static_cast<uint64_t>(end) - static_cast<uint64_t>(start);
    // r and p must not wrap: p reaches at most 256 × n.
    if (n >= (uint64_t{1} << 56))
        throw ValueError("randint range too large");
    // Reads just enough bytes to cover the range, most significant first. For n = 1000 two bytes
    // are taken; 0x12 and 0x34 make r = 4660, an offset of 660. For n = 1 no byte is taken, so the
    // width of a range affects what later draws see.
    uint64_t r = 0, p = 1;
    while (p < n) {
        r = (r << 8) + next_byte();
        p <<= 8;
    }
    return static_cast<int64_t>(static_cast<uint64_t>(start) + r % n);
}

// ---------------------------------------------------------------------------------------------
// Helpers of the change arithmetic

namespace {

// Wide enough for products of two amounts.
__extension__ typedef __int128 i128;

// Decimal trailing zeros; 0 for a value of 0 (OP_RETURN outputs carry one).
int trailing_zeros(int64_t value) {
    // Zero stays divisible by 10 however often it is divided, so without this exit the loop would
    // not end.
    if (value <= 0)
        return 0;
    int z = 0;
    while (value % 10 == 0) {
        value /= 10;
        ++z;
    }
    return z;
}

// ⌊log10 a⌋; 0 for a ≤ 0, which has no logarithm.
int floor_log10(int64_t a) {
    int d = 0;
    while (a >= 10) {
        a /= 10;
        ++d;
    }
    return d;
}

// Holds up to p = 18, the largest power of ten in an int64_t. The callers pass at most floor_log10
// of an amount, or 2, and so stay within it. A p of zero or less gives 1.
int64_t pow10(int p) {
    int64_t m = 1;
    for (int i = 0; i < p; ++i)
        m *= 10;
    return m;
}

// To the nearest multiple of 10^p, halves to the even multiple.
int64_t round_to_precision(int64_t amount, int p) {
    if (p <= 0)
        return amount;
    const int64_t m = pow10(p);
    int64_t q = amount / m;
    const int64_t r = amount % m;
    // With p = 2, 1250 is a tie on an even quotient of 12 and becomes 1200, while 1350 has the odd
    // quotient 13 and becomes 1400. The test expects an amount that is not negative.
    if (2 * r > m || (2 * r == m && (q % 2) != 0))
        ++q;
    return q * m;
}

// Integer division cuts toward zero, which equals the floor just for numerators that are not
// negative. The change loop keeps its remainder at zero or above, so that holds.
int64_t floor_div(i128 num, i128 den) { return static_cast<int64_t>(num / den); }

} // namespace

// ---------------------------------------------------------------------------------------------
// CoinChooserBase

std::vector<Bucket> CoinChooserBase::bucketize_coins(std::vector<TxInput>&& coins,
                                                     bool sign_schnorr,
                                                     const CoinCompletion* completion) const {
    // Works in two passes. The first assigns coins to buckets and adds up sizes and values while
    // the coins are still in place; the second moves them once the bucket sizes are known, keeping
    // their given order within a bucket.
    std::vector<Bucket> buckets;
    std::map<Address, size_t> by_address;
    std::optional<size_t> other; // coins without an address share one bucket
    // A wallet lists an address's coins side by side: the previous coin's bucket is tried first.
    const Address* last_addr = nullptr;
    size_t last_index = 0;
    std::vector<size_t> bucket_of(coins.size());
    std::vector<size_t> count;
    for (size_t i = 0; i < coins.size(); ++i) {
        const TxInput& coin = coins[i];
        const Address* addr = nullptr;
        // The address field can hold something other than an Address. Such a coin is treated like
        // one with no address and lands in the shared bucket.
        if (coin.address)
            addr = std::get_if<Address>(&*coin.address);
        size_t index;
        if (addr && last_addr && *addr == *last_addr) {
            index = last_index;
        } else if (addr) {
            // The value tried is the index the new bucket will get, since it is read before
            // emplace_back runs. Indices are kept instead of pointers because the vector moves its
            // buckets when it grows.
            auto [it, fresh] = by_address.try_emplace(*addr, buckets.size());
            if (fresh) {
                buckets.emplace_back();
                buckets.back().desc = addr->to_storage_string();
                count.push_back(0);
            }
            index = it->second;
            // Points at the key inside the map. Nodes of a std::map stay put on insertion, so the
            // pointer remains valid as more addresses arrive.
            last_addr = &it->first;
            last_index = index;
        } else {
            if (!other) {
                other = buckets.size();
                buckets.emplace_back();
                count.push_back(0);
            }
            index = *other;
        }
        Bucket& b = buckets[index];
        // A completion gives the size the input will have once completed; make_tx completes the
        // chosen coins later, so the fee has to be planned on this estimate.
        b.size += completion ? completion->estimated_size(coin)
                             : Transaction::estimated_input_size(coin, sign_schnorr);
        b.value = add_amounts(b.value, coin.value.value_or(0));
        bucket_of[i] = index;
        ++count[index];
    }
    for (size_t b = 0; b < buckets.size(); ++b)
        buckets[b].coins.reserve(count[b]);
    for (size_t i = 0; i < coins.size(); ++i)
        buckets[bucket_of[i]].coins.push_back(std::move(coins[i]));
    coins.clear();
    return buckets;
}

std::vector<int64_t>
CoinChooserBase::change_amounts(const Transaction& tx, size_t count,
                                const std::function<int64_t(size_t)>& fee_for) {
    if (count == 0)
        return {};
    // make_tx seeds the generator before it comes here. A call made without that gets a fixed
    // seed, so its amounts still repeat.
    if (!p)
        p.emplace(std::string_view());
    std::vector<int64_t> output_amounts;
    for (const TxOutput& o : tx.outputs())
        output_amounts.push_back(o.value);
    const int64_t largest = output_amounts.empty()
                                ? 0
                                : *std::max_element(output_amounts.begin(), output_amounts.end());
    // The fee is not yet taken off. The transaction must already hold its inputs, and must hold no
    // change output, or the surplus would come out wrong.
    const int64_t surplus = tx.input_value() - tx.output_value();

    // Split the change only when one output would hold more than max(1.25 × largest, 0.02
    // coin).
    size_t n = 1;
    int64_t change = 0;
    for (;; ++n) {
        // One more output raises the fee, so the change is worked out anew for each n. If the fee
        // eats the surplus, the change is 0 and the loop stops at once.
        change = std::max<int64_t>(0, surplus - fee_for(n));
        const i128 per_output = change / static_cast<int64_t>(n);
        // Whole-number form of the 1.25 test, widened so the products cannot overflow. With a
        // largest payment of 1 coin, 3 coins of change and three addresses, the shares are 3, then
        // 1.5, then 1, and the loop ends at n = 3. Reaching count ends it in any case.
        if (100 * per_output <= 125 * static_cast<i128>(largest) || per_output <= COIN / 50 ||
            n == count)
            break;
    }

    // Round the change like the payment amounts are rounded.
    int fewest = 0, most = 0;
    for (size_t i = 0; i < output_amounts.size(); ++i) {
        const int z = trailing_zeros(output_amounts[i]);
        fewest = i == 0 ? z : std::min(fewest, z);
        most = i == 0 ? z : std::max(most, z);
    }
    std::vector<int> precisions;
    // The range runs from one zero fewer than the least round payment to one more than the
    // roundest. Payments of 1200000 and 2500 end in 5 and 2 zeros, which gives 1 to 6. The list
    // holds at least two entries, so choice and front below have something to read.
    for (int z = std::max(0, fewest - 1); z <= most + 1; ++z)
        precisions.push_back(z);

    int64_t remaining = change;
    std::vector<int64_t> amounts;
    for (; n > 1; --n) {
        const auto left = static_cast<i128>(n);
        // The draw lies between 70% and 130% of an even share. With 1000 remaining and two outputs
        // left, low is 350 and high 650, and the amount falls in 350 to 649.
        const int64_t low = floor_div(7 * static_cast<i128>(remaining), 10 * left);
        const int64_t high = floor_div(13 * static_cast<i128>(remaining), 10 * left);
        int64_t amount = p->randint(low, high);
        // Capping the precision at the amount's own magnitude keeps a small amount from rounding
        // to zero: 7 at precision 3 would vanish. It also limits rounding up to a third, as when
        // 15 becomes 20. An amount is at most 13/20 of the remainder, and 13/20 * 4/3 is below 1,
        // so the remainder does not turn negative.
        const int precision = std::min(p->choice(precisions), floor_log10(amount));
        amount = round_to_precision(amount, precision);
        amounts.push_back(amount);
        remaining -= amount;
    }
    // The last output loses at most 99 satoshis to the fee.
    const int64_t unit = pow10(std::min(2, precisions.front()));
    amounts.push_back(remaining > 0 ? remaining / unit * unit : 0);
    // Rounding only ever moves value to the fee: the outputs never hold more than the change.
    ZELVAR_INVARIANT(std::all_of(amounts.begin(), amounts.end(), [](int64_t a) { return a >= 0; }),
                     "change amounts are never negative");
    ZELVAR_INVARIANT(std::accumulate(amounts.begin(), amounts.end(), i128(0)) <= change,
                     "change outputs never exceed the change");
    return amounts;
}

std::pair<std::vector<TxOutput>, int64_t>
CoinChooserBase::change_outputs(const Transaction& tx, const std::vector<Address>& change_addrs,
                                const std::function<int64_t(size_t)>& fee_for,
                                int64_t dust_threshold) {
    const std::vector<int64_t> amounts = change_amounts(tx, change_addrs.size(), fee_for);
    std::vector<TxOutput> change;
    int64_t dust = 0;
    for (int64_t amount : amounts) {
        // An amount below the threshold gets no output, so its value falls to the fee. The sum is
        // returned for make_tx to record.
        if (amount < dust_threshold) {
            dust += amount;
            continue;
        }
        // Indexed by the outputs kept so far and not by the position in amounts, so a skipped
        // amount uses up no address and the addresses are taken from the front without gaps.
        change.push_back(TxOutput{TYPE_ADDRESS, change_addrs[change.size()], amount});
    }
    if (is_verbose.load(std::memory_order_relaxed)) {
        std::string text;
        for (const TxOutput& o : change)
            text += fmt::format("{}({}, {}, {})", text.empty() ? "" : ", ", o.type,
                                to_ui_string(o.destination), o.value);
        print_error("change:", "[" + text + "]");
        if (dust)
            print_error("not keeping dust", dust);
    }
    return {std::move(change), dust};
}

namespace {

// The generator's seed: the coins' "hash" + "number" texts joined in sorted order. When every
// hash has the same length, comparing two joined texts is comparing the hashes and then the
// numbers' digits as text: each coin gets one integer key, its hash's rank among the distinct
// hashes above the number's digits, each as digit + 1 in 4 bits, left-aligned.
constexpr int digit_bits = 40; // ten digits: any 32-bit number

// Makes integer order match text order. The number 12 becomes 0x2300000000 and 2 becomes
// 0x3000000000, so 12 sorts before 2 as its text does. Unused places are 0, below the code 1 of
// the digit 0, so a text sorts before its own extensions.
uint64_t text_digits(uint32_t n) {
    char buf[10];
    const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    uint64_t key = 0;
    for (const char* c = buf; c != buf + sizeof buf; ++c)
        key = (key << 4) | (c < end ? uint64_t(*c - '0' + 1) : 0);
    return key;
}

// The view points into the coin's own string, so seed_text must finish before the coins are moved.
std::string_view hash_text(const TxInput& c) {
    return c.prevout_hash ? std::string_view(*c.prevout_hash) : std::string_view();
}

void append_part(std::string& seed, const TxInput& c) {
    seed += hash_text(c);
    char buf[10];
    const auto end = std::to_chars(buf, buf + sizeof buf, c.prevout_n.value_or(0)).ptr;
    seed.append(buf, end);
}

std::string seed_text(const std::vector<TxInput>& coins) {
    std::string seed;
    const size_t hash_size = coins.empty() ? 0 : hash_text(coins.front()).size();
    // The rank has 64 - 40 = 24 bits above the digits, which limits this path to fewer than
    // 16777216 coins.
    const bool even = coins.size() < (size_t{1} << (64 - digit_bits)) &&
                      std::all_of(coins.begin(), coins.end(), [&](const TxInput& c) {
                          return hash_text(c).size() == hash_size;
                      });
    // Builds and sorts the joined texts themselves. This is the order the integer path below must
    // reproduce, or the seed would depend on which path ran.
    if (!even) {
        std::vector<std::string> parts(coins.size());
        for (size_t i = 0; i < coins.size(); ++i)
            append_part(parts[i], coins[i]);
        std::sort(parts.begin(), parts.end());
        for (const auto& part : parts)
            seed += part;
        return seed;
    }
    std::unordered_map<std::string_view, uint32_t> group_of;
    std::vector<std::string_view> distinct;
    std::vector<uint32_t> group(coins.size());
    for (size_t i = 0; i < coins.size(); ++i) {
        // Numbers the distinct hashes by first appearance, so that the sort below compares one
        // text per hash instead of one per coin.
        const auto [it, fresh] =
            group_of.try_emplace(hash_text(coins[i]), static_cast<uint32_t>(distinct.size()));
        if (fresh)
            distinct.push_back(it->first);
        group[i] = it->second;
    }
    std::vector<uint32_t> by_hash(distinct.size());
    std::iota(by_hash.begin(), by_hash.end(), 0);
    std::sort(by_hash.begin(), by_hash.end(),
              [&](uint32_t a, uint32_t b) { return distinct[a] < distinct[b]; });
    // Turns the sorted list around, from position to group into group to position. For hashes
    // first seen in the order c, a, b, by_hash is 1, 2, 0 and rank is 2, 0, 1.
    std::vector<uint64_t> rank(distinct.size());
    for (size_t r = 0; r < by_hash.size(); ++r)
        rank[by_hash[r]] = r;
    std::vector<std::pair<uint64_t, uint32_t>> keys(coins.size());
    for (size_t i = 0; i < coins.size(); ++i)
        keys[i] = {rank[group[i]] << digit_bits | text_digits(coins[i].prevout_n.value_or(0)),
                   static_cast<uint32_t>(i)};
    // Equal keys fall back to the coin's index. Such coins have the same text, so their order does
    // not change the seed.
    std::sort(keys.begin(), keys.end());
    seed.reserve(coins.size() * (hash_size + 10));
    for (const auto& k : keys)
        append_part(seed, coins[k.second]);
    return seed;
}

} // namespace

TransactionPtr CoinChooserBase::make_tx(std::vector<TxInput> coins,
                                        const std::vector<TxOutput>& outputs,
                                        const std::vector<Address>& change_addrs,
                                        const FeeEstimator& fee_estimator, int64_t dust_threshold,
                                        bool sign_schnorr, const CoinCompletion* completion) {
    // The same coins always seed the same choices.
    p.emplace(std::string_view(seed_text(coins)));

    // The transaction starts with the payments alone. Its size is the base to which bucket and
    // change sizes are added, and its output value is what the coins have to cover.
    TransactionPtr tx = Transaction::from_io({}, outputs, 0, sign_schnorr);
    const size_t base_size = tx->estimated_size();
    const int64_t spent_amount = tx->output_value();

    // A set has to pay for its own inputs: the fee is estimated on the base plus the set's size,
    // so a larger set needs more value. Change outputs are not counted here; change_amounts takes
    // their cost from the surplus.
    const Sufficient sufficient = [&](const Totals& t) {
        const int64_t fee = fee_estimator(base_size + t.size);
        return static_cast<i128>(t.value) >=
               static_cast<i128>(spent_amount) + static_cast<i128>(fee);
    };

    // The coins are moved away here, so the seed had to be taken before this point.
    std::vector<Bucket> buckets = bucketize_coins(std::move(coins), sign_schnorr, completion);
    const std::vector<const Bucket*> chosen =
        choose_buckets(buckets, sufficient, penalty_func(outputs));

    std::vector<TxInput> inputs;
    size_t tx_size = base_size;
    size_t n_chosen = 0;
    for (const Bucket* b : chosen)
        n_chosen += b->coins.size();
    inputs.reserve(n_chosen);
    // The chosen pointers lead into buckets, and the subtraction below turns them back into
    // indices. The vector must therefore not grow or be reordered after the selection.
    for (const Bucket* b : chosen) {
        // A bucket is chosen once; its coins are not needed after this.
        Bucket& from = buckets[static_cast<size_t>(b - buckets.data())];
        std::move(from.coins.begin(), from.coins.end(), std::back_inserter(inputs));
        tx_size += b->size;
    }
    // Runs on the chosen coins alone, and before add_inputs takes them over.
    if (completion)
        for (TxInput& txin : inputs)
            completion->complete(txin);
    const size_t n_inputs = inputs.size();
    tx->add_inputs(std::move(inputs));

    const auto fee_for = [&](size_t count) {
        return fee_estimator(tx_size + count * CHANGE_OUTPUT_SIZE);
    };
    // Has to follow add_inputs, because the change is computed from the transaction's input value.
    auto [change, dust] = change_outputs(*tx, change_addrs, fee_for, dust_threshold);
    tx->add_outputs(std::move(change));
    tx->ephemeral.dust_to_fee = dust;

    if (is_verbose.load(std::memory_order_relaxed)) {
        print_error(fmt::format("using {} inputs", n_inputs));
        std::string descs;
        for (const Bucket* b : chosen)
            descs += (descs.empty() ? "" : ", ") + b->desc;
        print_error("using buckets:", "[" + descs + "]");
    }
    return tx;
}

// ---------------------------------------------------------------------------------------------
// CoinChooserPrivacy

std::vector<std::vector<const Bucket*>>
CoinChooserPrivacy::bucket_candidates(const std::vector<Bucket>& buckets,
                                      const Sufficient& sufficient) {
    std::vector<std::vector<size_t>> found;
    std::set<std::vector<size_t>> seen;
    // Sets are stored as sorted indices, so one found in two different orders counts once. found
    // keeps the order of discovery, which later decides between equal penalties.
    auto add = [&](std::vector<size_t> c) {
        if (seen.insert(c).second)
            found.push_back(std::move(c));
    };

    for (size_t n = 0; n < buckets.size(); ++n)
        if (sufficient(Totals{buckets[n].value, buckets[n].size}))
            add({n});

    if (!buckets.empty()) {
        // One bucket gets 1 attempt, two get 11, and from eleven buckets on the limit of 100
        // applies.
        const size_t attempts = std::min<size_t>(100, 10 * (buckets.size() - 1) + 1);
        // One permutation, shuffled again on every attempt.
        std::vector<size_t> permutation(buckets.size());
        for (size_t i = 0; i < permutation.size(); ++i)
            permutation[i] = i;
        for (size_t attempt = 0; attempt < attempts; ++attempt) {
            // Continues from the order the previous attempt left, so a result depends on the whole
            // run of draws before it.
            p->shuffle(permutation);
            Totals t;
            bool enough = false;
            for (size_t count = 0; count < permutation.size(); ++count) {
                const Bucket& b = buckets[permutation[count]];
                t.value = add_amounts(t.value, b.value);
                t.size += b.size;
                if (sufficient(t)) {
                    // Takes the shortest prefix of this order that suffices, then sorts it into
                    // the form that seen compares.
                    std::vector<size_t> c(permutation.begin(),
                                          permutation.begin() +
                                              static_cast<std::ptrdiff_t>(count + 1));
                    std::sort(c.begin(), c.end());
                    add(std::move(c));
                    enough = true;
                    break;
                }
            }
            // No prefix of this order sufficed, not even the full set of buckets. The exception
            // ends the whole search, including sets found so far.
            if (!enough)
                throw NotEnoughFunds();
        }
    }
    if (found.empty())
        throw NotEnoughFunds();

    // Strip: drop the smallest buckets while the rest still suffices.
    std::vector<std::vector<const Bucket*>> candidates;
    candidates.reserve(found.size());
    for (const auto& indices : found) {
        std::vector<const Bucket*> bkts;
        for (size_t i : indices)
            bkts.push_back(&buckets[i]);
        std::stable_sort(bkts.begin(), bkts.end(),
                         [](const Bucket* a, const Bucket* b) { return a->value < b->value; });
        // suffix[i] = totals of bkts[i:]
        std::vector<Totals> suffix(bkts.size() + 1);
        // Filled from the back so that one pass gives the totals of each tail; suffix[0] covers
        // the whole set.
        for (size_t i = bkts.size(); i-- > 0;) {
            suffix[i].value = add_amounts(suffix[i + 1].value, bkts[i]->value);
            suffix[i].size = suffix[i + 1].size + bkts[i]->size;
        }
        size_t keep_from = bkts.size() - 1; // a spend keeps at least one bucket
        // Ignoring fees, take values 1, 2, 5 and 10 with 12 needed. The tails after dropping one,
        // two and three buckets hold 17, 15 and 10; the third falls short, so the buckets worth 5
        // and 10 are kept.
        for (size_t i = 0; i + 1 < bkts.size(); ++i)
            if (!sufficient(suffix[i + 1])) {
                keep_from = i;
                break;
            }
        candidates.emplace_back(bkts.begin() + static_cast<std::ptrdiff_t>(keep_from), bkts.end());
    }
    return candidates;
}

std::vector<const Bucket*> CoinChooserPrivacy::choose_buckets(const std::vector<Bucket>& buckets,
                                                              const Sufficient& sufficient,
                                                              const Penalty& penalty) {
    const auto candidates = bucket_candidates(buckets, sufficient);
    size_t best = 0;
    // Index 0 exists because bucket_candidates throws when it finds nothing. The strict comparison
    // below keeps the earlier of two equal candidates, so the choice repeats for the same seed.
    double best_penalty = penalty(candidates[0]);
    for (size_t i = 1; i < candidates.size(); ++i) {
        const double pen = penalty(candidates[i]);
        if (pen < best_penalty) {
            best = i;
            best_penalty = pen;
        }
    }
    print_error("Bucket sets:", buckets.size());
    print_error("Winning penalty:", best_penalty);
    return candidates[best];
}

CoinChooserBase::Penalty
CoinChooserPrivacy::penalty_func(const std::vector<TxOutput>& outputs) const {
    int64_t smallest = 0, largest = 0, spent_amount = 0;
    for (size_t i = 0; i < outputs.size(); ++i) {
        const int64_t v = outputs[i].value;
        smallest = i == 0 ? v : std::min(smallest, v);
        largest = i == 0 ? v : std::max(largest, v);
        spent_amount = add_amounts(spent_amount, v);
    }
    // Change between 0.75 of the smallest payment and 1.33 of the largest costs nothing extra,
    // since its size does not set it apart from the payments.
    const double min_change = static_cast<double>(smallest) * 0.75;
    const double max_change = static_cast<double>(largest) * 1.33;
    // Captures by value because the function returned outlives these locals.
    return [=](const std::vector<const Bucket*>& bkts) {
        // The first bucket is free and each further one, which links another address to the spend,
        // costs 1. The other terms are measured against that.
        double badness = static_cast<double>(bkts.size()) - 1;
        int64_t total_input = 0;
        for (const Bucket* b : bkts)
            total_input += b->value;
        const double change = static_cast<double>(total_input - spent_amount);
        if (change < min_change) {
            // As long as the change is not negative this stays below 1, so change that is too
            // small weighs less than one more bucket. With min_change 750000 and no change it is
            // 750000 / 760000, about 0.99.
            badness += (min_change - change) / (min_change + 10000);
        } else if (change > max_change) {
            // Has no upper limit: an excess of max_change + 10000 costs as much as one more
            // bucket. With max_change 1330000, change of 2670000 adds 1340000 / 1340000 = 1.
            badness += (change - max_change) / (max_change + 10000);
            // 5 coins of excess weigh as much as one more address.
            badness += change / static_cast<double>(5 * COIN);
        }
        return badness;
    };
}

} // namespace zelvar
