/*
 * Reads, edits and writes transactions, including partly signed ones, whose incomplete inputs
 * carry signature slots, signer names and a value. A Transaction holds its hex text, its parsed
 * fields or both: the text is parsed when a field is first needed, an edit drops the text, and
 * str() builds it again. parse_tx and serialize_parts are two directions of one format, so a
 * change in one needs its match in the other. The atomic parsed_ tells readers that the fields are
 * filled, and the mutex covers parsing and the cached text. Input records also travel as JSON.
 */
#include "zelvar/chain/transaction.h"
#include "zelvar/chain/transaction_bytes.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <tuple>

#include "zelvar/base/i18n.h"
#include "zelvar/base/json_depth.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/xpubkey.h"

namespace zelvar {

namespace txbytes {

// Least significant byte first: 0x0102 with width 2 gives 02 01. Bytes of v beyond the width are
// dropped, so the caller picks one that holds the value. Above 8 the shift would reach 64 bits,
// which is undefined.
void put_le(bytes& out, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Takes the shortest form: one byte up to 252, otherwise a marker and 2, 4 or 8 bytes. 252 becomes
// fc, 253 becomes fd fd 00, and 65536 becomes fe 00 00 01 00.
void put_compact_size(bytes& out, uint64_t n) {
    if (n < 253) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x10000) {
        out.push_back(0xfd);
        put_le(out, n, 2);
    } else if (n < 0x100000000ULL) {
        out.push_back(0xfe);
        put_le(out, n, 4);
    } else {
        out.push_back(0xff);
        put_le(out, n, 8);
    }
}

void append(bytes& out, byte_span data) { out.insert(out.end(), data.begin(), data.end()); }

// Writes the 36 bytes that name the spent output. Both checks come before the first write, and the
// length check keeps a hash of another size from shifting everything after it.
void put_outpoint(bytes& out, const TxInput& txin) {
    if (!txin.prevout_hash || !txin.prevout_n)
        throw Error("input without previous output");
    const bytes h = hash_decode(*txin.prevout_hash);
    if (h.size() != 32)
        throw Error("prevout_hash must be 32 bytes");
    append(out, h);
    put_le(out, *txin.prevout_n, 4);
}

} // namespace txbytes

namespace {

constexpr const char* PAST_END = "attempt to read past end of buffer";

// Smallest encodings, used to refuse counts that the remaining bytes cannot hold.
constexpr size_t MIN_INPUT_SIZE = 32 + 4 + 1 + 4;
// An output with an empty script has 8 bytes of value and a one-byte length, 9 in all. The input
// size above is reckoned the same way and comes to 41.
constexpr size_t MIN_OUTPUT_SIZE = 8 + 1;

using txbytes::append;
using txbytes::put_compact_size;
using txbytes::put_le;
using txbytes::put_outpoint;

// A signature slot is always written as a plain data push: the single-opcode forms of a
// minimal push would turn a one-byte slot into something the reader no longer sees as a push.
void put_signature_push(bytes& out, std::string_view sig_hex) {
    append(out, push_script_bytes(bfh(sig_hex), /*minimal=*/false));
}

// Two digits for each byte, so the text decodes to n bytes.
std::string zeros_hex(size_t n) { return std::string(2 * n, '0'); }

// Covers the direct pushes and the PUSHDATA opcodes. OP_0 is not among them, which is how
// parse_scriptSig tells the start of a p2sh input from a signature slot.
bool is_push_op(uint8_t op) { return op >= 0x01 && op <= OP_PUSHDATA4; }

// Signer names that cannot be resolved stand for themselves.
std::string safe_parse_pubkey(const std::string& x_pubkey) {
    try {
        return xpubkey_to_pubkey(x_pubkey);
    } catch (const std::bad_alloc&) {
        // Running out of memory says nothing about the name, so it is passed on and not taken for
        // a name that cannot be resolved.
        throw;
    } catch (const std::exception&) {
        return x_pubkey;
    }
}

// The flag is tested first, so no hex is built for scripts when nobody reads the log.
void log_unparsed_script(byte_span script) {
    if (is_verbose.load(std::memory_order_relaxed))
        print_error("[transaction]", "cannot find address in input script", bh2u(script));
}

// The slot of a pushed signature: the placeholder 0xff (or nothing at all) is a missing one.
std::string signature_slot(const std::optional<bytes>& data) {
    if (!data || (data->size() == 1 && (*data)[0] == 0xff))
        return {};
    return bh2u(*data);
}

// x_pubkeys[i] is the name found in the script and pubkeys[i] the key it resolves to. redeemScript
// is rebuilt from the resolved keys, so it can differ from the bytes that were parsed.
struct RedeemScript {
    int m = 0;
    std::vector<std::string> x_pubkeys, pubkeys;
    bytes redeemScript;
};

// m, the names, their keys and the rebuilt script of an m-of-n script over signer names;
// throws when the script is anything else.
RedeemScript parse_redeemScript(byte_span script) {
    const auto ops = Script::get_ops(script);
    // Without this, ops.size() - 2 below would wrap around for an empty script.
    if (ops.size() < 3)
        throw ScriptError("not a multisig script");
    const uint8_t op_m = ops.front().op, op_n = ops[ops.size() - 2].op;
    if (op_m < OP_1 || op_m > OP_16 || op_n < OP_1 || op_n > OP_16)
        throw ScriptError("not a multisig script");
    RedeemScript r;
    // OP_1 to OP_16 are consecutive opcodes, so OP_2 gives 2.
    r.m = op_m - OP_1 + 1;
    const size_t n = static_cast<size_t>(op_n - OP_1 + 1);
    // Expected are m, the n keys, n and the closing opcode: a 2-of-3 script has 3 + 3 = 6 entries.
    if (ops.size() != n + 3 || ops.back().op != OP_CHECKMULTISIG)
        throw ScriptError("not a multisig script");
    std::vector<bytes> keys;
    for (size_t i = 1; i <= n; ++i) {
        if (!is_push_op(ops[i].op))
            throw ScriptError("not a multisig script");
        r.x_pubkeys.push_back(bh2u(*ops[i].data));
        r.pubkeys.push_back(safe_parse_pubkey(r.x_pubkeys.back()));
        keys.push_back(bfh(r.pubkeys.back()));
    }
    r.redeemScript = Script::multisig_script(r.m, keys);
    return r;
}

// Recognises the input scripts this wallet writes. Scripts of any other shape are logged and
// leave the record as it was ("unknown").
void parse_scriptSig(TxInput& d, byte_span script) {
    std::vector<ScriptOp> ops;
    try {
        ops = Script::get_ops(script);
    } catch (const ScriptError&) {
        log_unparsed_script(script);
        return;
    }
    const bool all_pushes = !ops.empty() && std::all_of(ops.begin(), ops.end(),
                                                        [](auto& o) { return is_push_op(o.op); });

    // A lone push is read as a p2pk input. Such a script carries a signature and no key, so the
    // key lists get the text "(pubkey)" and the address stays absent.
    if (ops.size() == 1 && all_pushes) {
        d.type = TxInType::p2pk;
        // Read back the placeholder the writer uses for a missing slot, like the other forms.
        d.signatures = {signature_slot(ops[0].data)};
        d.num_sig = 1;
        d.x_pubkeys = std::vector<std::string>{"(pubkey)"};
        d.pubkeys = std::vector<std::string>{"(pubkey)"};
        return;
    }

    // A signature followed by a signer name. The name is resolved before d is touched, so a second
    // push that is no usable name leaves the record unknown.
    if (ops.size() == 2 && all_pushes) {
        const std::string x_pubkey = bh2u(*ops[1].data);
        std::optional<std::pair<std::string, Address>> resolved;
        try {
            resolved = xpubkey_to_address(x_pubkey);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception&) {
            log_unparsed_script(script);
            return;
        }
        d.type = TxInType::p2pkh;
        d.signatures = {signature_slot(ops[0].data)};
        d.x_pubkeys = std::vector<std::string>{x_pubkey};
        d.pubkeys = std::vector<std::string>{resolved->first};
        d.num_sig = 1;
        d.address = resolved->second;
        return;
    }

    // The leading OP_0, no push by is_push_op, keeps this shape apart from the two above. The
    // signature slots follow it, and the last push is the redeem script.
    const bool p2sh_shape =
        ops.size() >= 2 && ops[0].op == OP_0 &&
        std::all_of(ops.begin() + 1, ops.end(), [](auto& o) { return is_push_op(o.op); });
    if (!p2sh_shape) {
        log_unparsed_script(script);
        return;
    }
    // Done before d is changed. When the last push is no multisig script this throws, and
    // parse_input then marks the input unknown.
    RedeemScript r = parse_redeemScript(*ops.back().data);
    std::vector<std::string> sigs;
    // Leaves out the OP_0 in front and the script at the end. A missing signature keeps its place
    // as an empty slot.
    for (size_t i = 1; i + 1 < ops.size(); ++i)
        sigs.push_back(signature_slot(ops[i].data));
    d.type = TxInType::p2sh;
    d.num_sig = r.m;
    d.signatures = std::move(sigs);
    d.x_pubkeys = std::move(r.x_pubkeys);
    d.pubkeys = std::move(r.pubkeys);
    d.address = Address::from_multisig_script(r.redeemScript);
    d.redeemScript = std::move(r.redeemScript);
}

// A cosigner's high-S signature verifies but would be refused at broadcast: slots of an
// incomplete input hold the low-S form. Schnorr and unparsable slots stay as they are.
void normalize_slots(TxInput& d) {
    for (auto& sig : d.signatures) {
        // 130 hex digits are 65 bytes: a 64-byte Schnorr signature and its hash type.
        if (sig.empty() || sig.size() == 130 || !is_hex_text(sig))
            continue;
        const bytes full = bfh(sig);
        // The last byte is the hash type and no part of the DER signature, so it is set aside here
        // and put back unchanged.
        const std::optional<bytes> low =
            normalize_der_signature(byte_span(full.data(), full.size() - 1));
        if (!low)
            continue;
        std::string fixed = bh2u(*low);
        fixed += bh2u(byte_span(&full.back(), 1));
        sig = std::move(fixed);
    }
}

// Reads one input in wire order and works out its kind from the script. Whether an 8-byte value
// follows depends on that result, so this function and put_input must agree on which inputs are
// incomplete; otherwise everything after the input is read from the wrong place.
TxInput parse_input(BCDataStream& vds) {
    TxInput d;
    const byte_span prevout = vds.read_span(32);
    // On the wire the hash stands in the reverse of its usual hex display, so the bytes are turned
    // round.
    d.prevout_hash = bh2u(bytes(prevout.rbegin(), prevout.rend()));
    d.prevout_n = vds.read_uint32();
    // The span points into vds and stays valid because nothing is written to vds during the parse.
    const byte_span script = vds.read_span(vds.read_compact_size());
    d.sequence = vds.read_uint32();
    d.address = UnknownAddress();
    // A previous hash of zeros marks a coinbase. Its script is free data, so it is kept as hex and
    // not searched for signatures.
    if (std::all_of(prevout.begin(), prevout.end(), [](uint8_t b) { return b == 0; })) {
        d.type = TxInType::coinbase;
        d.scriptSig = bh2u(script);
        return d;
    }
    d.x_pubkeys = std::vector<std::string>{};
    d.pubkeys = std::vector<std::string>{};
    d.address.reset();
    d.type = TxInType::unknown;
    // With zero signatures wanted, is_txin_complete answers yes. An unrecognised input therefore
    // keeps its script word for word, and no value is read after it.
    d.num_sig = 0;
    d.scriptSig = bh2u(script);
    try {
        parse_scriptSig(d, script);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // A script that cannot be understood affects this input only; reading goes on with the
        // next one.
        print_error("[transaction]", fmt::format("Failed to parse tx input {}:{}: {}",
                                                 *d.prevout_hash, *d.prevout_n, e.what()));
        d.address = UnknownAddress();
        d.type = TxInType::unknown;
    }
    if (!Transaction::is_txin_complete(d)) {
        // The script is dropped so that input_script_bytes builds it anew from the slots as
        // signatures arrive. The value comes right after the sequence, where put_input writes it.
        d.scriptSig.reset();
        d.value = static_cast<int64_t>(vds.read_uint64());
        normalize_slots(d);
    }
    return d;
}

TxOutput parse_output(BCDataStream& vds) {
    TxOutput o;
    o.value = vds.read_int64();
    const byte_span script = vds.read_span(vds.read_compact_size());
    auto [type, destination] = get_address_from_output_script(script);
    o.type = type;
    o.destination = std::move(destination);
    return o;
}

// A count read from the bytes, refused at once when the bytes left cannot hold that many items.
// Nothing is reserved from it: the lists grow only as items are actually read.
uint64_t read_count(BCDataStream& vds, size_t min_item_size) {
    const uint64_t n = vds.read_compact_size();
    // Dividing avoids the overflow that n * min_item_size could have. With 100 bytes left and 41
    // for each input, a count above 2 is refused.
    if (n > vds.remaining() / min_item_size)
        throw SerializationError(PAST_END);
    return n;
}

struct Parsed {
    int32_t version = 1;
    std::vector<TxInput> inputs;
    std::vector<TxOutput> outputs;
    uint32_t locktime = 0;
};

// Reads version, inputs, outputs and lock time in this order and demands that the bytes end there.
// Everything goes into a local result, so a throw hands nothing half-read to the caller.
Parsed parse_tx(bytes raw) {
    BCDataStream vds(std::move(raw));
    Parsed p;
    p.version = vds.read_int32();
    const uint64_t n_vin = read_count(vds, MIN_INPUT_SIZE);
    for (uint64_t i = 0; i < n_vin; ++i)
        p.inputs.push_back(parse_input(vds));
    const uint64_t n_vout = read_count(vds, MIN_OUTPUT_SIZE);
    int64_t total = 0;
    for (uint64_t i = 0; i < n_vout; ++i) {
        p.outputs.push_back(parse_output(vds));
        // The sum is not kept; adding up serves only to refuse outputs whose total leaves the
        // signed 64-bit range.
        total = add_amounts(total, p.outputs.back().value);
    }
    p.locktime = vds.read_uint32();
    if (vds.can_read_more())
        throw SerializationError("extra junk at the end");
    return p;
}

// prevout_n is the output's own index, the number by which a later input would name it.
DecodedOutput decode_output(const TxOutput& o, size_t n) {
    DecodedOutput d;
    d.value = o.value;
    d.type = o.type;
    d.address = o.destination;
    d.scriptPubKey = bh2u(to_script(o.destination));
    d.prevout_n = n;
    return d;
}

// Called by from_io and add_outputs before they take anything over. The second test is for a
// destination that is of the script kind but holds a null pointer.
void check_output(const TxOutput& o) {
    if (std::holds_alternative<UnknownAddress>(o.destination))
        throw Error("an output cannot pay to an unknown address");
    if (auto* s = std::get_if<ScriptOutputPtr>(&o.destination); s && !*s)
        throw Error("an output needs a script");
}

bytes output_script(const Destination& d) { return to_script(d); }

void put_input(bytes& out, const TxInput& txin, byte_span script, bool estimate_size) {
    put_outpoint(out, txin);
    put_compact_size(out, script.size());
    append(out, script);
    put_le(out, txin.sequence_or_default(), 4);
    // An incomplete input carries its value behind the sequence, for parse_input to read back.
    // Size estimates leave it out, because the finished input will not have it.
    if (txin.value && !txin.scriptSig && !estimate_size && !Transaction::is_txin_complete(txin))
        put_le(out, static_cast<uint64_t>(*txin.value), 8);
}

void put_output(bytes& out, const TxOutput& o) {
    put_le(out, static_cast<uint64_t>(o.value), 8);
    const bytes script = output_script(o.destination);
    put_compact_size(out, script.size());
    append(out, script);
}

// (pubkeys, x_pubkeys) in slot order without storing anything into the record.
std::pair<std::vector<std::string>, std::vector<std::string>> sorted_pubkeys(const TxInput& txin) {
    std::vector<std::string> x_pubkeys = txin.x_pubkeys.value_or(std::vector<std::string>{});
    // Stored keys are taken to be in slot order already; sorting them here could separate them
    // from x_pubkeys and the signatures.
    if (txin.pubkeys)
        return {*txin.pubkeys, std::move(x_pubkeys)};
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(x_pubkeys.size());
    for (const auto& x : x_pubkeys)
        pairs.emplace_back(xpubkey_to_pubkey(x), x);
    // Sorting pairs keeps each name beside its key. The order is that of the key's hex text, and
    // equal keys are ordered by name.
    std::sort(pairs.begin(), pairs.end());
    std::pair<std::vector<std::string>, std::vector<std::string>> out;
    for (auto& [k, x] : pairs) {
        out.first.push_back(std::move(k));
        out.second.push_back(std::move(x));
    }
    return out;
}

// A stored script is returned as it is, before the type is looked at; coinbase and unknown inputs
// can be written in no other way. Otherwise the script is built from the slots: p2pk has
// signatures only, p2pkh adds the key, and p2sh puts OP_0 in front and the redeem script at the
// end.
bytes input_script_bytes(const TxInput& txin, bool estimate_size, bool sign_schnorr) {
    if (txin.scriptSig) {
        if (!is_hex_text(*txin.scriptSig))
            throw ValueError("non-hexadecimal number found in fromhex() arg");
        return bfh(*txin.scriptSig);
    }
    if (txin.type == TxInType::coinbase)
        throw Error("Attempted to serialize coinbase with missing scriptSig");
    if (txin.type == TxInType::unknown)
        throw Error("Cannot serialize unknown input with missing scriptSig");
    // While signatures are missing, keys holds signer names and not public keys. That lets
    // parse_scriptSig recover the signers when the text is read again.
    const auto [keys, sigs] = Transaction::get_siglist(txin, estimate_size, sign_schnorr);
    bytes script;
    // OP_CHECKMULTISIG takes one more item from the stack than it uses, and OP_0 supplies it.
    // parse_scriptSig also recognises the p2sh form by this first byte.
    if (txin.type == TxInType::p2sh)
        script.push_back(OP_0);
    for (const auto& sig : sigs)
        put_signature_push(script, sig);
    if (txin.type == TxInType::p2pkh) {
        if (keys.empty())
            throw Error("Cannot serialize input without public keys");
        append(script, push_script_bytes(bfh(keys[0])));
    } else if (txin.type == TxInType::p2sh) {
        // num_sig serves as m. Built from signer names, this is not yet the script behind the
        // address; parse_redeemScript restores that one by resolving the names.
        append(script, push_script_bytes(bfh(multisig_script(keys, txin.num_sig.value_or(1)))));
    }
    return script;
}

// The inverse of parse_tx. Each input's script is built in full before put_input runs, because its
// length is written ahead of it.
bytes serialize_parts(int32_t version, const std::vector<TxInput>& inputs,
                      const std::vector<TxOutput>& outputs, uint32_t locktime, bool estimate_size,
                      bool sign_schnorr) {
    bytes out;
    put_le(out, static_cast<uint32_t>(version), 4);
    put_compact_size(out, inputs.size());
    for (const auto& txin : inputs)
        put_input(out, txin, input_script_bytes(txin, estimate_size, sign_schnorr), estimate_size);
    put_compact_size(out, outputs.size());
    for (const auto& o : outputs)
        put_output(out, o);
    put_le(out, locktime, 4);
    return out;
}

// ---------------------------------------------------------------------------------------------
// JSON of input records

using ojson = nlohmann::ordered_json;

[[noreturn]] void bad_field(std::string_view key) {
    throw Error(fmt::format("bad value for txin field \"{}\"", key));
}

std::string get_text(const ojson& v, std::string_view key) {
    if (!v.is_string())
        bad_field(key);
    return v.get<std::string>();
}

// The JSON library keeps signed and unsigned integers apart, so each is range-checked in its own
// kind before it is narrowed. 4294967295 passes; 4294967296 and -1 are refused, and so is 1.0,
// which is not an integer.
uint32_t get_uint32(const ojson& v, std::string_view key) {
    if (!v.is_number_integer())
        bad_field(key);
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u > 0xffffffffULL)
            bad_field(key);
        return static_cast<uint32_t>(u);
    }
    const int64_t s = v.get<int64_t>();
    if (s < 0 || s > 0xffffffffLL)
        bad_field(key);
    return static_cast<uint32_t>(s);
}

// An unsigned number above INT64_MAX would turn negative in the conversion, so it is refused
// beforehand.
int64_t get_int64(const ojson& v, std::string_view key) {
    if (!v.is_number_integer())
        bad_field(key);
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        bad_field(key);
    return v.get<int64_t>();
}

// One element that is not a text refuses the whole list, under the name of the field.
std::vector<std::string> get_text_list(const ojson& v, std::string_view key) {
    if (!v.is_array())
        bad_field(key);
    std::vector<std::string> out;
    for (const auto& e : v)
        out.push_back(get_text(e, key));
    return out;
}

ojson text_list(const std::vector<std::string>& v) {
    ojson a = ojson::array();
    for (const auto& s : v)
        a.push_back(s);
    return a;
}

} // namespace

// =============================================================================================

int64_t add_amounts(int64_t a, int64_t b) {
    int64_t r;
    // Signed overflow is undefined in C++, so the builtin reports it instead: INT64_MAX + 1
    // throws.
    if (__builtin_add_overflow(a, b, &r))
        throw SerializationError("transaction amounts out of range");
    return r;
}

// ---------------------------------------------------------------------------------------------
// BCDataStream

void BCDataStream::clear() {
    // The cursor goes back together with the data, or the next content would be read from the old
    // position.
    input.clear();
    read_cursor = 0;
}

void BCDataStream::write(byte_span data) { append(input, data); }

// The other read methods end up here. The length is compared with the bytes left and not added to
// the cursor, so a huge one cannot wrap: with 10 bytes and the cursor at 8, a length of 3 throws
// and the cursor stays. The span points into input, so a later write, which may move the buffer,
// ends its validity.
byte_span BCDataStream::read_span(uint64_t length) {
    if (read_cursor > input.size() || length > input.size() - read_cursor)
        throw SerializationError(PAST_END);
    byte_span out(input.data() + read_cursor, static_cast<size_t>(length));
    read_cursor += static_cast<size_t>(length);
    return out;
}

// Returns a copy, for callers that keep the bytes beyond the next write or the life of the stream.
bytes BCDataStream::read_bytes(uint64_t length) {
    const byte_span s = read_span(length);
    return bytes(s.begin(), s.end());
}

bool BCDataStream::can_read_more() const { return !input.empty() && read_cursor < input.size(); }

std::string BCDataStream::read_string() {
    if (input.empty())
        throw SerializationError("call write(bytes) before trying to deserialize");
    const byte_span s = read_span(read_compact_size());
    return std::string(s.begin(), s.end());
}

void BCDataStream::write_string(std::string_view text) {
    write_compact_size(static_cast<int64_t>(text.size()));
    write(text_span(text));
}

// The bytes e8 03 give 0x03e8, or 1000. Each byte is widened before the shift, as an int could not
// be shifted by 32 bits or more. The width must not exceed 8.
uint64_t BCDataStream::read_le(size_t width) {
    const byte_span s = read_span(width);
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i)
        v |= static_cast<uint64_t>(s[i]) << (8 * i);
    return v;
}

void BCDataStream::write_le(uint64_t v, size_t width) { put_le(input, v, width); }

// The casts lose nothing, since read_le fills only the width it was asked for. The signed forms
// take the same bits as two's complement: ff ff reads as -1 here and as 65535 in read_uint16.
int16_t BCDataStream::read_int16() { return static_cast<int16_t>(read_le(2)); }
uint16_t BCDataStream::read_uint16() { return static_cast<uint16_t>(read_le(2)); }
int32_t BCDataStream::read_int32() { return static_cast<int32_t>(read_le(4)); }
uint32_t BCDataStream::read_uint32() { return static_cast<uint32_t>(read_le(4)); }
int64_t BCDataStream::read_int64() { return static_cast<int64_t>(read_le(8)); }
uint64_t BCDataStream::read_uint64() { return read_le(8); }
void BCDataStream::write_int16(int16_t v) { write_le(static_cast<uint16_t>(v), 2); }
void BCDataStream::write_uint16(uint16_t v) { write_le(v, 2); }
void BCDataStream::write_int32(int32_t v) { write_le(static_cast<uint32_t>(v), 4); }
void BCDataStream::write_uint32(uint32_t v) { write_le(v, 4); }
void BCDataStream::write_int64(int64_t v) { write_le(static_cast<uint64_t>(v), 8); }
void BCDataStream::write_uint64(uint64_t v) { write_le(v, 8); }

// A first byte below 253 is the value itself; the other three tell how many bytes follow. fd e8 03
// reads as 1000.
uint64_t BCDataStream::read_compact_size() {
    const uint8_t size = static_cast<uint8_t>(read_le(1));
    if (size == 253)
        return read_le(2);
    if (size == 254)
        return read_le(4);
    if (size == 255)
        return read_le(8);
    return size;
}

// The parameter is signed so that a negative size can be refused; turned into an unsigned number,
// it would be written as an enormous count.
void BCDataStream::write_compact_size(int64_t size) {
    if (size < 0)
        throw SerializationError("attempt to write size < 0");
    put_compact_size(input, static_cast<uint64_t>(size));
}

// ---------------------------------------------------------------------------------------------
// Input records

std::string_view txin_type_name(TxInType type) {
    // Without a default label, compilers can point out an enumerator that has no case. unknown
    // shares the last return with values outside the enum.
    switch (type) {
    case TxInType::p2pkh:
        return "p2pkh";
    case TxInType::p2sh:
        return "p2sh";
    case TxInType::p2pk:
        return "p2pk";
    case TxInType::coinbase:
        return "coinbase";
    case TxInType::unknown:
        break;
    }
    return "unknown";
}

// Searches by way of txin_type_name, so the names are spelled in one place. A new type must also
// join this list, or its name cannot be read back.
TxInType txin_type_from_name(std::string_view name) {
    for (TxInType t :
         {TxInType::p2pkh, TxInType::p2sh, TxInType::p2pk, TxInType::coinbase, TxInType::unknown})
        if (txin_type_name(t) == name)
            return t;
    throw Error("Unknown txin type");
}

// Absent optionals are left out, while an empty signature slot becomes null so that the slots
// after it keep their positions. from_json reverses both.
void to_json(ojson& j, const TxInput& txin) {
    j = ojson::object();
    if (txin.prevout_hash)
        j["prevout_hash"] = *txin.prevout_hash;
    if (txin.prevout_n)
        j["prevout_n"] = *txin.prevout_n;
    if (txin.sequence)
        j["sequence"] = *txin.sequence;
    j["type"] = txin_type_name(txin.type);
    if (txin.address)
        j["address"] = std::visit([](const auto& a) { return a.to_ui_string(); }, *txin.address);
    if (txin.x_pubkeys)
        j["x_pubkeys"] = text_list(*txin.x_pubkeys);
    if (txin.pubkeys)
        j["pubkeys"] = text_list(*txin.pubkeys);
    ojson sigs = ojson::array();
    for (const auto& s : txin.signatures)
        sigs.push_back(s.empty() ? ojson(nullptr) : ojson(s));
    j["signatures"] = std::move(sigs);
    if (txin.num_sig)
        j["num_sig"] = *txin.num_sig;
    if (txin.value)
        j["value"] = *txin.value;
    if (txin.scriptSig)
        j["scriptSig"] = *txin.scriptSig;
    if (txin.scriptCode)
        j["scriptCode"] = *txin.scriptCode;
    if (txin.redeemScript)
        j["redeemScript"] = bh2u(*txin.redeemScript);
    if (txin.prev_tx)
        j["prev_tx"] = txin.prev_tx->str();
    // Written last, so an extra entry with the name of a known field would replace it; from_json
    // puts only unknown keys into extra.
    for (const auto& [k, v] : txin.extra.items())
        j[k] = v;
}

void from_json(const ojson& j, TxInput& txin) {
    if (!j.is_object())
        throw Error("a transaction input must be a JSON object");
    // Filled separately and moved into txin at the very end, so a bad field throws and leaves the
    // caller's record as it was.
    TxInput d;
    for (const auto& [key, v] : j.items()) {
        // An explicit null is the same as an absent entry.
        if (v.is_null() && key != "signatures")
            continue;
        if (key == "prevout_hash") {
            d.prevout_hash = get_text(v, key);
        } else if (key == "prevout_n") {
            d.prevout_n = get_uint32(v, key);
        } else if (key == "sequence") {
            d.sequence = get_uint32(v, key);
        } else if (key == "type") {
            d.type = txin_type_from_name(get_text(v, key));
        } else if (key == "address") {
            const std::string text = get_text(v, key);
            // The display text of an unknown address is recognised by its beginning and does not
            // reach Address::from_string.
            if (text.starts_with("<UnknownAddress"))
                d.address = UnknownAddress();
            else
                d.address = Address::from_string(text);
        } else if (key == "x_pubkeys") {
            d.x_pubkeys = get_text_list(v, key);
        } else if (key == "pubkeys") {
            d.pubkeys = get_text_list(v, key);
        } else if (key == "signatures") {
            if (v.is_null())
                continue;
            if (!v.is_array())
                bad_field(key);
            for (const auto& s : v)
                d.signatures.push_back(s.is_null() ? std::string() : get_text(s, key));
        } else if (key == "num_sig") {
            const int64_t n = get_int64(v, key);
            // The limit makes the cast to int below lossless.
            if (n < 0 || n > 0xffff)
                bad_field(key);
            d.num_sig = static_cast<int>(n);
        } else if (key == "value") {
            d.value = get_int64(v, key);
        } else if (key == "scriptSig") {
            d.scriptSig = get_text(v, key);
        } else if (key == "scriptCode") {
            d.scriptCode = get_text(v, key);
        } else if (key == "redeemScript") {
            try {
                // Bad hex arrives as ValueError and is turned into the error that names the field,
                // as for the others.
                d.redeemScript = bfh(get_text(v, key));
            } catch (const ValueError&) {
                bad_field(key);
            }
        } else if (key == "prev_tx") {
            // The constructor checks the text to be hex; the parse waits until someone reads a
            // field.
            d.prev_tx = std::make_shared<const Transaction>(get_text(v, key));
        } else {
            // Keys not known here are kept, so a record can be read and written again without
            // losing them.
            d.extra[key] = v;
        }
    }
    txin = std::move(d);
}

// Goes through the ordered form so that the fields are listed in one place. nlohmann::json sorts
// its keys, so the order written there is not kept.
void to_json(nlohmann::json& j, const TxInput& txin) {
    ojson o;
    to_json(o, txin);
    j = nlohmann::json(o);
}

void from_json(const nlohmann::json& j, TxInput& txin) { from_json(ojson(j), txin); }

void to_json(ojson& j, const DecodedTransaction& d) {
    j = ojson::object();
    j["version"] = d.version;
    ojson inputs = ojson::array();
    for (const auto& txin : d.inputs)
        inputs.push_back(ojson(txin));
    j["inputs"] = std::move(inputs);
    ojson outputs = ojson::array();
    for (const auto& o : d.outputs) {
        ojson e = ojson::object();
        e["value"] = o.value;
        e["type"] = o.type;
        e["address"] = to_ui_string(o.address);
        e["scriptPubKey"] = o.scriptPubKey;
        e["prevout_n"] = o.prevout_n;
        outputs.push_back(std::move(e));
    }
    j["outputs"] = std::move(outputs);
    j["lockTime"] = d.lockTime;
}

void to_json(nlohmann::json& j, const DecodedTransaction& d) {
    ojson o;
    to_json(o, d);
    j = nlohmann::json(o);
}

// Walks over the layout without building records or looking into scripts. The value that
// parse_input reads after an incomplete input has no place in this layout.
bool reads_as_complete_transaction(std::string_view raw_hex) noexcept {
    try {
        BCDataStream vds(bfh(raw_hex));
        vds.read_int32();
        const uint64_t n_vin = read_count(vds, MIN_INPUT_SIZE);
        for (uint64_t i = 0; i < n_vin; ++i) {
            vds.read_span(32 + 4);
            vds.read_span(vds.read_compact_size());
            vds.read_uint32();
        }
        const uint64_t n_vout = read_count(vds, MIN_OUTPUT_SIZE);
        int64_t total = 0;
        for (uint64_t i = 0; i < n_vout; ++i) {
            total = add_amounts(total, vds.read_int64());
            vds.read_span(vds.read_compact_size());
        }
        vds.read_uint32();
        return !vds.can_read_more();
    } catch (const std::exception&) {
        // Bad hex, too few bytes and amounts out of range all arrive as exceptions and mean a
        // plain no.
        return false;
    }
}

DecodedTransaction deserialize(std::string_view raw_hex) {
    Parsed p = parse_tx(bfh(raw_hex));
    DecodedTransaction d;
    d.version = p.version;
    d.lockTime = p.locktime;
    d.inputs = std::move(p.inputs);
    for (size_t i = 0; i < p.outputs.size(); ++i)
        d.outputs.push_back(decode_output(p.outputs[i], i));
    return d;
}

// ---------------------------------------------------------------------------------------------
// Scripts

std::pair<int, Destination> get_address_from_output_script(byte_span s) {
    // Every test begins with the length, so the indexes after it lie within the span. A P2PKH
    // script has 25 bytes: two opcodes, the push length 0x14, the 20-byte hash at offset 3 and two
    // closing opcodes. What matches no pattern exactly ends as TYPE_SCRIPT.
    const size_t n = s.size();
    if (n == 23 && s[0] == OP_HASH160 && s[1] == 0x14 && s[22] == OP_EQUAL)
        return {TYPE_ADDRESS, Address::from_P2SH_hash(s.subspan(2, 20))};
    if (n == 25 && s[0] == OP_DUP && s[1] == OP_HASH160 && s[2] == 0x14 &&
        s[23] == OP_EQUALVERIFY && s[24] == OP_CHECKSIG)
        return {TYPE_ADDRESS, Address::from_P2PKH_hash(s.subspan(3, 20))};
    // The first key byte must suit the length: 02 or 03 for 33 bytes, 04 for 65. With any other
    // the output counts as a plain script.
    if (n == 35 && s[0] == 33 && (s[1] == 0x02 || s[1] == 0x03) && s[34] == OP_CHECKSIG)
        return {TYPE_PUBKEY, PublicKey::from_pubkey(s.subspan(1, 33))};
    if (n == 67 && s[0] == 65 && s[1] == 0x04 && s[66] == OP_CHECKSIG)
        return {TYPE_PUBKEY, PublicKey::from_pubkey(s.subspan(1, 65))};
    return {TYPE_SCRIPT, ScriptOutput::protocol_factory(s)};
}

// Keys are written in the order given, so callers pass them in slot order: another order makes
// another script, and with it another address. 2 of 3 gives OP_2, three pushes, OP_3 and
// OP_CHECKMULTISIG.
std::string multisig_script(const std::vector<std::string>& public_keys, int m) {
    const size_t n = public_keys.size();
    // m < 1 is tested first, so the cast to an unsigned type meets positive numbers only. An empty
    // key list fails as well, since m is then greater than n.
    if (m < 1 || n > 15 || static_cast<size_t>(m) > n)
        throw ScriptError(fmt::format("{} of {} multisig script not possible", m, n));
    bytes script;
    script.push_back(static_cast<uint8_t>(OP_1 + m - 1));
    // Plain pushes keep every entry recognisable to is_push_op, which parse_redeemScript demands
    // of each key.
    for (const auto& k : public_keys)
        append(script, push_script_bytes(bfh(k), /*minimal=*/false));
    script.push_back(static_cast<uint8_t>(OP_1 + n - 1));
    script.push_back(OP_CHECKMULTISIG);
    return bh2u(script);
}

std::string tx_from_str(std::string_view text) {
    const std::string_view txt = strip(text);
    if (txt.empty())
        throw ValueError("empty string");
    // Hex goes first because a text of digits alone, such as "1234", is a valid JSON number too
    // and has to count as hex.
    if (is_hex_text(txt))
        return std::string(txt);
    const nlohmann::json j = parse_outside_json(txt, /*allow_exceptions=*/false);
    if (j.is_object()) {
        auto it = j.find("hex");
        if (it != j.end() && it->is_string())
            return it->get<std::string>();
    }
    throw ValueError("transaction text is neither hex nor a JSON object with \"hex\"");
}

// ---------------------------------------------------------------------------------------------
// OP_RETURN outputs

namespace {
constexpr const char* NEEDS_STR = "OP_RETURN parameter needs to be of type str!";
}

// The limit counts bytes, not characters. The data is handed on in the readable script form: "hi"
// becomes "OP_RETURN 6869", and an empty text gives the opcode alone.
TxOutput OPReturn::output_for_stringdata(std::string_view op_return) {
    if (op_return.size() > 220)
        throw TooLarge(_("OP_RETURN message too large, needs to be no longer than 220 bytes"));
    std::string text = "OP_RETURN";
    if (!op_return.empty()) {
        const auto* p = reinterpret_cast<const uint8_t*>(op_return.data());
        text += ' ';
        text += bh2u(byte_span(p, op_return.size()));
    }
    return {TYPE_SCRIPT, ScriptOutput::from_string(text), 0};
}

TxOutput OPReturn::output_for_stringdata(const nlohmann::json& op_return) {
    if (!op_return.is_string())
        throw Error(NEEDS_STR);
    // get_ref lends the text without a copy; the view is good as long as op_return lives.
    return output_for_stringdata(std::string_view(op_return.get_ref<const std::string&>()));
}

TxOutput OPReturn::output_for_rawhex(std::string_view op_return) {
    // The word "empty" asks for a script without data. It has to be replaced before decoding, as
    // it is no hex.
    if (op_return == "empty")
        op_return = {};
    bytes script{OP_RETURN};
    try {
        append(script, bfh(strip(op_return)));
    } catch (const ValueError&) {
        throw Error(_("OP_RETURN script expected to be hexadecimal bytes"));
    }
    // The limit covers the whole script with its OP_RETURN byte, so at most 222 bytes of caller's
    // data fit. No push opcode is added here; the hex has to contain its own.
    if (script.size() > 223)
        throw TooLarge(_("OP_RETURN script too large, needs to be no longer than 223 bytes"));
    return {TYPE_SCRIPT, ScriptOutput::protocol_factory(script), 0};
}

TxOutput OPReturn::output_for_rawhex(const nlohmann::json& op_return) {
    if (!op_return.is_string())
        throw Error(NEEDS_STR);
    return output_for_rawhex(std::string_view(op_return.get_ref<const std::string&>()));
}

// ---------------------------------------------------------------------------------------------
// Transaction

Transaction::Transaction(std::string_view raw, bool sign_schnorr) : sign_schnorr_(sign_schnorr) {
    // Blank text makes an empty transaction with no stored text. Other text is only checked to be
    // hex: a malformed transaction throws when a field is first read, not here.
    const std::string_view hex = strip(raw);
    if (hex.empty())
        return;
    if (!is_hex_text(hex))
        throw ValueError("non-hexadecimal number found in fromhex() arg");
    raw_ = std::string(hex);
    parsed_.store(false);
}

namespace {
// The view points into raw, which outlives it: the constructor it is passed to stores its own copy
// of the text. null gives an empty transaction, and an object needs a text under "hex".
std::string_view raw_text_of(const nlohmann::json& raw) {
    if (raw.is_null())
        return {};
    if (raw.is_string())
        return raw.get_ref<const std::string&>();
    if (raw.is_object()) {
        auto it = raw.find("hex");
        if (it != raw.end() && it->is_string())
            return it->get_ref<const std::string&>();
    }
    throw Error("cannot initialize transaction");
}
} // namespace

Transaction::Transaction(const nlohmann::json& raw, bool sign_schnorr)
    : Transaction(raw_text_of(raw), sign_schnorr) {}

TransactionPtr Transaction::from_io(std::vector<TxInput> inputs, std::vector<TxOutput> outputs,
                                    uint32_t locktime, bool sign_schnorr) {
    // Checked before anything is moved, so a refused output ends the call before a transaction
    // exists.
    for (const auto& o : outputs)
        check_output(o);
    auto tx = std::make_shared<Transaction>();
    tx->inputs_ = std::move(inputs);
    tx->outputs_ = std::move(outputs);
    tx->locktime_ = locktime;
    tx->sign_schnorr_ = sign_schnorr;
    return tx;
}

TransactionPtr Transaction::clone() const {
    auto tx = std::make_shared<Transaction>();
    // Needed even for reading, since another thread's first access may just now be parsing or
    // filling raw_.
    MutexLock lock(mutex_);
    MutexLock copy_lock(tx->mutex_); // not yet shared: uncontended
    tx->raw_ = raw_;
    // An unparsed source gives an unparsed clone, which holds the text alone and parses it when a
    // field is needed. The sighash cache is not carried over.
    if (parsed_.load()) {
        tx->inputs_ = inputs_;
        tx->outputs_ = outputs_;
        tx->version_ = version_;
        tx->locktime_ = locktime_;
    } else {
        tx->parsed_.store(false);
    }
    tx->sign_schnorr_ = sign_schnorr_;
    tx->output_info = output_info;
    return tx;
}

// Gives the stored text only; unlike str(), it does not build one after an edit.
std::optional<std::string> Transaction::raw() const {
    MutexLock lock(mutex_);
    return raw_;
}

std::string Transaction::str() const {
    {
        // Raw text needs no parse: saving a freshly loaded wallet parses none of its transactions.
        MutexLock lock(mutex_);
        if (raw_)
            return *raw_;
    }
    // Reached only when no text is stored. The lock above is released by now, as ensure_parsed may
    // take it itself.
    ensure_parsed();
    MutexLock lock(mutex_);
    // Asked a second time because another thread may have built the text between the two locks.
    if (!raw_)
        raw_ = bh2u(serialize_bytes_locked(false));
    return *raw_;
}

// The first test spares the usual case the lock, and its acquire pairs with the release in
// parse_locked: whoever sees true also sees the filled fields. The second test, under the lock,
// lets only one of several waiting threads parse.
void Transaction::ensure_parsed() const {
    if (parsed_.load(std::memory_order_acquire))
        return;
    MutexLock lock(mutex_);
    if (!parsed_.load(std::memory_order_relaxed))
        parse_locked();
}

// The caller holds mutex_, and raw_ must be present. parse_tx fills a local result, so when it
// throws the members stay as they were and the next access tries again. The flag is raised last,
// because readers that see it go on without the lock.
void Transaction::parse_locked() const {
    Parsed p = parse_tx(bfh(*raw_)); // checked to be hex when it was stored
    inputs_ = std::move(p.inputs);
    outputs_ = std::move(p.outputs);
    version_ = p.version;
    locktime_ = p.locktime;
    sighash_cache_.reset();
    parsed_.store(true, std::memory_order_release);
}

// Called before a field is changed. The parse has to come first, since until then the text dropped
// here may be the only source of the fields.
void Transaction::mark_edited() {
    ensure_parsed();
    MutexLock lock(mutex_);
    raw_.reset();
}

// The reference is used without the lock and holds until an edit or update() changes the list.
const std::vector<TxInput>& Transaction::inputs() const {
    ensure_parsed();
    return inputs_;
}

const std::vector<TxOutput>& Transaction::outputs() const {
    ensure_parsed();
    return outputs_;
}

// The text is dropped once, at this call. A caller that keeps the reference and changes the list
// after str() has built a new text must call this again, or text and fields no longer match.
std::vector<TxInput>& Transaction::edit_inputs() {
    mark_edited();
    return inputs_;
}

std::vector<TxOutput>& Transaction::edit_outputs() {
    mark_edited();
    return outputs_;
}

int32_t Transaction::version() const {
    ensure_parsed();
    return version_;
}

uint32_t Transaction::locktime() const {
    ensure_parsed();
    return locktime_;
}

void Transaction::set_version(int32_t version) {
    mark_edited();
    version_ = version;
}

void Transaction::set_locktime(uint32_t locktime) {
    mark_edited();
    locktime_ = locktime;
}

// Gives the decoded form only if this very call does the parse; without text, or with fields
// already filled, the result is absent.
std::optional<DecodedTransaction> Transaction::deserialize() {
    MutexLock lock(mutex_);
    if (!raw_ || parsed_.load())
        return std::nullopt;
    parse_locked();
    DecodedTransaction d;
    d.version = version_;
    d.lockTime = locktime_;
    d.inputs = inputs_;
    for (size_t i = 0; i < outputs_.size(); ++i)
        d.outputs.push_back(decode_output(outputs_[i], i));
    return d;
}

void Transaction::update(std::string_view raw) {
    const std::string_view hex = strip(raw);
    // Tested before anything is cleared, so text that is not hex leaves the transaction unchanged.
    if (!hex.empty() && !is_hex_text(hex))
        throw ValueError("non-hexadecimal number found in fromhex() arg");
    {
        MutexLock lock(mutex_);
        inputs_.clear();
        outputs_.clear();
        version_ = 1;
        locktime_ = 0;
        sighash_cache_.reset();
        if (hex.empty()) {
            raw_.reset();
            parsed_.store(true);
            return;
        }
        raw_ = std::string(hex);
        parsed_.store(false);
    }
    // Outside the block above, because deserialize takes the same mutex. Unlike the constructor,
    // this parses at once: a malformed transaction throws here, when the old fields are already
    // gone.
    deserialize();
}

void Transaction::add_inputs(std::vector<TxInput> inputs) {
    auto& list = edit_inputs();
    for (auto& txin : inputs)
        list.push_back(std::move(txin));
}

void Transaction::add_outputs(std::vector<TxOutput> outputs) {
    // All outputs are checked before edit_outputs drops the text, so one refused output leaves the
    // transaction as it was.
    for (const auto& o : outputs)
        check_output(o);
    auto& list = edit_outputs();
    for (auto& o : outputs)
        list.push_back(std::move(o));
}

std::string Transaction::pay_script(const Destination& destination) {
    return bh2u(to_script(destination));
}

// Belongs before signing: a signature that covers all inputs and outputs also commits to their
// order.
void Transaction::BIP_LI01_sort() {
    auto& ins = edit_inputs();
    // Hashes are compared as the stored hex text, not as wire bytes. An absent hash or index comes
    // before any present one.
    std::stable_sort(ins.begin(), ins.end(), [](const TxInput& a, const TxInput& b) {
        return std::tie(a.prevout_hash, a.prevout_n) < std::tie(b.prevout_hash, b.prevout_n);
    });
    auto& outs = edit_outputs();
    // Comparing script bytes orders exactly as comparing their hex would.
    std::vector<std::pair<bytes, TxOutput>> keyed;
    keyed.reserve(outs.size());
    // std::move is only a cast here: o is emptied when the pair is constructed, after to_script
    // has read its destination.
    for (auto& o : outs)
        keyed.emplace_back(to_script(o.destination), std::move(o));
    // The smaller value goes first and equal values are ordered by script. The sort is stable, so
    // outputs alike in both keep their order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return std::tie(a.second.value, a.first) < std::tie(b.second.value, b.first);
    });
    for (size_t i = 0; i < outs.size(); ++i)
        outs[i] = std::move(keyed[i].second);
}

bytes Transaction::serialize_bytes_locked(bool estimate_size) const {
    return serialize_parts(version_, inputs_, outputs_, locktime_, estimate_size, sign_schnorr_);
}

// Written from the fields even when text is stored, since an estimate can differ from the stored
// text.
std::string Transaction::serialize(bool estimate_size) const {
    ensure_parsed();
    return bh2u(serialize_bytes_locked(estimate_size));
}

std::string Transaction::serialize_input(const TxInput& txin, std::string_view script_hex,
                                         bool estimate_size) {
    bytes out;
    put_input(out, txin, bfh(script_hex), estimate_size);
    return bh2u(out);
}

std::string Transaction::serialize_output(const TxOutput& output) {
    bytes out;
    put_output(out, output);
    return bh2u(out);
}

std::string Transaction::serialize_outpoint(const TxInput& txin) {
    bytes out;
    put_outpoint(out, txin);
    return bh2u(out);
}

std::string Transaction::input_script(const TxInput& txin, bool estimate_size, bool sign_schnorr) {
    return bh2u(input_script_bytes(txin, estimate_size, sign_schnorr));
}

// Supplies what input_script_bytes puts into a script. An estimate gets zero bytes of the expected
// sizes. A complete input gets its public keys and the signatures present, empty slots left out.
// An incomplete one gets signer names and an entry for every slot, NO_SIGNATURE in the empty ones,
// so that positions survive writing and reading.
std::pair<std::vector<std::string>, std::vector<std::string>>
Transaction::get_siglist(const TxInput& txin, bool estimate_size, bool sign_schnorr) {
    std::vector<std::string> keys, sigs;
    if (estimate_size) {
        std::string first;
        if (txin.pubkeys && !txin.pubkeys->empty())
            first = txin.pubkeys->front();
        else if (txin.x_pubkeys && !txin.x_pubkeys->empty())
            first = txin.x_pubkeys->front();
        // The first key decides for all of them: hex that starts with 04 or fe counts as 65 bytes,
        // anything else as 33.
        const bool long_key = first.starts_with("04") || first.starts_with("fe");
        const size_t n_keys =
            txin.x_pubkeys && !txin.x_pubkeys->empty() ? txin.x_pubkeys->size() : 1;
        keys.assign(n_keys, zeros_hex(long_key ? 65 : 33));
        // A Schnorr signature with its hash type takes 65 bytes; for the others 72 are reckoned. A
        // p2sh input with num_sig 2 counts two of 72 bytes, whatever sign_schnorr says.
        sigs.assign(static_cast<size_t>(std::max(0, txin.num_sig.value_or(1))),
                    zeros_hex(sign_schnorr && txin.type != TxInType::p2sh ? 65 : 72));
        return {keys, sigs};
    }
    auto [pubkeys, x_pubkeys] = sorted_pubkeys(txin);
    if (is_txin_complete(txin)) {
        keys = std::move(pubkeys);
        for (const auto& s : txin.signatures)
            if (!s.empty())
                sigs.push_back(s);
    } else {
        keys = std::move(x_pubkeys);
        for (const auto& s : txin.signatures)
            sigs.push_back(s.empty() ? std::string(NO_SIGNATURE) : s);
    }
    return {keys, sigs};
}

// Unlike sorted_pubkeys, this stores the sorted lists in the record, so names and keys stay in
// matching order from then on. A record that already has pubkeys is not sorted again.
std::pair<std::vector<std::string>, std::vector<std::string>>
Transaction::get_sorted_pubkeys(TxInput& txin) {
    if (!txin.pubkeys) {
        auto [pubkeys, x_pubkeys] = sorted_pubkeys(txin);
        txin.pubkeys = std::move(pubkeys);
        txin.x_pubkeys = std::move(x_pubkeys);
    }
    return {*txin.pubkeys, txin.x_pubkeys.value_or(std::vector<std::string>{})};
}

// Counts filled slots, wherever they stand: with num_sig 2, the slots a, empty, b are complete. An
// absent num_sig counts as 1, and 0 means there is nothing to wait for, as with inputs of unknown
// form.
bool Transaction::is_txin_complete(const TxInput& txin) {
    if (txin.type == TxInType::coinbase)
        return true;
    const int num_sig = txin.num_sig.value_or(1);
    if (num_sig == 0)
        return true;
    const auto present = std::count_if(txin.signatures.begin(), txin.signatures.end(),
                                       [](const std::string& s) { return !s.empty(); });
    return present == num_sig;
}

std::pair<int64_t, int64_t> Transaction::signature_count() const {
    int64_t present = 0, required = 0;
    for (const auto& txin : inputs()) {
        // A coinbase has nothing to sign. Counted with the default of 1, it would ask for a
        // signature that cannot come.
        if (txin.type == TxInType::coinbase)
            continue;
        present += std::count_if(txin.signatures.begin(), txin.signatures.end(),
                                 [](const std::string& s) { return !s.empty(); });
        required += txin.num_sig.value_or(1);
    }
    return {present, required};
}

// Compares the totals over all inputs. With nothing to sign, 0 equals 0, so a transaction without
// inputs is complete.
bool Transaction::is_complete() const {
    const auto [present, required] = signature_count();
    return present == required;
}

// Absent while signatures are missing: the hash covers the input scripts, so it would change with
// each one added.
std::optional<std::string> Transaction::txid() const {
    if (!is_complete())
        return std::nullopt;
    ensure_parsed();
    return hash_encode(Hash(serialize_bytes_locked(false)));
}

// Stored text is hashed directly, without a parse. Only a transaction without text goes through
// txid and its test for completeness.
std::optional<std::string> Transaction::txid_fast() const {
    {
        MutexLock lock(mutex_);
        if (raw_)
            return _txid(*raw_);
    }
    return txid();
}

std::string Transaction::_txid(std::string_view raw_hex) {
    if (!is_hex_text(raw_hex))
        throw ValueError("non-hexadecimal number found in fromhex() arg");
    return _txid(bfh(raw_hex));
}

std::string Transaction::_txid(byte_span raw) { return hash_encode(Hash(raw)); }

std::vector<std::pair<Destination, int64_t>> Transaction::get_outputs() const {
    std::vector<std::pair<Destination, int64_t>> out;
    for (const auto& o : outputs())
        out.emplace_back(o.destination, o.value);
    return out;
}

std::vector<Destination> Transaction::get_output_addresses() const {
    std::vector<Destination> out;
    for (const auto& o : outputs())
        out.push_back(o.destination);
    return out;
}

bool Transaction::has_address(const Destination& destination) const {
    for (const auto& o : outputs())
        if (o.destination == destination)
            return true;
    for (const auto& txin : inputs()) {
        if (!txin.address)
            continue;
        // The kind of address in the input selects what to look for in destination; when
        // destination holds another kind, get_if gives null and the two do not match.
        const bool same = std::visit(
            [&](const auto& a) {
                using T = std::decay_t<decltype(a)>;
                const T* d = std::get_if<T>(&destination);
                return d && *d == a;
            },
            *txin.address);
        if (same)
            return true;
    }
    return false;
}

// One input with a lower sequence is enough for a no. Without any inputs the answer is yes.
bool Transaction::is_final() const {
    const auto& ins = inputs();
    return std::none_of(ins.begin(), ins.end(), [](const TxInput& txin) {
        return txin.sequence_or_default() < DEFAULT_SEQUENCE;
    });
}

nlohmann::json Transaction::as_dict() {
    // Fetched first, so text that is already stored comes back as it is. The deserialize call
    // after it serves only to fill the fields, and its result is not used.
    std::string hex = str();
    deserialize();
    return nlohmann::json{
        {"hex", std::move(hex)}, {"complete", is_complete()}, {"final", is_final()}};
}

} // namespace zelvar
