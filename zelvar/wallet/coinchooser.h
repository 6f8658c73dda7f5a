#pragma once
// Coin selection for spends. Coins are grouped by address into buckets that are always spent
// whole; among candidate bucket sets the privacy chooser prefers the fewest addresses and
// change that looks like the payment. Large change is split into several randomly sized,
// rounded outputs; change below the dust limit goes to the fee. All randomness comes from a
// generator seeded by the coins themselves, so the same coins always give the same choice.
//
// Also the payment-output form of spends, whose value may be "everything left", and the hooks
// through which plug-ins take part in building a spend.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zelvar/base/hooks.h"
#include "zelvar/base/util.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/transaction.h"

namespace zelvar {

class Abstract_Wallet;
class RandomSource; // zelvar/crypto/random.h: the injectable random source of spends

// The value "!" of a payment output: it receives everything the other outputs and the fee
// leave.
struct SpendMax {
    bool operator==(const SpendMax&) const = default;
};

using PaymentValue = std::variant<int64_t, SpendMax>;

// (type code, destination, value) of a payment.
struct PaymentOutput {
    int type = TYPE_ADDRESS;
    Destination destination = UnknownAddress();
    PaymentValue value = int64_t{0};
};

// Size in bytes → fee in satoshis.
using FeeEstimator = std::function<int64_t(size_t)>;

namespace hooks {
// Asked for change addresses when the caller gives none; a non-empty list answers.
inline Hook<std::optional<std::vector<Address>>(Abstract_Wallet&)> get_change_addrs{
    "get_change_addrs", HookThread::any};
// The finished unsigned transaction, before it is handed back.
inline Hook<void(Abstract_Wallet&, Transaction&)> make_unsigned_transaction{
    "make_unsigned_transaction", HookThread::any};
} // namespace hooks

// A deterministic byte generator: a pool refilled from a chain of SHA-256 hashes.
class PRNG {
  public:
    // `sha` starts as the SHA-256 of the seed.
    explicit PRNG(byte_span seed);
    explicit PRNG(std::string_view seed_text);

    // The next k bytes.
    bytes get_bytes(size_t k);
    // start + a big-endian draw reduced modulo end - start; `start` when end <= start. The
    // range must stay below 2^56.
    int64_t randint(int64_t start, int64_t end);
    // The element at randint(0, size); the sequence must not be empty.
    template <class T> const T& choice(const std::vector<T>& seq) {
        return seq.at(static_cast<size_t>(randint(0, static_cast<int64_t>(seq.size()))));
    }
    // Downward Fisher-Yates.
    template <class T> void shuffle(std::vector<T>& list) {
        for (size_t i = list.size(); i-- > 1;) {
            const auto j = static_cast<size_t>(randint(0, static_cast<int64_t>(i) + 1));
            std::swap(list[i], list[j]);
        }
    }

  private:
    uint8_t next_byte();

    bytes sha_;
    bytes pool_;
    size_t pool_pos_ = 0; // bytes before this position were handed out
};

// Coins spent together: `desc` is the grouping key (the address's storage text), `size` the
// sum of the coins' estimated input sizes, `value` their total.
struct Bucket {
    std::string desc;
    size_t size = 0;
    int64_t value = 0;
    std::vector<TxInput> coins;
};

// How the chooser learns the sizes of coins whose records lack their signer info, and completes
// the ones it spends: a wallet's coin list can be far longer than any spend of it.
struct CoinCompletion {
    // The estimated size of the coin's completed input (Transaction::estimated_input_size).
    std::function<size_t(const TxInput&)> estimated_size;
    std::function<void(TxInput&)> complete;
};

class CoinChooserBase : public PrintError {
  public:
    // Bytes one pay-to-address change output adds to the size estimate.
    static constexpr size_t CHANGE_OUTPUT_SIZE = 34;

    // The payment transaction with the chosen coins (completed input records with address and
    // value) as inputs and the change outputs appended, paid to `change_addrs` in order.
    // NotEnoughFunds when the coins cannot pay the outputs and the fee. The change given to
    // the fee as dust is in ephemeral.dust_to_fee. With `completion`, the coins' sizes come
    // from it and the chosen coins are completed by it.
    // The coins are taken by value: a caller done with its list moves it in, and the chosen
    // ones move on into the transaction.
    TransactionPtr make_tx(std::vector<TxInput> coins, const std::vector<TxOutput>& outputs,
                           const std::vector<Address>& change_addrs,
                           const FeeEstimator& fee_estimator, int64_t dust_threshold,
                           bool sign_schnorr = false, const CoinCompletion* completion = nullptr);

    // Change amounts for up to `count` outputs; `fee_for` gives the fee for k change outputs.
    // Their sum never exceeds the surplus of `tx` (inputs minus outputs) less that fee.
    std::vector<int64_t> change_amounts(const Transaction& tx, size_t count,
                                        const std::function<int64_t(size_t)>& fee_for);

    // The generator of the current make_tx; tests may seed one directly.
    std::optional<PRNG> p;

  protected:
    // (value, size) totals of a set of buckets.
    struct Totals {
        int64_t value = 0;
        size_t size = 0;
    };
    using Sufficient = std::function<bool(const Totals&)>;
    using Penalty = std::function<double(const std::vector<const Bucket*>&)>;

    // Takes the coins out of `coins`.
    std::vector<Bucket> bucketize_coins(std::vector<TxInput>&& coins, bool sign_schnorr,
                                        const CoinCompletion* completion = nullptr) const;
    virtual std::vector<const Bucket*> choose_buckets(const std::vector<Bucket>& buckets,
                                                      const Sufficient& sufficient,
                                                      const Penalty& penalty) = 0;
    virtual Penalty penalty_func(const std::vector<TxOutput>& outputs) const = 0;

  private:
    // (change outputs, dust)
    std::pair<std::vector<TxOutput>, int64_t>
    change_outputs(const Transaction& tx, const std::vector<Address>& change_addrs,
                   const std::function<int64_t(size_t)>& fee_for, int64_t dust_threshold);
};

// Penalises every extra address and change far from the payment's own amounts.
// Candidates are every bucket sufficient alone plus the shortest sufficient prefixes of
// shuffled bucket orders, each stripped of the buckets it does not need.
class CoinChooserPrivacy : public CoinChooserBase {
  public:
    std::string diagnostic_name() const override { return "CoinChooserPrivacy"; }

  protected:
    // Candidate sets as bucket indices, in the order found, each set once; then stripped.
    std::vector<std::vector<const Bucket*>> bucket_candidates(const std::vector<Bucket>& buckets,
                                                              const Sufficient& sufficient);
    std::vector<const Bucket*> choose_buckets(const std::vector<Bucket>& buckets,
                                              const Sufficient& sufficient,
                                              const Penalty& penalty) override;
    Penalty penalty_func(const std::vector<TxOutput>& outputs) const override;
};

} // namespace zelvar
