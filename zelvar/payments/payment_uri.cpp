/*
 * Turns payment URIs into a parsed_uri and back. Reading goes in stages: scheme, query split into
 * a map of unique decoded keys, destination from the path, then conversion of each value to its
 * type. If the result carries a payment request and the caller gave a callback, a background
 * thread gets its own copy of the parse and obtains the request there. Writing escapes free text
 * so that the same parser restores it. Failures in a value are reported together with the key they
 * came from.
 */
#include "zelvar/payments/payment_uri.h"

#include <algorithm>
#include <charconv>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "zelvar/base/decimal.h"
#include "zelvar/base/i18n.h"
#include "zelvar/base/threads.h"
#include "zelvar/base/unicode.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/formatting.h"
#include "zelvar/chain/networks.h"
#include "zelvar/payments/cashacct.h"
#include "zelvar/payments/paymentrequest.h"
#include "zelvar/wallet/receive_requests.h"

namespace zelvar {

namespace {

// The function has to be qualified here because the parameter of the same name hides it.
const ChainParams& chain_of(const ChainParams* net) { return net ? *net : zelvar::net(); }

constexpr std::string_view CASHACCT_SCHEME = cashacct::URI_SCHEME;

// Length of the well-formed UTF-8 sequence at `i`, or of its longest valid beginning (at least
// one byte) as a negative number, so that each ill-formed piece becomes one U+FFFD.
int utf8_sequence_at(std::string_view s, size_t i) {
    // Plain char may be signed, in which case bytes from 0x80 up would compare as negative
    // numbers.
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80)
        return 1;
    int need;
    // These bounds apply to the second byte only; later bytes always range over 0x80 to 0xBF. The
    // narrower cases below exclude overlong forms (after 0xE0 and 0xF0), surrogates (after 0xED)
    // and values above U+10FFFF (after 0xF4).
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 could only begin overlong forms, so they fall through to the ill-formed case,
    // as do stray continuation bytes and anything above 0xF4.
    if (b >= 0xC2 && b <= 0xDF)
        need = 1;
    else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        lo = b == 0xE0 ? 0xA0 : 0x80;
        hi = b == 0xED ? 0x9F : 0xBF;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        lo = b == 0xF0 ? 0x90 : 0x80;
        hi = b == 0xF4 ? 0x8F : 0xBF;
    } else
        return -1;
    // At step k, the lead byte and k - 1 continuation bytes have been accepted, which makes k
    // valid bytes. For E2 82 41 the check fails at k = 2 and gives -2: the first two bytes become
    // one U+FFFD and 41 is read afresh.
    for (int k = 1; k <= need; ++k) {
        if (i + k >= s.size())
            return -k;
        const auto c = static_cast<unsigned char>(s[i + k]);
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF))
            return -k;
    }
    return need + 1;
}

// Repairs text so that it is valid UTF-8, returning text that already is unchanged.
std::string replace_invalid_utf8(std::string text) {
    if (unicode::is_valid_utf8(text))
        return text;
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const int n = utf8_sequence_at(text, i);
        if (n > 0)
            out.append(text, i, size_t(n));
        else
            out += "\xEF\xBF\xBD";
        // The step is at least one byte for either sign, so the loop ends on any input.
        i += size_t(n > 0 ? n : -n);
    }
    return out;
}

// The ranges are spelled out because the library's character classes depend on the locale, and a
// URI must not.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-' || c == '~' || c == '/';
}

// A Cash Account text as a URI and a parse keep it: emoji and ";" removed, blanks trimmed.
std::string bare_account_name(std::string_view text) {
    std::string s = cashacct::strip_emoji(text);
    s.erase(std::remove(s.begin(), s.end(), ';'), s.end());
    // Trimming comes last, since removing an emoji or a ";" can leave a blank at either end.
    return std::string(strip(s));
}

std::string schemes_text(const std::vector<std::string>& schemes) {
    std::vector<std::string> quoted;
    for (const auto& s : schemes)
        quoted.push_back("'" + s + "'");
    return "(" + fmt::format("{}", fmt::join(quoted, ", ")) + ")";
}

// Digits with at most one point among them, blanks around allowed: no sign or exponent.
bool is_plain_decimal(std::string_view text) {
    static const std::regex plain("[0-9]*\\.?[0-9]*");
    const std::string_view t = strip(text);
    // The pattern alone would also accept an empty text or a lone point, hence the separate search
    // for a digit. "1.", ".5" and " 12 " pass; "1.2.3", "-1" and "1e3" do not.
    return t.find_first_of("0123456789") != std::string_view::npos &&
           std::regex_match(t.begin(), t.end(), plain);
}

// Satoshis of an "amount" value: "<digits and points>X<two digits>" is the mantissa times
// 10^(ee - 8) (anything after the two digits is ignored), anything else a decimal number of
// coins. Truncated toward zero; a value beyond int64_t is refused like a non-number. Only a plain
// decimal counts: a sign or an exponent would let a link ask for another amount than it shows,
// and a negative one would be paid as its opposite.
int64_t read_amount(const std::string& value) {
    // The pattern is anchored at the start only, which is what lets trailing text through. "5X10"
    // gives 5 times 10^2, or 500 satoshis, while a plain "0.001" is scaled by 10^8 to 100000.
    static const std::regex exponent_form("^([0-9.]+)X([0-9]{2})");
    std::smatch m;
    std::optional<Decimal> satoshis;
    if (std::regex_search(value, m, exponent_form)) {
        // The pattern lets several points through, so a mantissa such as "1.2.3" is caught here;
        // `satoshis` then stays empty and the text is refused below.
        if (is_plain_decimal(m[1].str()))
            satoshis = Decimal::parse(m[1].str())->scaled(std::stoi(m[2].str()) - 8);
    } else if (is_plain_decimal(value)) {
        satoshis = Decimal::parse(value)->scaled(8);
    }
    if (!satoshis) {
        // The minus sign only selects a clearer message; both paths refuse the value.
        if (const std::string_view v = strip(value); !v.empty() && v.front() == '-')
            throw ValueError("a payment amount cannot be negative: " + value);
        throw ValueError("invalid amount: " + value + " (a plain decimal number is expected)");
    }
    return satoshis->to_int64();
}

// A whole decimal number with blanks allowed around it.
std::optional<int64_t> read_whole_number(std::string_view value) {
    std::string_view s = strip(value);
    // std::from_chars accepts a minus sign but no plus sign, so the plus is dropped by hand.
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The conversion must consume the whole text: "12x" stops early and is refused, as is a number
    // too large for int64_t.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return n;
}

const std::set<std::string, std::less<>> RECOGNISED_KEYS = {
    "address", "amount", "message", "memo", "label",     "r",
    "sig",     "name",   "time",    "exp",  "op_return", "op_return_raw"};

// Finds the member of `out` that holds a key's text, or null when the key has none. parse_URI
// handles "sig" and "op_return_raw" before asking here, because their values must be decoded or
// checked first. The pointer is valid only as long as `out` is.
std::optional<std::string>* text_member(parsed_uri& out, std::string_view key) {
    if (key == "address")
        return &out.address;
    if (key == "message")
        return &out.message;
    if (key == "memo")
        return &out.memo;
    if (key == "label")
        return &out.label;
    if (key == "r")
        return &out.r;
    if (key == "sig")
        return &out.sig;
    if (key == "name")
        return &out.name;
    if (key == "op_return")
        return &out.op_return;
    if (key == "op_return_raw")
        return &out.op_return_raw;
    return nullptr;
}

// Rebuilds a request signed inside the URI, or fetches the one "r" points to; on the calling
// (background) thread.
std::shared_ptr<paymentrequest::PaymentRequest> obtain_request(const parsed_uri& p, bool testnet) {
    // A request signed inside the URI takes precedence over "r" when both are present.
    if (p.name && !p.name->empty() && p.sig && !p.sig->empty()) {
        if (!p.address || !p.amount || !p.message)
            throw Error("a signed payment request needs an address, an amount and a message");
        // The signature covers the message that serialize_request builds from these fields, so
        // each must carry exactly the value the signer used. The URI's message becomes the memo;
        // parse_URI has already copied a lone "memo" into it.
        json req = {{"address", *p.address},
                    {"amount", *p.amount},
                    {"memo", *p.message},
                    {"name", *p.name},
                    {"sig", *p.sig}};
        // An absent time or expiry is left out of the record, and serialize_request supplies its
        // own reading of a missing one.
        if (p.time)
            req["time"] = *p.time;
        if (p.exp)
            req["exp"] = *p.exp;
        // This only parses the rebuilt bytes; the signature is checked when the receiver calls
        // verify.
        auto rebuilt = std::make_shared<paymentrequest::PaymentRequest>(
            paymentrequest::serialize_request(req));
        // Its details never name a network: the URI's address was read for the running one.
        rebuilt->default_network = testnet ? "test" : "main";
        return rebuilt;
    }
    // parse_URI starts the thread only for a signed pair or a non-empty "r", so "r" is present
    // once the first case is ruled out.
    return paymentrequest::get_payment_request(*p.r);
}

void start_request_thread(parsed_uri p, bool testnet, OnPr on_pr, OnExc on_exc) {
    // The thread owns copies of the parse and of both callbacks, so it does not depend on the
    // caller's objects staying alive.
    auto body = [p = std::move(p), testnet, on_pr = std::move(on_pr), on_exc = std::move(on_exc)] {
        std::shared_ptr<paymentrequest::PaymentRequest> request;
        try {
            // A failure that get_payment_request records in the request itself still counts as
            // obtained and reaches `on_pr`; only an exception goes to `on_exc`.
            request = obtain_request(p, testnet);
        } catch (const std::exception& e) {
            print_error("Error processing payment request:", e.what());
            // The exception is captured while its handler is still running. The pointer keeps it
            // alive until the main thread gets to it.
            if (on_exc)
                do_in_main_thread([on_exc, error = std::current_exception()] { on_exc(error); });
            return;
        }
        // Called outside the try block, so that an exception from the callback is not mistaken for
        // a failure to obtain the request.
        on_pr(std::move(request));
    };
    start_thread("payment request", std::move(body),
                 ThreadOptions{.may_write_wallet = false, .keeps_process_alive = false});
}

} // namespace

std::vector<std::string> parseable_schemes(const ChainParams* net) {
    return {chain_of(net).CASHADDR_PREFIX, std::string(CASHACCT_SCHEME)};
}

json parsed_uri::to_json() const {
    json j = json::object();
    // Extra keys go in first, so a recognised member would overwrite an extra entry of the same
    // name.
    for (const auto& [k, v] : extra)
        j[k] = v;
    auto put = [&j](const char* key, const auto& value) {
        if (value)
            j[key] = *value;
    };
    put("address", address);
    put("amount", amount);
    put("message", message);
    put("memo", memo);
    put("label", label);
    put("r", r);
    put("sig", sig);
    put("name", name);
    put("time", time);
    put("exp", exp);
    put("op_return", op_return);
    put("op_return_raw", op_return_raw);
    return j;
}

DuplicateKeyInURIError::DuplicateKeyInURIError(std::vector<std::string> keys_)
    : Error(_("Duplicate key in URI")), keys(std::move(keys_)) {}

// The base class is constructed before the members, so the message is composed from both arguments
// before they are moved from.
BadURIParameter::BadURIParameter(std::string parameter_, std::optional<std::string> error_)
    : Error(error_ ? parameter_ + ": " + *error_ : parameter_), parameter(std::move(parameter_)),
      error(std::move(error_)) {}

ExtraParametersInURIWarning::ExtraParametersInURIWarning(parsed_uri result_,
                                                         std::vector<std::string> keys_)
    : Error("Extra parameters in URI: " + fmt::format("{}", fmt::join(keys_, ", "))),
      result(std::move(result_)), keys(std::move(keys_)) {}

// Works byte by byte, so a two-byte character becomes two escapes. A blank becomes "%20" and a
// plus sign "%2B", which percent_decode restores whether or not it reads "+" as a blank.
std::string percent_encode(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c))
            out += ch;
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string percent_decode(std::string_view text, bool plus_is_blank) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text and be hexadecimal; otherwise the "%" is copied
        // like any other character. "%41+b" decodes to "A b" with `plus_is_blank` and to "A+b"
        // without.
        if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
            hex_digit_value(text[i + 2]) >= 0) {
            out += char(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
            i += 2;
        } else if (text[i] == '+' && plus_is_blank)
            out += ' ';
        else
            out += text[i];
    }
    // The repair has to wait for the complete text, because the bytes of one character usually
    // come from several escapes.
    return replace_invalid_utf8(std::move(out));
}

parsed_uri parse_URI(std::string_view uri, OnPr on_pr, const ChainParams* net, bool strict,
                     OnExc on_exc) {
    const ChainParams& chain = chain_of(net);
    parsed_uri out;
    const size_t colon = uri.find(':');
    // Without a colon the whole text must be an address: it is parsed only for the error this may
    // raise and is kept as written. `strict` and the callbacks play no part.
    if (colon == std::string_view::npos) {
        Address::from_string(uri, chain); // its error is the caller's
        out.address = std::string(uri);
        return out;
    }

    // The scheme is compared in lower case, so "BITCOINCASH:" is accepted too; the rest of the URI
    // keeps its case.
    const std::string scheme = ascii_lower(uri.substr(0, colon));
    const auto schemes = parseable_schemes(&chain);
    if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end())
        throw BadSchemeError("Not a " + schemes_text(schemes) + " URI");
    const bool is_cashacct = scheme == CASHACCT_SCHEME;

    const std::string_view rest = uri.substr(colon + 1);
    const size_t question = rest.find('?');
    const std::string_view path = rest.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);

    std::map<std::string, std::string> pq;
    // `start` ends up one past the query's length, which ends the loop, also for an empty query.
    // Empty pairs, as in "a=1&&b=2" or after a trailing "&", are skipped.
    for (size_t start = 0; start <= query.size();) {
        size_t amp = query.find('&', start);
        if (amp == std::string_view::npos)
            amp = query.size();
        const std::string_view pair = query.substr(start, amp - start);
        start = amp + 1;
        if (pair.empty())
            continue;
        // Only the first "=" separates, so a value may contain more of them. A key without "="
        // gets an empty value.
        const size_t eq = pair.find('=');
        std::string key = percent_decode(pair.substr(0, eq), true);
        std::string value =
            eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1), true);
        // Keys are compared after decoding, so an escaped and a plain spelling of one key count as
        // duplicates. The key is copied in rather than moved because the error still needs it.
        if (!pq.emplace(key, std::move(value)).second)
            throw DuplicateKeyInURIError({key});
    }

    // A destination in the path replaces an "address" from the query. An empty path is allowed, as
    // in a URI that only carries "r".
    if (!path.empty()) {
        if (is_cashacct) {
            // A "+" in the path stands for itself, unlike in the query.
            const std::string name = path.find('%') != std::string_view::npos
                                         ? percent_decode(path, false)
                                         : std::string(path);
            if (!cashacct::parse_string(name))
                throw BadURIParameter("address", name + " is not a valid cashacct string");
            // The check above sees the name as given; what is stored is the bare form, which is
            // also what create_URI writes.
            pq["address"] = bare_account_name(name);
        } else {
            try {
                Address::from_string(path, chain);
            } catch (const std::exception& e) {
                // Rethrown under the name "address", so that a bad path is reported like any other
                // bad parameter.
                throw BadURIParameter("address", e.what());
            }
            pq["address"] = std::string(path);
        }
    }

    // Keys a strict parse rejects as duplicates of each other; a lenient one keeps the first.
    if (strict && pq.contains("memo") && pq.contains("message"))
        throw DuplicateKeyInURIError({"memo", "message"});
    if (pq.contains("op_return") && pq.contains("op_return_raw")) {
        if (strict)
            throw DuplicateKeyInURIError({"op_return", "op_return_raw"});
        // Removed before the conversion below, so in a lenient parse a malformed raw value that is
        // not going to be used raises nothing.
        pq.erase("op_return_raw");
    }

    std::vector<std::string> extra_keys;
    // The map is ordered by key, so when several values are bad, the alphabetically first key is
    // the one reported.
    for (auto& [key, value] : pq) {
        try {
            if (key == "amount")
                out.amount = read_amount(value);
            else if (key == "time" || key == "exp") {
                const auto n = read_whole_number(value);
                if (!n)
                    throw ValueError("invalid literal for int(): '" + value + "'");
                (key == "time" ? out.time : out.exp) = n;
            } else if (key == "sig") {
                // The signature travels as Base58 but is kept as hexadecimal, the form
                // serialize_request decodes.
                const auto decoded = base_decode(value, std::nullopt, 58);
                if (!decoded)
                    throw ValueError("invalid Base58 text");
                out.sig = bh2u(*decoded);
            } else if (key == "op_return_raw") {
                // Called only for the error it raises on text that is not hexadecimal; the value
                // is kept as written.
                bfh(value);
                out.op_return_raw = value;
            } else if (auto* member = text_member(out, key))
                *member = value;
            else {
                out.extra[key] = value;
                extra_keys.push_back(key);
            }
        } catch (const BadURIParameter&) {
            throw;
        } catch (const std::exception& e) {
            throw BadURIParameter(key, e.what());
        }
    }
    // Both members end up with the same text, so that a reader may use either one. "message" wins
    // when a lenient parse met both.
    if (out.message)
        out.memo = out.message;
    else if (out.memo)
        out.message = out.memo;

    // The same test as in obtain_request, which relies on it when it reads "r".
    const bool has_pr = (out.r && !out.r->empty()) ||
                        (out.name && !out.name->empty() && out.sig && !out.sig->empty());
    if (has_pr && is_cashacct)
        throw Error(
            fmt::format("'{}' payment requests are not currently supported", CASHACCT_SCHEME));
    // Comes after every conversion, so a URI with an unreadable value starts no fetch. `out` is
    // copied because it is still returned or thrown below.
    if (has_pr && on_pr)
        start_request_thread(out, chain.TESTNET, std::move(on_pr), std::move(on_exc));

    if (strict && !extra_keys.empty())
        throw ExtraParametersInURIWarning(out, std::move(extra_keys));
    return out;
}

std::string create_URI(const std::variant<Address, std::string>& addr,
                       std::optional<int64_t> amount, const std::string& message,
                       const std::string& op_return, const std::string& op_return_raw,
                       const ChainParams* net) {
    const ChainParams& chain = chain_of(net);
    std::string scheme, path;
    if (const auto* address = std::get_if<Address>(&addr)) {
        std::tie(scheme, path) = address->to_URI_components(chain);
    } else {
        const auto& text = std::get<std::string>(addr);
        if (!cashacct::parse_string(text))
            return "";
        scheme = CASHACCT_SCHEME;
        path = bare_account_name(text);
    }
    if (!op_return.empty() && !op_return_raw.empty())
        throw cashacct::ArgumentError("Must specify exactly one of op_return or op_return_raw");
    std::vector<std::string> query;
    // An amount of zero is written like a missing one. The value is in coins, 150000 satoshis
    // being 0.0015, which read_amount scales back by 10^8.
    if (amount && *amount != 0)
        query.push_back("amount=" + format_satoshis_plain(*amount));
    if (!message.empty())
        query.push_back("message=" + percent_encode(message));
    // Encoded like the message: a raw "&", "=", "+" or "%" would read back as another text.
    if (!op_return.empty())
        query.push_back("op_return=" + percent_encode(op_return));
    // Hexadecimal digits need no escaping, so the value is inserted as given.
    if (!op_return_raw.empty())
        query.push_back("op_return_raw=" + op_return_raw);
    std::string uri = scheme + ":" + path;
    if (!query.empty())
        uri += "?" + fmt::format("{}", fmt::join(query, "&"));
    return uri;
}

// The installed builder passes on only the address and the amount, so these URIs carry no message
// and use the active chain.
void install_request_uri() {
    set_request_uri_builder([](const Address& address, std::optional<int64_t> amount) {
        return create_URI(address, amount);
    });
}

} // namespace zelvar
