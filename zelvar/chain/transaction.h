#pragma once
// Transactions and their byte formats. A `Transaction` holds the network form of a complete
// transaction, or the wallet's partial form of one that still lacks signatures (unsigned
// inputs carry their signer names, 0xff placeholders and the value of the coin they spend).
// Hex is parsed lazily into input records and output triples and written back whenever
// something changed. Also the little-endian byte stream the formats are built on, output
// script classification and the OP_RETURN output builders.
//
// Beyond the formats: the FORKID signature hash, signing with ECDSA or Schnorr from a map of
// keys, signatures made elsewhere (devices, cosigners), fee and size estimates, and the
// background fetch of the coins a foreign transaction spends.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/util.h"
#include "zelvar/chain/address.h"

namespace zelvar {

// Malformed transaction bytes (or amounts whose sum leaves the 64-bit range).
class SerializationError : public Error {
  public:
    explicit SerializationError(const std::string& text) : Error(text) {}
};

// An input value was needed and is absent (fees, signature hashes).
class InputValueMissing : public Error {
  public:
    explicit InputValueMissing(const std::string& text = "input value missing") : Error(text) {}
};

// a + b for amounts; SerializationError "transaction amounts out of range" on overflow.
int64_t add_amounts(int64_t a, int64_t b);

// ---------------------------------------------------------------------------------------------

// A growable byte buffer with a read cursor; all integers little-endian. Reads never go past
// the end: they fail with SerializationError "attempt to read past end of buffer".
class BCDataStream {
  public:
    BCDataStream() = default;
    explicit BCDataStream(bytes data) : input(std::move(data)) {}
    virtual ~BCDataStream() = default;

    bytes input;
    size_t read_cursor = 0;

    void clear();
    void write(byte_span data);
    bytes read_bytes(uint64_t length);
    // The same bytes without copying them; valid until `input` changes.
    byte_span read_span(uint64_t length);
    bool can_read_more() const;
    // Bytes left after the cursor.
    size_t remaining() const { return input.size() - read_cursor; }

    // Compact-size length, then the bytes.
    std::string read_string();
    void write_string(std::string_view text);

    int16_t read_int16();
    uint16_t read_uint16();
    int32_t read_int32();
    uint32_t read_uint32();
    int64_t read_int64();
    uint64_t read_uint64();
    void write_int16(int16_t v);
    void write_uint16(uint16_t v);
    void write_int32(int32_t v);
    void write_uint32(uint32_t v);
    void write_int64(int64_t v);
    void write_uint64(uint64_t v);

    uint64_t read_compact_size();
    // SerializationError "attempt to write size < 0" for a negative size.
    void write_compact_size(int64_t size);

  protected:
    uint64_t read_le(size_t width);
    void write_le(uint64_t v, size_t width);
};

// ---------------------------------------------------------------------------------------------

class Transaction;
using TransactionPtr = std::shared_ptr<Transaction>;

enum class TxInType { p2pkh, p2sh, p2pk, coinbase, unknown };

// "p2pkh", "p2sh", "p2pk", "coinbase", "unknown".
std::string_view txin_type_name(TxInType type);
// The type of a name; Error "Unknown txin type" for any other text.
TxInType txin_type_from_name(std::string_view name);

inline constexpr uint32_t DEFAULT_SEQUENCE = 0xfffffffe; // where `sequence` is absent

// The placeholder pushed for a missing signature.
inline constexpr std::string_view NO_SIGNATURE = "ff";

// One input of a transaction.
struct TxInput {
    std::optional<std::string> prevout_hash; // display-order hex
    std::optional<uint32_t> prevout_n;
    std::optional<uint32_t> sequence;
    TxInType type = TxInType::unknown;
    std::optional<std::variant<Address, UnknownAddress>> address;
    std::optional<std::vector<std::string>> x_pubkeys; // signer names, hex
    std::optional<std::vector<std::string>> pubkeys;   // hex, same order as x_pubkeys
    std::vector<std::string> signatures;               // one slot per key; "" = missing
    std::optional<int> num_sig;
    std::optional<int64_t> value;          // satoshis of the coin spent; 0 is a value
    std::optional<std::string> scriptSig;  // hex, written verbatim when present
    std::optional<std::string> scriptCode; // hex, for signing "unknown" inputs
    std::optional<bytes> redeemScript;
    std::shared_ptr<const Transaction> prev_tx;
    // Keys of a JSON input object that are none of the above, kept in their order.
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();

    uint32_t sequence_or_default() const { return sequence.value_or(DEFAULT_SEQUENCE); }
};

// JSON input objects (the form of the serialize/deserialize commands). The keys are the field
// names; "address" is display text; a missing signature slot is null; "redeemScript" is hex;
// "prev_tx" is the transaction's hex. A wrong JSON type is an Error naming the key.
void to_json(nlohmann::ordered_json& j, const TxInput& txin);
void from_json(const nlohmann::ordered_json& j, TxInput& txin);
void to_json(nlohmann::json& j, const TxInput& txin);
void from_json(const nlohmann::json& j, TxInput& txin);

// (type code, destination, value). Only Address, PublicKey and ScriptOutput destinations.
struct TxOutput {
    int type = TYPE_ADDRESS;
    Destination destination = UnknownAddress();
    int64_t value = 0;
};

struct DecodedOutput {
    int64_t value = 0;
    int type = TYPE_SCRIPT;
    Destination address = UnknownAddress();
    std::string scriptPubKey; // hex
    size_t prevout_n = 0;
};

// The result of parsing a transaction.
struct DecodedTransaction {
    int32_t version = 1;
    std::vector<TxInput> inputs;
    std::vector<DecodedOutput> outputs;
    uint32_t lockTime = 0;
};

// {"version", "inputs", "outputs": [{"value", "type", "address", "scriptPubKey",
// "prevout_n"}], "lockTime"}, destinations as display text.
void to_json(nlohmann::ordered_json& j, const DecodedTransaction& d);
void to_json(nlohmann::json& j, const DecodedTransaction& d);

// The decoded form of transaction hex: SerializationError for malformed bytes, ValueError for
// text that is not hex.
DecodedTransaction deserialize(std::string_view raw_hex);

// Whether hex reads as one whole transaction with complete inputs, walking its fields without
// building them: a cheap check for stored transactions that are parsed on first use. False
// for anything else, partial-form inputs included, which only the full parse can tell apart.
bool reads_as_complete_transaction(std::string_view raw_hex) noexcept;

// (type code, destination) of an output script.
std::pair<int, Destination> get_address_from_output_script(byte_span script);

// Hex m-of-n script over the given hex keys in the given order, without checking them (they
// may be signer names). ScriptError unless 1 <= m <= n <= 15.
std::string multisig_script(const std::vector<std::string>& public_keys, int m);

// Raw hex of pasted text: hex itself, or the "hex" of a JSON object. ValueError otherwise
// ("empty string" for blank text).
std::string tx_from_str(std::string_view text);

// Zero-value OP_RETURN outputs.
class OPReturn {
  public:
    class Error : public zelvar::Error {
      public:
        explicit Error(const std::string& text) : zelvar::Error(text) {}
    };
    class TooLarge : public Error {
      public:
        explicit TooLarge(const std::string& text) : Error(text) {}
    };
    // OP_RETURN and the minimal push of the UTF-8 text (at most 220 bytes).
    static TxOutput output_for_stringdata(std::string_view op_return);
    static TxOutput output_for_stringdata(const std::string& op_return) {
        return output_for_stringdata(std::string_view(op_return));
    }
    static TxOutput output_for_stringdata(const char* op_return) {
        return output_for_stringdata(std::string_view(op_return));
    }
    // Error "OP_RETURN parameter needs to be of type str!" for JSON that is not text.
    static TxOutput output_for_stringdata(const nlohmann::json& op_return);
    // 0x6a followed by the bytes of the hex ("empty" for none); at most 223 bytes in all.
    static TxOutput output_for_rawhex(std::string_view op_return);
    static TxOutput output_for_rawhex(const std::string& op_return) {
        return output_for_rawhex(std::string_view(op_return));
    }
    static TxOutput output_for_rawhex(const char* op_return) {
        return output_for_rawhex(std::string_view(op_return));
    }
    static TxOutput output_for_rawhex(const nlohmann::json& op_return);
};

// ---------------------------------------------------------------------------------------------
// Keys for signing

// A 32-byte secret key that wipes its bytes when it goes away (copies wipe their own).
class SecretKey {
  public:
    SecretKey() = default;
    // ValueError "secret key must be 32 bytes" for any other length.
    explicit SecretKey(byte_span secret);
    SecretKey(const SecretKey& other) = default;
    SecretKey& operator=(const SecretKey& other);
    ~SecretKey();

    byte_span data() const { return {bytes_.data(), bytes_.size()}; }
    const std::array<uint8_t, 32>& array() const { return bytes_; }
    bool operator==(const SecretKey& other) const;

  private:
    std::array<uint8_t, 32> bytes_{};
};

// A secret and whether its public key is used compressed.
struct KeyPair {
    SecretKey secret;
    bool compressed = true;
};

// Public key hex, or signer name hex, to its key pair.
using KeyPairMap = std::map<std::string, KeyPair>;

// The strict DER of the same ECDSA signature with s replaced by n - s when it is above n/2
// (the network accepts only low S). Absent when `der` is not strict DER.
std::optional<bytes> normalize_der_signature(byte_span der);

// The only hash type: SIGHASH_ALL | SIGHASH_FORKID.
inline constexpr uint32_t SIGHASH_FORKID = 0x40;
inline constexpr uint32_t FORKID = 0;
inline constexpr uint32_t SIGHASH_ALL_FORKID = 0x41;

// ---------------------------------------------------------------------------------------------
// Partners of the background input fetch, implemented by the network and the wallet

class TxFetchNetwork {
  public:
    // Receives a server answer: an object with "result", or with "error".
    using Callback = std::function<void(const nlohmann::json& response)>;
    using CallbackPtr = std::shared_ptr<Callback>;

    virtual ~TxFetchNetwork() = default;
    // Queues a request on a random connected server (`random_server`) or the main server. The
    // callback runs on the network thread; its pointer identifies it for cancel_requests.
    virtual void queue_request(const std::string& method, const nlohmann::json& params,
                               bool random_server, CallbackPtr callback) = 0;
    // The server's chain height, 0 when not known.
    virtual int get_server_height() = 0;
    // Forgets every request still queued for this callback.
    virtual void cancel_requests(const CallbackPtr& callback) = 0;
};

class TxFetchWallet {
  public:
    virtual ~TxFetchWallet() = default;
    // The hex of one of the wallet's own transactions, absent when unknown.
    virtual std::optional<std::string> get_raw_tx(const std::string& txid) = 0;
    virtual int get_local_height() = 0;
    // Absent when the wallet runs offline.
    virtual std::shared_ptr<TxFetchNetwork> network() = 0;
};

// What the fetch thread shares with its transaction, under `mutex`.
struct TxFetchJob; // one run of the background input fetch, defined with it
struct TxFetchState {
    mutable Mutex mutex;
    std::vector<TxInput> fetched_inputs GUARDED_BY(mutex); // records completed by the input fetch
    // Present while a fetch runs; identity = current run.
    std::shared_ptr<TxFetchJob> _fetch GUARDED_BY(mutex);
    std::optional<int> block_height GUARDED_BY(mutex); // height of the transaction's block
};

// Scratch state of a transaction that is never serialised.
struct TxEphemeral {
    std::shared_ptr<TxFetchState> fetch = std::make_shared<TxFetchState>();
    std::optional<int64_t> dust_to_fee; // change too small to keep, given to the fee
    bool warned_low_fee_already = false;
};

// A transaction. Held by shared_ptr and compared by identity; clone() makes a copy.
//
// States: raw only (not yet parsed), parsed (the lists equal raw's content), edited (lists
// changed, raw absent until the next write). The first read of the lists parses raw; that
// hidden write is guarded, so stored transactions may be read from several threads. Editing
// is for one thread at a time.
class Transaction : public PrintError {
  public:
    Transaction() = default;
    // Hex text, trimmed (empty means absent). ValueError for text that is not hex.
    explicit Transaction(std::string_view raw, bool sign_schnorr = false);
    explicit Transaction(const std::string& raw, bool sign_schnorr = false)
        : Transaction(std::string_view(raw), sign_schnorr) {}
    explicit Transaction(const char* raw, bool sign_schnorr = false)
        : Transaction(std::string_view(raw), sign_schnorr) {}
    // Hex text, an object whose "hex" is the hex, or null; anything else is Error "cannot
    // initialize transaction".
    explicit Transaction(const nlohmann::json& raw, bool sign_schnorr = false);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() override; // abandons a running input fetch

    // Unsigned transaction of the records (taken over as they are) and outputs.
    static TransactionPtr from_io(std::vector<TxInput> inputs, std::vector<TxOutput> outputs,
                                  uint32_t locktime = 0, bool sign_schnorr = false);
    // A separate transaction with the same content, flags and output_info (not ephemeral).
    TransactionPtr clone() const;

    std::string diagnostic_name() const override { return "transaction"; }

    // The stored hex, absent in the edited state.
    std::optional<std::string> raw() const;
    // The text form: raw, written first when absent.
    std::string str() const;

    // The lists, parsing raw on first use (SerializationError for malformed bytes).
    const std::vector<TxInput>& inputs() const;
    const std::vector<TxOutput>& outputs() const;
    // The lists for changing them: the transaction becomes edited (raw is dropped).
    std::vector<TxInput>& edit_inputs();
    std::vector<TxOutput>& edit_outputs();

    int32_t version() const;
    uint32_t locktime() const;
    void set_version(int32_t version);
    void set_locktime(uint32_t locktime);
    bool sign_schnorr() const { return sign_schnorr_; }
    void set_sign_schnorr(bool flag) { sign_schnorr_ = flag; }

    // Parses raw once: absent when raw is absent or already parsed.
    std::optional<DecodedTransaction> deserialize();
    // Replaces raw and parses it afresh.
    void update(std::string_view raw);

    void add_inputs(std::vector<TxInput> inputs);
    // Error for an UnknownAddress or empty destination.
    void add_outputs(std::vector<TxOutput> outputs);

    static std::string pay_script(const Destination& destination);
    // BIP 69 order: inputs by (prevout_hash, prevout_n), outputs by (value, script).
    void BIP_LI01_sort();

    // Hex in partial form, or the size-estimate form.
    std::string serialize(bool estimate_size = false) const;
    static std::string serialize_input(const TxInput& txin, std::string_view script_hex,
                                       bool estimate_size = false);
    static std::string serialize_output(const TxOutput& output);
    static std::string serialize_outpoint(const TxInput& txin);
    static std::string input_script(const TxInput& txin, bool estimate_size = false,
                                    bool sign_schnorr = false);
    // (keys, signatures) pushed by the input script.
    static std::pair<std::vector<std::string>, std::vector<std::string>>
    get_siglist(const TxInput& txin, bool estimate_size = false, bool sign_schnorr = false);
    // (pubkeys, x_pubkeys); when pubkeys is absent they are derived from the signer names,
    // sorted by key and stored back into the record.
    static std::pair<std::vector<std::string>, std::vector<std::string>>
    get_sorted_pubkeys(TxInput& txin);
    static bool is_txin_complete(const TxInput& txin);

    // (signatures present, signatures required) over the non-coinbase inputs.
    std::pair<int64_t, int64_t> signature_count() const;
    bool is_complete() const;
    // Display-order id; absent while incomplete.
    std::optional<std::string> txid() const;
    // The id of raw as it stands (for complete network-form hex), else txid().
    std::optional<std::string> txid_fast() const;
    static std::string _txid(std::string_view raw_hex);
    static std::string _txid(byte_span raw);

    std::vector<std::pair<Destination, int64_t>> get_outputs() const;
    std::vector<Destination> get_output_addresses() const;
    bool has_address(const Destination& destination) const;
    bool is_final() const;
    // {"hex", "complete", "final"}: the transaction's form in command results and files.
    nlohmann::json as_dict();

    // --- Signature hash -----------------------------------------------------------------

    struct CommonSighash {
        bytes hashPrevouts, hashSequence, hashOutputs; // 32 bytes each
    };
    // The parts every input's preimage shares. With `use_cache`, a triple computed for the
    // same input and output counts is reused; a fresh one is always remembered.
    CommonSighash calc_common_sighash(bool use_cache = false) const;
    void invalidate_common_sighash_cache();
    // Hex of the preimage of input i. Error "other hashtypes not supported; submit a PR to fix
    // this!" unless the low byte of nHashType is 0x41; InputValueMissing without a value.
    std::string serialize_preimage(size_t i, uint32_t nHashType = SIGHASH_ALL_FORKID,
                                   bool use_cache = false) const;
    // Hex script code of an input; Error "Unknown txin type" for coinbase inputs.
    static std::string get_preimage_script(const TxInput& txin);

    // --- Signing --------------------------------------------------------------------------

    // Signs every slot whose key (or signer name) is in the map, up to each input's num_sig,
    // then rewrites raw. Multisig inputs always get ECDSA: the network refuses Schnorr there.
    void sign(const KeyPairMap& keypairs, bool use_cache = false);
    // Signatures made elsewhere, hex without the hash-type byte, one per input. Each is stored
    // in every slot whose key verifies it; DER ones are stored low-S. Error "expected {}
    // signatures; got {}" on a count mismatch.
    void update_signatures(const std::vector<std::string>& signatures);
    // A 64-byte signature is Schnorr, anything else DER ECDSA. False for a bad key, bad
    // encoding or a failed check, the reason put at the front of `reasons`. Error "bad
    // arguments to verify_signature" for empty arguments or a digest that is not 32 bytes.
    static bool verify_signature(byte_span pubkey, byte_span sig, byte_span digest,
                                 std::deque<std::string>* reasons = nullptr);
    // True when a signature of that input is a Schnorr one (130 hex digits).
    bool is_schnorr_signed(size_t input_index) const;

    // --- Amounts and sizes -------------------------------------------------------------

    // Sum of the input values, preferring fetched records; InputValueMissing when one lacks it.
    int64_t input_value() const;
    int64_t output_value() const;
    // 0 when the first input is a coinbase, else inputs minus outputs.
    int64_t get_fee() const;
    // Bytes of the size-estimate form when incomplete or raw is absent, else of raw.
    size_t estimated_size() const;
    static size_t estimated_input_size(const TxInput& txin, bool sign_schnorr = false);

    // --- Background input fetch ---------------------------------------------------------

    using FetchDone = std::function<void()>;
    using FetchProgress = std::function<void(int percent)>;
    // Fills address and value of every input from the previous transactions (shared cache,
    // the wallet, then the network) on a background thread. True when started, false when
    // there was nothing to do. `done` and `progress` run on the fetch thread; `done` only when
    // this run finishes as the current one. `timeout` bounds the wait for each answer.
    bool fetch_input_data(std::shared_ptr<TxFetchWallet> wallet, FetchDone done = {},
                          FetchProgress progress = {}, bool force = false, bool use_network = true,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // One record per input, or empty. While a fetch runs (and completeness is not required) the
    // records found so far followed by the transaction's own; after a complete fetch all of
    // them; a partial list left by an abandoned fetch is never returned.
    std::vector<TxInput> fetched_inputs(bool require_complete = false) const;
    // Abandons the running fetch; true when one was running.
    bool fetch_cancel();
    // The height of the transaction's block as learnt by the fetch.
    std::optional<int> fetched_block_height() const;

    // The process-wide "TransactionFetchCache" of unparsed copies, keyed by txid.
    static TransactionPtr tx_cache_get(const std::string& txid);
    // Error "Please pass a tx which has a valid .raw attribute!" when raw is absent.
    static void tx_cache_put(const Transaction& tx, std::optional<std::string> txid = {});

    // Filled by the wallet before hardware signing: change address → its derivation facts.
    nlohmann::json output_info = nlohmann::json::object();
    TxEphemeral ephemeral;

  private:
    // Cached parts of the signature hash, with the counts they were computed for.
    struct SighashCache {
        bytes hashPrevouts, hashSequence, hashOutputs;
        size_t n_inputs = 0, n_outputs = 0;
    };

    void ensure_parsed() const;
    void parse_locked() const REQUIRES(mutex_);
    // Preimage of input i over the given common parts (the inputs are parsed).
    bytes preimage_bytes(size_t i, const CommonSighash& common) const;
    bytes digest_of_input(size_t i, const CommonSighash& common) const;
    // Writes raw from the lists after a change of signatures.
    void rewrite_raw();
    void mark_edited();
    bytes serialize_bytes_locked(bool estimate_size) const;

    // Guards raw and the lazy parse. The lists are written only by the parse (under it) and by
    // edits (one thread), then read without it once `parsed_` is set.
    mutable Mutex mutex_;
    mutable std::atomic<bool> parsed_{true}; // lists present (false while raw is unparsed)
    mutable std::optional<std::string> raw_ GUARDED_BY(mutex_);
    mutable std::vector<TxInput> inputs_;
    mutable std::vector<TxOutput> outputs_;
    mutable int32_t version_ = 1;
    mutable uint32_t locktime_ = 0;
    mutable std::optional<SighashCache> sighash_cache_ GUARDED_BY(mutex_); // forgotten by parses
    bool sign_schnorr_ = false;
};

} // namespace zelvar
