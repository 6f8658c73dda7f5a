/*
 * Reads the data pushes of an OP_RETURN script as a token message, checks it in full and plugs
 * that reader into the script-output registry. A script goes through parse_pushes into a Message,
 * whose validate step fixes field counts and lengths, so the accessors can index the stored chunks
 * without testing them again. protocol_match and the ScriptOutput constructor both go through
 * cached_message, which is how one parse serves matching and construction. Scripts are offered to
 * this reader only after register_protocols has added its entry.
 */
#include "zelvar/slp/slp.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "zelvar/base/expiring_cache.h"
#include "zelvar/chain/bitcoin.h"

namespace zelvar::slp {

namespace {

struct BytesHash {
    size_t operator()(const bytes& b) const noexcept {
        return std::hash<std::string_view>()(
            std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
};

using MessageCache = ExpiringCache<bytes, MessagePtr, BytesHash>;

// Matching a script and then constructing its output parses the same bytes twice in a row;
// the cache makes the second time free. Leaked on purpose: parsing threads may still use it
// while the process exits.
MessageCache& message_cache() {
    static MessageCache* cache = new MessageCache(25, "SLP Script Message Cache", 60.0);
    return *cache;
}

[[noreturn]] void wrong_length() { throw InvalidOutputMessage("Field has wrong length"); }

// A big-endian unsigned field of min_len..max_len bytes (at most 8); an empty optional field
// is absent.
std::optional<uint64_t> parse_int(const bytes& chunk, size_t min_len, size_t max_len,
                                  bool may_be_empty = false) {
    // Without may_be_empty an empty chunk drops through to the length test and is refused there,
    // as long as min_len is at least 1.
    if (chunk.empty() && may_be_empty)
        return std::nullopt;
    if (chunk.size() < min_len || chunk.size() > max_len)
        wrong_length();
    uint64_t v = 0;
    // Each step moves earlier bytes up by eight bits: 01 02 gives 1, then 0x0102 = 258. Beyond
    // eight bytes the first ones would be shifted out, hence the limit on max_len.
    for (uint8_t b : chunk)
        v = (v << 8) | b;
    return v;
}

uint64_t parse_required(const bytes& chunk, size_t min_len, size_t max_len) {
    // The optional always holds a value here: may_be_empty stays false, so parse_int either
    // returns a number or throws.
    return *parse_int(chunk, min_len, max_len);
}

bool is_ascii(const bytes& b) {
    return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c < 0x80; });
}

bool starts_with_prefix(byte_span script) {
    // The size test has to come first, because std::equal reads as many bytes from the script as
    // the prefix is long.
    return script.size() >= protocol_prefix.size() &&
           std::equal(protocol_prefix.begin(), protocol_prefix.end(), script.begin());
}

} // namespace

// ---------------------------------------------------------------------------------------------

std::vector<bytes> parse_pushes(byte_span script) {
    std::vector<ScriptOp> ops;
    try {
        ops = Script::get_ops(script, /*synthesize_minimal_data=*/false);
    } catch (const zelvar::Error&) {
        // Decoding failures are turned into an SLP error, so callers that catch slp::Error see
        // them too.
        throw OpreturnError("Script error");
    }
    if (ops.empty() || ops[0].op != OP_RETURN)
        throw OpreturnError("No OP_RETURN");
    std::vector<bytes> chunks;
    // ops holds at least OP_RETURN at this point, so the subtraction cannot wrap.
    chunks.reserve(ops.size() - 1);
    for (size_t i = 1; i < ops.size(); ++i) {
        const uint8_t op = ops[i].op;
        // The three tests rely on opcode order: OP_0 is 0, data pushes run to OP_PUSHDATA4 (78),
        // then come OP_1NEGATE (79), OP_RESERVED (80) and OP_1 to OP_16 (81 to 96). OP_RESERVED
        // lies inside the range that the first comparison lets through, so it is named separately.
        // OP_1, for example, passes here and is refused by the next test.
        if (op > OP_16 || op == OP_RESERVED)
            throw OpreturnError("Non-push opcode");
        if (op > OP_PUSHDATA4)
            throw OpreturnError("OP_1NEGATE to OP_16 not allowed");
        if (op == OP_0)
            throw OpreturnError("OP_0 not allowed");
        // Only opcodes 1 to 78 get this far, the ones that carry data, so data is dereferenced
        // without a test. The bytes are moved out, as ops is not read again.
        chunks.push_back(std::move(*ops[i].data));
    }
    return chunks;
}

// ---------------------------------------------------------------------------------------------
// Message

Message::Message(std::vector<bytes> chunks) : chunks_(std::move(chunks)) { validate(); }

Message::Message(byte_span script) {
    try {
        chunks_ = parse_pushes(script);
    } catch (const OpreturnError&) {
        throw InvalidOutputMessage("Bad OP_RETURN");
    }
    validate();
}

// Checks run from the front, and each chunk is read only after the chunk count has been found
// large enough. The order also decides which error a message with several faults reports.
void Message::validate() {
    const auto& c = chunks_;
    if (c.empty())
        throw InvalidOutputMessage("Empty OP_RETURN");
    // The qualifier is needed: inside the class, plain lokad_id names the accessor, not the
    // constant.
    if (c[0] != slp::lokad_id)
        throw InvalidOutputMessage("Not SLP");
    if (c.size() == 1)
        throw InvalidOutputMessage("Missing token_type");

    // One or two bytes are accepted, so 01 and 00 01 both mean type 1. Messages that differ only
    // in this way still compare unequal, since equality is on the chunks.
    const uint64_t type = parse_required(c[1], 1, 2);
    token_type_ = static_cast<int>(type); // two bytes at most: always fits
    if (std::find(valid_token_types.begin(), valid_token_types.end(), token_type_) ==
        valid_token_types.end())
        throw UnsupportedSlpTokenType(token_type_);

    if (c.size() == 2)
        throw InvalidOutputMessage("Missing SLP command");
    // An empty command passes this test and is refused by the last branch below.
    if (!is_ascii(c[2]))
        throw InvalidOutputMessage("Bad transaction type");
    transaction_type_.assign(c[2].begin(), c[2].end());

    // Returns nothing for an empty chunk, otherwise an output number from 2 to 255. Output 0 is
    // the OP_RETURN and output 1 receives the newly minted quantity.
    auto check_baton = [&](const bytes& chunk) {
        auto vout = parse_int(chunk, 1, 1, true);
        if (vout && *vout < 2)
            throw InvalidOutputMessage("Mint baton cannot be on vout=0 or 1");
        return vout;
    };

    if (transaction_type_ == "GENESIS") {
        // Three leading chunks plus seven fields, at indexes 3 to 9.
        if (c.size() != 10)
            throw InvalidOutputMessage("GENESIS with incorrect number of parameters");
        if (!c[6].empty() && c[6].size() != 32)
            throw InvalidOutputMessage("Token document hash is incorrect length");
        // Exactly one byte with a value of 0 to 9, which lets decimals() read the first byte
        // directly.
        if (parse_required(c[7], 1, 1) > 9)
            throw InvalidOutputMessage("Too many decimals");
        if (check_baton(c[8]) && token_type_ == TOKEN_TYPE_NFT_CHILD)
            throw InvalidOutputMessage("Cannot have a minting baton in a NFT_CHILD token.");
        // Called for its length check alone; the accessor decodes the value again when asked.
        parse_required(c[9], 8, 8);
    } else if (transaction_type_ == "MINT") {
        if (token_type_ == TOKEN_TYPE_NFT_CHILD)
            throw InvalidOutputMessage("Cannot have MINT with NFT_CHILD");
        if (c.size() != 6)
            throw InvalidOutputMessage("MINT with incorrect number of parameters");
        if (c[3].size() != 32)
            throw InvalidOutputMessage("token_id is wrong length");
        check_baton(c[4]);
        parse_required(c[5], 8, 8);
    } else if (transaction_type_ == "SEND") {
        // Must precede the read of chunk 3. The missing amounts are reported further down, after
        // the token id has been checked.
        if (c.size() < 4)
            throw InvalidOutputMessage("SEND with too few parameters");
        if (c[3].size() != 32)
            throw InvalidOutputMessage("token_id is wrong length");
        for (size_t i = 4; i < c.size(); ++i)
            parse_required(c[i], 8, 8);
        if (c.size() < 5)
            throw InvalidOutputMessage("Missing output amounts");
        // Four chunks come before the amounts, so 23 chunks (19 amounts) pass and 24 fail.
        if (c.size() > 4 + 19)
            throw InvalidOutputMessage("More than 19 output amounts");
    } else if (transaction_type_ == "COMMIT") {
        // Accepted as it stands; its content is not interpreted.
    } else {
        throw InvalidOutputMessage("Bad transaction type");
    }
}

// Keeps an accessor from reading another type's field: chunk 3 is the ticker in GENESIS but the
// token id in MINT and SEND.
void Message::require(std::string_view property,
                      std::initializer_list<std::string_view> types) const {
    for (auto t : types)
        if (t == transaction_type_)
            return;
    throw ValueError(
        fmt::format("{} is not a property of a {} message", property, transaction_type_));
}

std::optional<std::string> Message::nft_flag() const {
    if (token_type_ == TOKEN_TYPE_NFT_CHILD)
        return "NFT_CHILD";
    if (token_type_ == TOKEN_TYPE_NFT_PARENT)
        return "NFT_PARENT";
    return std::nullopt;
}

// validate sets no rule for the length or encoding of the ticker, name and URL, so they are handed
// out as raw bytes.
bytes Message::ticker() const {
    require("ticker", {"GENESIS"});
    return chunks_[3];
}
bytes Message::token_name() const {
    require("token_name", {"GENESIS"});
    return chunks_[4];
}
bytes Message::token_doc_url() const {
    require("token_doc_url", {"GENESIS"});
    return chunks_[5];
}
bytes Message::token_doc_hash() const {
    require("token_doc_hash", {"GENESIS"});
    return chunks_[6];
}
int Message::decimals() const {
    require("decimals", {"GENESIS"});
    return static_cast<int>(chunks_[7][0]);
}
uint64_t Message::initial_token_mint_quantity() const {
    require("initial_token_mint_quantity", {"GENESIS"});
    return parse_required(chunks_[9], 8, 8);
}
std::optional<int> Message::mint_baton_vout() const {
    require("mint_baton_vout", {"GENESIS", "MINT"});
    const bytes& chunk = chunks_[transaction_type_ == "GENESIS" ? 8 : 4];
    if (chunk.empty())
        return std::nullopt;
    return static_cast<int>(chunk[0]);
}
bytes Message::token_id() const {
    require("token_id", {"MINT", "SEND"});
    return chunks_[3];
}
std::string Message::token_id_hex() const {
    require("token_id_hex", {"MINT", "SEND"});
    return bh2u(chunks_[3]);
}
uint64_t Message::additional_token_quantity() const {
    require("additional_token_quantity", {"MINT"});
    return parse_required(chunks_[5], 8, 8);
}
std::vector<uint64_t> Message::token_output() const {
    require("token_output", {"SEND"});
    // The leading zero stands for output 0, so chunk i lands at element i - 3: chunk 4 is output
    // 1. Zero amounts are kept, or later ones would move to the wrong output.
    std::vector<uint64_t> out{0};
    for (size_t i = 4; i < chunks_.size(); ++i)
        out.push_back(parse_required(chunks_[i], 8, 8));
    return out;
}
std::string Message::info() const {
    require("info", {"COMMIT"});
    return "COMMIT messages are not interpreted";
}

// These names repeat the type lists given to require in the accessors; a new accessor has to be
// entered in both places.
std::vector<std::string> Message::valid_properties() const {
    std::vector<std::string> p = {"token_type", "transaction_type", "lokad_id", "nft_flag"};
    auto add = [&p](std::initializer_list<const char*> names) {
        for (const char* n : names)
            p.emplace_back(n);
    };
    if (transaction_type_ == "GENESIS")
        add({"ticker", "token_name", "token_doc_url", "token_doc_hash", "decimals",
             "mint_baton_vout", "initial_token_mint_quantity"});
    else if (transaction_type_ == "MINT")
        add({"token_id", "token_id_hex", "mint_baton_vout", "additional_token_quantity"});
    else if (transaction_type_ == "SEND")
        add({"token_id", "token_id_hex", "token_output"});
    else if (transaction_type_ == "COMMIT")
        add({"info"});
    return p;
}

// ---------------------------------------------------------------------------------------------

MessagePtr cached_message(byte_span script) {
    bytes key(script.begin(), script.end());
    if (auto hit = message_cache().get(key))
        return *hit;
    // An invalid script throws here and leaves nothing in the cache, so it is parsed again each
    // time it is asked for.
    auto msg = std::make_shared<const Message>(script);
    message_cache().put(key, msg);
    return msg;
}

bool protocol_match(byte_span script) {
    // Turns away unrelated scripts before any key is copied or the cache is touched.
    if (!starts_with_prefix(script))
        return false;
    try {
        cached_message(script);
        return true;
    } catch (const slp::Error&) {
        return false;
    } catch (...) {
        print_stderr(describe_current_exception());
        return false;
    }
}

// The base is built first and takes over the bytes, so the message must be looked up from
// this->script(); the parameter of the same name has already been moved from.
ScriptOutput::ScriptOutput(bytes script)
    : zelvar::ScriptOutput(std::move(script)), message_(cached_message(this->script())) {}

// Works on a copy of the registry list and puts it back whole. The name test makes repeated calls
// harmless.
void register_protocols() {
    auto classes = zelvar::ScriptOutput::protocol_classes();
    for (const auto& p : classes)
        if (p.name == "SLP")
            return;
    // Pairs a test with a factory. The factory throws for a script the test would refuse, so the
    // test has to be asked first.
    classes.push_back(ScriptProtocol{"SLP", [](byte_span script) { return protocol_match(script); },
                                     [](bytes script) -> ScriptOutputPtr {
                                         return std::make_shared<const slp::ScriptOutput>(
                                             std::move(script));
                                     }});
    zelvar::ScriptOutput::set_protocol_classes(std::move(classes));
}

} // namespace zelvar::slp
