/*
 * Reads, builds and completes CashAcct registration scripts, and converts between account text and
 * its parts. A script passes through parse, which yields the name, the addresses and the one
 * address chosen as the main one. The number comes from the block height, while collision hash and
 * emoji come from one SHA-256 over block hash and txid, so a registration can exist without them
 * and be completed later. Completion by make_complete and make_complete2 works on a copy and
 * leaves the original as it was. Info is the flat form of a complete registration, with a single
 * address.
 */
#include "zelvar/payments/cashacct.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "zelvar/base/unicode.h"
#include "zelvar/crypto/hash.h"

namespace zelvar::cashacct {

namespace {

// parse returns these pointers themselves as its error result, so they must refer to text that
// lives as long as the program, as string literals do.
constexpr const char* NOT_A_REGISTRATION = "Not a valid CashAcct registration script";
constexpr const char* BAD_SCRIPT = "Bad CashAcct script";
constexpr const char* PARSE_ERROR = "CashAcct script parse error";
constexpr const char* NOT_ASCII = "CashAcct names must be ascii encoded";
constexpr const char* BAD_ENTRY = "Bad address or address could not be parsed";
constexpr const char* BAD_NAME =
    "Invalid name specified: must be an alphanumeric ascii string of length 1-99";
constexpr const char* BAD_ADDRESS_TYPE = "Invalid or unsupported address type";
constexpr const char* BAD_NUMBER = "Number must be an int >= 100";
constexpr const char* BAD_COLLISION_HASH =
    "Collision hash must be a number string, right-padded with zeroes, of length 10";
constexpr const char* INVALID_ARGUMENTS = "Invalid arguments";

constexpr int MAX_INT = std::numeric_limits<int>::max();
constexpr int MIN_INT = std::numeric_limits<int>::min();

// The length is tested first because this form of std::equal is given no end for the script and
// relies on it being long enough.
bool has_prefix(byte_span script) {
    return script.size() >= min_script_length &&
           std::equal(protocol_prefix.begin(), protocol_prefix.end(), script.begin());
}

// Compares explicit ranges instead of using the locale-dependent character functions, so bytes and
// decoded code points give the same answer everywhere.
bool is_name_char(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

bool is_emoji(char32_t c) {
    return std::find(emoji_list.begin(), emoji_list.end(), c) != emoji_list.end();
}

// The destination of one entry (type byte, then payload); none when the entry is refused.
std::optional<AddressOrUnknown> entry_destination(const bytes& entry, bool log) {
    // The entry must not be empty. parse guarantees this by refusing empty pushes before it calls
    // here.
    const uint8_t type = entry[0];
    const byte_span payload = byte_span(entry).subspan(1);
    switch (type) {
    // Each type has a twin 128 higher (1 and 129, 2 and 130 and so on) that gives the same kind of
    // destination. The difference between the twins matters only in parse, when it chooses the
    // main address.
    case 1:
    case 129:
        if (payload.size() != 20)
            return std::nullopt;
        return Address(payload, Address::ADDR_P2PKH);
    case 2:
    case 130:
        if (payload.size() != 20)
            return std::nullopt;
        return Address(payload, Address::ADDR_P2SH);
    // Payloads of this type and the next are kept as raw bytes in an UnknownAddress, so they can
    // be listed and compared but never satisfy a search for an Address.
    case 3:
    case 131:
        if (payload.size() != 80)
            return std::nullopt;
        return UnknownAddress(to_bytes(payload));
    case 4:
    case 132:
        // Entries of this kind were written with varying lengths; they are kept, not refused.
        if (payload.size() != 66 && log)
            print_error("[cashacct]",
                        fmt::format("Warning: payment entry of type 0x{:02x} has {} bytes of "
                                    "payload, expected {}",
                                    type, payload.size(), 66));
        return UnknownAddress(to_bytes(payload));
    // One unknown type makes parse refuse the whole script, not just this entry.
    default:
        return std::nullopt;
    }
}

// The parsed script, or the text of the first rule it breaks. Matching goes through here too,
// so that the many scripts it refuses cost no exception.
std::variant<ParsedScript, const char*> parse(byte_span script, bool log) {
    if (!has_prefix(script))
        return NOT_A_REGISTRATION;
    std::vector<ScriptOp> ops;
    try {
        // Only the part after the prefix is decoded as pushes. The prefix test above also ensures
        // that there are enough bytes to skip.
        ops = Script::get_ops(script.subspan(protocol_prefix.size()));
    } catch (const ScriptError&) {
        return BAD_SCRIPT;
    }
    // The first push is the name and each later one is an address entry, so two is the minimum.
    if (ops.size() < 2)
        return PARSE_ERROR;
    // An opcode that pushes nothing has no place in a registration. Refusing empty data here is
    // what lets the code below read byte 0 of an entry.
    for (const auto& op : ops)
        if (!op.data || op.data->empty())
            return PARSE_ERROR;

    const bytes& name = *ops[0].data;
    // is_valid_name would refuse these bytes too, but this earlier test gives them their own
    // message.
    if (std::any_of(name.begin(), name.end(), [](uint8_t b) { return b >= 0x80; }))
        return NOT_ASCII;

    std::vector<AddressOrUnknown> addresses;
    std::optional<size_t> chosen;
    addresses.reserve(ops.size() - 1);
    for (size_t i = 1; i < ops.size(); ++i) {
        auto destination = entry_destination(*ops[i].data, log);
        if (!destination)
            return BAD_ENTRY;
        // The type is read from the push again because the destination no longer holds it.
        const uint8_t type = (*ops[i].data)[0];
        // Only types 1 and 2 count in this first choice, and the earliest wins. The size before
        // push_back is the index the entry is about to get: for types 3, 129, 1 the choice is
        // index 2, even though 129 also gives an Address.
        if (!chosen && (type == 1 || type == 2))
            chosen = addresses.size();
        addresses.push_back(std::move(*destination));
    }
    // Without a type 1 or 2, the first entry that gave an Address is taken, otherwise entry 0.
    // Types 3, 130 choose index 1; types 3, 4 choose index 0. The list has at least one element
    // here because at least two pushes were required.
    if (!chosen) {
        auto first_address = std::find_if(addresses.begin(), addresses.end(), [](const auto& a) {
            return std::holds_alternative<Address>(a);
        });
        chosen = first_address == addresses.end()
                     ? 0
                     : static_cast<size_t>(first_address - addresses.begin());
    }

    // The name is validated after the entries, so a script with both a bad entry and a bad name
    // reports the entry.
    std::string name_text(name.begin(), name.end());
    if (!is_valid_name(name_text))
        return BAD_NAME;
    // This must be a copy: the full list is moved into the result next and has to keep its own
    // element at this index.
    AddressOrUnknown address = addresses[*chosen];
    return ParsedScript{std::move(name_text), std::move(address), std::move(addresses)};
}

// The height computed at the end is dropped; the call is made for the exception it throws when
// number plus height_modification would not fit an int.
void check_number(int number) {
    if (number < 100)
        throw ArgumentError(BAD_NUMBER);
    // Every number must have a block height.
    number_to_block_height(number);
}

// The hash is kept as text because its leading zeroes matter: reversing a number that ends in 0
// gives a string that starts with 0.
void check_collision_hash(const std::string& collision_hash) {
    if (collision_hash.size() != static_cast<size_t>(collision_hash_length) ||
        !std::all_of(collision_hash.begin(), collision_hash.end(),
                     [](char c) { return is_digit(static_cast<unsigned char>(c)); }))
        throw ArgumentError(BAD_COLLISION_HASH);
}

// Turns the decoder's ValueError into an ArgumentError, the type used for the other bad inputs
// here.
bytes hex_argument(std::string_view hex) {
    try {
        return bfh(hex);
    } catch (const ValueError&) {
        throw ArgumentError(INVALID_ARGUMENTS);
    }
}

// SHA-256 of the block hash followed by the txid: the source of collision hash and emoji.
bytes registration_hash(byte_span block_hash, byte_span txid) {
    // The two values are joined with no separator, so their fixed lengths are what keeps the
    // boundary clear. The order matters as well: swapping them gives a different hash.
    if (block_hash.size() != 32 || txid.size() != 32)
        throw ArgumentError(INVALID_ARGUMENTS);
    bytes data(block_hash.begin(), block_hash.end());
    data.insert(data.end(), txid.begin(), txid.end());
    return sha256(data);
}

// Needs at least four bytes, most significant first. Each byte is widened to uint32_t before the
// shift, since a byte promoted to int could be shifted into the sign bit.
uint32_t be32(byte_span four) {
    return (uint32_t(four[0]) << 24) | (uint32_t(four[1]) << 16) | (uint32_t(four[2]) << 8) |
           uint32_t(four[3]);
}

// The second loop stops at start, so a string of whitespace alone becomes empty.
void trim(std::u32string& s) {
    size_t start = 0;
    while (start < s.size() && unicode::is_whitespace(s[start]))
        ++start;
    size_t end = s.size();
    while (end > start && unicode::is_whitespace(s[end - 1]))
        --end;
    s = s.substr(start, end - start);
}

// The value of a run of ASCII digits, when it fits an int.
std::optional<int> digits_value(std::u32string_view digits) {
    // Narrowing to char loses nothing only because the caller has checked that these are ASCII
    // digits. Leading zeroes are accepted, while 2147483648 is out of range for a 32-bit int and
    // gives none.
    std::string ascii(digits.begin(), digits.end());
    int value = 0;
    auto [end, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    if (ec != std::errc() || end != ascii.data() + ascii.size())
        return std::nullopt;
    return value;
}

} // namespace

int number_from_block_height(int block_height) {
    // The bound is moved to the other side of the comparison so that the subtraction below cannot
    // overflow. A result under 100 is not refused here; that is left to check_number.
    if (block_height < MIN_INT + height_modification)
        throw ArgumentError("Block height is out of range");
    return block_height - height_modification;
}

int number_to_block_height(int number) {
    // Compares before adding, because overflow of a signed int is undefined and could not be
    // detected afterwards. The lower limit of 100 is not tested here.
    if (number > MAX_INT - height_modification)
        throw ArgumentError("Number is out of range");
    return number + height_modification;
}

// The length is counted in bytes, which equals characters because every accepted character is
// ASCII.
bool is_valid_name(std::string_view name) {
    return !name.empty() && name.size() <= 99 && std::all_of(name.begin(), name.end(), [](char c) {
        return is_name_char(static_cast<unsigned char>(c));
    });
}

std::string to_ui_string(const AddressOrUnknown& address) {
    return std::visit([](const auto& a) { return a.to_ui_string(); }, address);
}

// The throwing counterpart of protocol_match. It also turns on the warning for type 4 and 132
// entries of unusual length.
ParsedScript parse_script(byte_span script) {
    auto result = parse(script, true);
    if (auto* error = std::get_if<const char*>(&result))
        throw ArgumentError(*error);
    return std::get<ParsedScript>(std::move(result));
}

// Goes through the full parse, not just the prefix, so a match means that parse_script accepts the
// same script. Logging is off, so testing many scripts prints no warnings.
bool protocol_match(byte_span script) {
    if (!has_prefix(script))
        return false;
    return std::holds_alternative<ParsedScript>(parse(script, false));
}

std::string collision_hash(byte_span block_hash, byte_span txid) {
    const bytes h = registration_hash(block_hash, txid);
    // If the first four bytes are 00 00 04 D2, the value is 1234, reversed "4321", and padded on
    // the right "4321000000". The largest 32-bit value, 4294967295, has ten digits, so padding to
    // ten never cuts one off.
    std::string digits = std::to_string(be32(byte_span(h).first(4)));
    std::reverse(digits.begin(), digits.end());
    digits.resize(collision_hash_length, '0');
    return digits;
}

std::string collision_hash(std::string_view block_hash, std::string_view txid) {
    return collision_hash(hex_argument(block_hash), hex_argument(txid));
}

int emoji_index(byte_span block_hash, byte_span txid) {
    const bytes h = registration_hash(block_hash, txid);
    // Uses the last four bytes of the digest where collision_hash uses the first four, so the two
    // values come from separate parts of it. The remainder keeps the index inside emoji_list, and
    // its result depends on the size and order of that list.
    return static_cast<int>(be32(byte_span(h).last(4)) % emoji_list.size());
}

int emoji_index(std::string_view block_hash, std::string_view txid) {
    return emoji_index(hex_argument(block_hash), hex_argument(txid));
}

std::string emoji(byte_span block_hash, byte_span txid) {
    const char32_t c = emoji_list[static_cast<size_t>(emoji_index(block_hash, txid))];
    return unicode::encode_utf8(std::u32string_view(&c, 1));
}

std::string emoji(std::string_view block_hash, std::string_view txid) {
    return emoji(hex_argument(block_hash), hex_argument(txid));
}

// Removes each listed emoji wherever it stands, not just at the ends. The surrounding spaces
// remain.
std::string strip_emoji(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto len = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < len;) {
        const int32_t start = i;
        UChar32 c;
        // Advances i past one character, which is why the loop has no increment of its own.
        // Malformed UTF-8 gives a negative c, and those bytes are copied through unchanged.
        U8_NEXT(s, i, len, c);
        if (c < 0 || !is_emoji(static_cast<char32_t>(c)))
            out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
    return out;
}

// Accepts what account_text writes, with some tolerance at the ends: " demo#123.45; " gives
// "demo", 123 and "45".
std::optional<std::tuple<std::string, int, std::string>> parse_string(std::string_view text) {
    if (!unicode::is_valid_utf8(text))
        return std::nullopt;
    std::u32string s = unicode::decode_utf8(text);
    trim(s);
    // Trims after each emoji, so that several separated by spaces are all removed and the
    // semicolon before them ends up last.
    while (!s.empty() && is_emoji(s.back())) {
        s.pop_back();
        trim(s);
    }
    // No trimming follows, so "demo#123 ;" leaves a space after the number and is refused by the
    // digit test below.
    while (!s.empty() && s.back() == U';')
        s.pop_back();

    const size_t hash = s.find(U'#');
    // Exactly one '#' is allowed; a second one anywhere makes the text invalid.
    if (hash == std::u32string::npos || s.find(U'#', hash + 1) != std::u32string::npos)
        return std::nullopt;
    std::u32string name = s.substr(0, hash);
    // This is a view into s, so s must not be modified from here on. The name is a separate copy
    // and can still be edited.
    const std::u32string_view rest = std::u32string_view(s).substr(hash + 1);
    // One leading emoji is tolerated. A second would stay in the name and fail the character test.
    if (!name.empty() && is_emoji(name.front())) {
        name.erase(0, 1);
        trim(name);
    }
    if (name.empty() || name.size() > 99 || !std::all_of(name.begin(), name.end(), is_name_char))
        return std::nullopt;

    const size_t dot = rest.find(U'.');
    // Without a dot, substr runs to the end and the whole rest is the number. "123." is accepted
    // with an empty prefix, while "123.4.5" fails because its prefix "4.5" is not all digits.
    const std::u32string_view number_part = rest.substr(0, dot);
    const std::u32string_view prefix =
        dot == std::u32string_view::npos ? std::u32string_view() : rest.substr(dot + 1);
    // Three characters are needed but do not suffice: "099" passes here and is refused by its
    // value below.
    if (number_part.size() < 3 || !std::all_of(number_part.begin(), number_part.end(), is_digit))
        return std::nullopt;
    if (prefix.size() > static_cast<size_t>(collision_hash_length) ||
        !std::all_of(prefix.begin(), prefix.end(), is_digit))
        return std::nullopt;
    const std::optional<int> number = digits_value(number_part);
    // A number whose block height would not fit an int names no block.
    if (!number || *number < 100 || *number > MAX_INT - height_modification)
        return std::nullopt;
    return std::make_tuple(std::string(name.begin(), name.end()), *number,
                           std::string(prefix.begin(), prefix.end()));
}

// Finds, for each hash, the shortest prefix that tells it apart from the others under the same
// key. A hash that is alone under its key gets an empty prefix.
MinimalHashes minimal_collision_hashes(std::vector<std::pair<std::string, std::string>> pairs) {
    // Sorting groups equal keys and puts the hashes with the longest shared beginnings next to
    // each other, so comparing neighbours is enough.
    std::sort(pairs.begin(), pairs.end());
    std::vector<size_t> lengths(pairs.size(), 0);
    for (size_t i = 1; i < pairs.size(); ++i) {
        if (pairs[i].first != pairs[i - 1].first)
            continue;
        const std::string& a = pairs[i - 1].second;
        const std::string& b = pairs[i].second;
        const size_t common = static_cast<size_t>(
            std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
        // One digit past the common part separates two hashes. Identical hashes share all their
        // digits, so the cap keeps the length within the hash.
        const size_t needed = std::min(common + 1, static_cast<size_t>(collision_hash_length));
        // A hash has up to two neighbours and must satisfy the stricter one. For 1234567890,
        // 1239999999 and 5000000000 the first pair needs 4 digits and the second pair 1, giving
        // "1234", "1239" and "5".
        lengths[i - 1] = std::max(lengths[i - 1], needed);
        lengths[i] = std::max(lengths[i], needed);
    }
    MinimalHashes result;
    for (size_t i = 0; i < pairs.size(); ++i)
        result[pairs[i].first][pairs[i].second] = pairs[i].second.substr(0, lengths[i]);
    return result;
}

// ---------------------------------------------------------------------------------------------
// ScriptOutput

ScriptOutput::ScriptOutput(bytes script, std::optional<int> number,
                           std::optional<std::string> collision_hash,
                           std::optional<std::string> emoji)
    : zelvar::ScriptOutput(std::move(script)), address_(UnknownAddress()) {
    // Reads the script through the accessor because the parameter of the same name has already
    // been moved into the base. A script that does not parse throws here, so no object exists
    // without a name and an address.
    ParsedScript parsed = parse_script(this->script());
    name_ = std::move(parsed.name);
    address_ = std::move(parsed.address);
    addresses_ = std::move(parsed.addresses);
    complete_with(number, std::move(collision_hash), std::move(emoji));
}

ScriptOutput::ScriptOutput(const zelvar::ScriptOutput& other, std::optional<int> number,
                           std::optional<std::string> collision_hash,
                           std::optional<std::string> emoji)
    : ScriptOutput(other.script()) {
    // If the source is already a registration and no value is passed, its number, hash and emoji
    // are carried over. Passing even one value turns this off: giving only a number leaves hash
    // and emoji empty instead of taking them from the source.
    const auto* registration = dynamic_cast<const ScriptOutput*>(&other);
    if (registration && !number && !collision_hash && !emoji) {
        number_ = registration->number_;
        collision_hash_ = registration->collision_hash_;
        emoji_ = registration->emoji_;
        return;
    }
    complete_with(number, std::move(collision_hash), std::move(emoji));
}

void ScriptOutput::complete_with(std::optional<int> number,
                                 std::optional<std::string> collision_hash,
                                 std::optional<std::string> emoji) {
    // Both checks run before anything is assigned, so a refused value leaves the object unchanged.
    if (number)
        check_number(*number);
    if (collision_hash)
        check_collision_hash(*collision_hash);
    // Number and hash are overwritten even by an absent value, which clears them. The emoji is
    // replaced only when a new one is given.
    number_ = number;
    collision_hash_ = std::move(collision_hash);
    if (emoji)
        emoji_ = std::move(emoji);
}

// The emoji does not count: a registration without one is still complete.
bool ScriptOutput::is_complete() const { return number_ && collision_hash_; }

// Zero stands for an unknown height. The conversion does not throw for a stored number, since
// check_number has already tried it.
int ScriptOutput::block_height() const { return number_ ? number_to_block_height(*number_) : 0; }

zelvar::ScriptOutputPtr ScriptOutput::make_complete(std::optional<int> block_height,
                                                    std::optional<std::string> block_hash,
                                                    std::optional<std::string> txid) const {
    std::optional<int> number;
    if (block_height)
        number = number_from_block_height(*block_height);
    std::optional<std::string> chash;
    std::optional<std::string> emoji_text;
    // Hash and emoji need both inputs; if just one is given it is ignored, whereas from_script
    // throws in that case.
    if (block_hash && txid) {
        // The namespace is spelled out because inside the class the plain name would find the
        // member accessor. The string_view arguments select the overloads that decode hex.
        chash = cashacct::collision_hash(std::string_view(*block_hash), std::string_view(*txid));
        emoji_text = cashacct::emoji(std::string_view(*block_hash), std::string_view(*txid));
    }
    return make_complete2(number, std::move(chash), std::move(emoji_text)).first;
}

std::pair<RegistrationPtr, bool>
ScriptOutput::make_complete2(std::optional<int> number, std::optional<std::string> collision_hash,
                             std::optional<std::string> emoji) const {
    // This also tells whether the copy is complete, because complete_with stores exactly these two
    // values, present or absent.
    const bool both = number && collision_hash;
    auto completed = std::make_shared<ScriptOutput>(*this);
    completed->complete_with(number, std::move(collision_hash), std::move(emoji));
    return {std::move(completed), both};
}

// Unknown values are left out rather than written as null, which from_dict would refuse.
nlohmann::json ScriptOutput::to_dict() const {
    nlohmann::json d = {{"script", bh2u(script())}};
    if (number_)
        d["number"] = *number_;
    if (collision_hash_)
        d["collision_hash"] = *collision_hash_;
    if (emoji_)
        d["emoji"] = *emoji_;
    return d;
}

RegistrationPtr ScriptOutput::from_dict(const nlohmann::json& dict) {
    auto bad = [] { return ArgumentError("Bad CashAcct dictionary"); };
    if (!dict.is_object() || !dict.contains("script") || !dict["script"].is_string())
        throw bad();
    std::optional<int> number;
    if (dict.contains("number")) {
        const auto& n = dict["number"];
        // The range is tested at 64 bits before narrowing, so a number too large for an int is
        // refused instead of being cut down.
        if (!n.is_number_integer() || n.get<int64_t>() < MIN_INT || n.get<int64_t>() > MAX_INT)
            throw bad();
        number = n.get<int>();
    }
    std::optional<std::string> chash;
    if (dict.contains("collision_hash")) {
        const auto& c = dict["collision_hash"];
        // A collision hash written as a number means its decimal text.
        if (c.is_number_integer() && c.get<int64_t>() >= 0)
            chash = std::to_string(c.get<int64_t>());
        else if (c.is_string())
            chash = c.get<std::string>();
        else
            throw bad();
    }
    std::optional<std::string> emoji_text;
    if (dict.contains("emoji")) {
        if (!dict["emoji"].is_string())
            throw bad();
        emoji_text = dict["emoji"].get<std::string>();
    }
    bytes script;
    try {
        script = bfh(dict["script"].get<std::string>());
    } catch (const ValueError&) {
        throw bad();
    }
    // Up to here only the shape was checked. The constructor applies the real rules, such as a
    // number of at least 100 and a full-length hash, and throws with its own messages.
    return std::make_shared<const ScriptOutput>(std::move(script), number, std::move(chash),
                                                std::move(emoji_text));
}

std::string ScriptOutput::to_ui_string() const {
    // Name and address are always known: construction refuses a script without them.
    std::vector<std::string> fields = {"name=" + name_,
                                       "address=" + cashacct::to_ui_string(address_)};
    // Shown only from two addresses up, since a single one already appears in the address field.
    if (addresses_.size() >= 2)
        fields.push_back(fmt::format("num_addresses={}", addresses_.size()));
    if (number_)
        fields.push_back(fmt::format("number={}", *number_));
    if (collision_hash_)
        fields.push_back("collision_hash=" + *collision_hash_);
    if (emoji_)
        fields.push_back("emoji=" + *emoji_);
    return zelvar::ScriptOutput::to_ui_string() +
           " [CashAcct: " + fmt::format("{}", fmt::join(fields, " ")) + "]";
}

// Completion counts as part of equality: the same script with and without a number is not equal.
bool ScriptOutput::equals(const zelvar::ScriptOutput& other) const {
    if (!zelvar::ScriptOutput::equals(other))
        return false;
    // Same class: the base compared the types.
    const auto& o = static_cast<const ScriptOutput&>(other);
    return name_ == o.name_ && address_ == o.address_ && addresses_ == o.addresses_ &&
           number_ == o.number_ && collision_hash_ == o.collision_hash_ && emoji_ == o.emoji_;
}

// ---------------------------------------------------------------------------------------------

RegistrationPtr create_registration(std::string_view name, const AddressOrUnknown& address) {
    if (!is_valid_name(name))
        throw ArgumentError(BAD_NAME);
    const Address* a = std::get_if<Address>(&address);
    if (!a)
        throw ArgumentError(BAD_ADDRESS_TYPE);
    // Writes the types that entry_destination reads back as P2PKH and P2SH, and that parse prefers
    // for the main address. A kind other than P2PKH is written as type 2.
    bytes entry{static_cast<uint8_t>(a->kind() == Address::ADDR_P2PKH ? 1 : 2)};
    entry.insert(entry.end(), a->hash160().begin(), a->hash160().end());

    bytes script(protocol_prefix.begin(), protocol_prefix.end());
    for (const bytes& push :
         {Script::push_data(text_span(name), false), Script::push_data(entry, false)})
        script.insert(script.end(), push.begin(), push.end());
    // The constructor parses the script just built, so it must pass the same rules as one received
    // from elsewhere. The result has no number or collision hash yet.
    return std::make_shared<const ScriptOutput>(std::move(script));
}

RegistrationPtr from_script(byte_span script, const CompletionArgs& args) {
    // Number and height are two ways to state one value, as are a collision hash and the pair it
    // is computed from. Giving both forms is refused, so no contradiction has to be resolved.
    if (args.number && args.block_height)
        throw ArgumentError("Cannot give both number and block_height");
    if (args.block_hash.has_value() != args.txid.has_value())
        throw ArgumentError("block_hash and txid must be given together");
    if (args.collision_hash && args.block_hash)
        throw ArgumentError("Cannot give collision_hash together with block_hash and txid");

    std::optional<int> number = args.number;
    if (args.block_height)
        number = number_from_block_height(*args.block_height);
    std::optional<std::string> chash = args.collision_hash;
    std::optional<std::string> emoji_text;
    if (args.block_hash) {
        chash = collision_hash(std::string_view(*args.block_hash), std::string_view(*args.txid));
        emoji_text = emoji(std::string_view(*args.block_hash), std::string_view(*args.txid));
    }
    // The script itself is checked only here, by the constructor, after the arguments have been
    // judged and converted.
    return std::make_shared<const ScriptOutput>(to_bytes(script), number, std::move(chash),
                                                std::move(emoji_text));
}

// ---------------------------------------------------------------------------------------------
// Info

Info::Info(std::string name, AddressOrUnknown address, int number, std::string collision_hash,
           std::string emoji, std::string txid)
    : name_(std::move(name)), address_(std::move(address)), number_(number),
      collision_hash_(std::move(collision_hash)), emoji_(std::move(emoji)), txid_(std::move(txid)) {
}

Info Info::from_script(const ScriptOutput& script, std::string txid) {
    // Number and hash are dereferenced below without a further test, so this check has to come
    // first. A missing emoji is allowed and becomes an empty string.
    if (!script.is_complete())
        throw ArgumentError("Registration is not complete");
    return Info(script.name(), script.address(), *script.number(), *script.collision_hash(),
                script.emoji().value_or(""), std::move(txid));
}

// Builds a new script from the name and the single address, so further addresses of a registration
// that the Info was made from do not return. An Info holding an UnknownAddress makes
// create_registration throw.
std::pair<RegistrationPtr, std::string> Info::to_script() const {
    const RegistrationPtr fresh = create_registration(name_, address_);
    std::optional<std::string> emoji_text;
    // An empty string means no emoji in Info, while ScriptOutput expresses that as an absent
    // value.
    if (!emoji_.empty())
        emoji_text = emoji_;
    // Number and hash are validated by this call, because the Info constructor stores them
    // unchecked.
    return {fresh->make_complete2(number_, collision_hash_, std::move(emoji_text)).first, txid_};
}

// Gives "demo#123.45;" for number 123 and prefix "45", or "demo#123;" when the prefix is empty, as
// minimal_collision_hashes returns it for a hash with no rival.
std::string account_text(const Info& info, std::string_view minimal_chash, bool with_emoji) {
    std::string text = fmt::format("{}#{}", info.name(), info.number());
    if (!minimal_chash.empty())
        text += fmt::format(".{}", minimal_chash);
    text += ';';
    if (with_emoji && !info.emoji().empty())
        text += " " + info.emoji();
    return text;
}

} // namespace zelvar::cashacct
