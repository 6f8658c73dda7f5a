/*
 * Builds the texts for deleting contacts and registering Cash Accounts, and strips the chain's
 * address prefix from typed text. The functions keep no state and work from their arguments, the
 * translations and, for the account number, the block height. Escaping differs by output:
 * registration_message returns rich text and escapes the address, while the delete question and
 * the registration description are plain text.
 */
#include "zelvar_gui/qt/core/contact_texts.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "zelvar/base/i18n.h"
#include "zelvar/chain/networks.h"
#include "zelvar/payments/cashacct.h"
#include "zelvar_gui/qt/core/rich_text.h"

namespace zelvar::qt::core {

namespace {

// Byte offsets of the UTF-8 code points of `text` (a continuation byte never starts one).
std::vector<size_t> code_point_starts(std::string_view text) {
    // Continuation bytes have 10 as their top two bits, which the mask isolates. A two-byte
    // character such as "é" thus adds one offset, that of its first byte.
    std::vector<size_t> starts;
    for (size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
            starts.push_back(i);
    return starts;
}

std::string shortened_address(std::string_view address) {
    const std::vector<size_t> starts = code_point_starts(address);
    if (starts.size() <= 20)
        return std::string(address);
    // The offset of the eleventh code point is where the first ten end. For 42 ASCII characters
    // the head ends at 10 and the tail starts at 32, so 22 are left out. Cutting at these offsets
    // never splits a character.
    const size_t head_end = starts[10];
    const size_t tail_start = starts[starts.size() - 10];
    return std::string(address.substr(0, head_end)) + "…" + std::string(address.substr(tail_start));
}

} // namespace

std::string delete_contacts_question(const std::vector<Contact>& contacts) {
    if (contacts.size() > 3)
        return _f("Remove {number_of_contacts} contacts from your contact list?",
                  fmt::arg("number_of_contacts", contacts.size()));
    std::string list;
    for (const Contact& c : contacts) {
        if (!list.empty())
            list += ", ";
        list += c.name + " <" + shortened_address(c.address) + ">";
    }
    // Names enter as a format argument, so braces in them are not read as placeholders.
    return _f("Remove {list_of_contacts} from your contact list?",
              fmt::arg("list_of_contacts", list));
}

std::string strip_cash_prefix(std::string_view text, const ChainParams& chain) {
    const std::string prefix = chain.CASHADDR_PREFIX + ":";
    if (text.size() < prefix.size())
        return std::string(text);
    std::string head(text.substr(0, prefix.size()));
    // Only the text is lowered, so the chain's prefix must itself be lower case to match. The rest
    // of the text keeps its case: with the prefix "abc", "ABC:Qx" gives "Qx".
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (head == prefix)
        return std::string(text.substr(prefix.size()));
    return std::string(text);
}

std::optional<int> next_registration_number(int local_height) {
    if (local_height <= 0)
        return std::nullopt;
    // The limit applies after adding one: a bh2num of -5 gives 0, and a bh2num of 0 gives 1.
    return std::max(cashacct::bh2num(local_height) + 1, 0);
}

std::string registration_message(std::string_view address_text, int local_height) {
    const std::optional<int> number = next_registration_number(local_height);
    const std::string height = local_height > 0 ? std::to_string(local_height) : "???";
    // Below the first registration block the number comes out as 0, which is no account's.
    const std::string num = number && *number > 0 ? std::to_string(*number) : "???";
    std::string msg = _f("You are registering a new <a href='ca'>Cash Account</a> for your address "
                         "<a href='addr'><b><pre>{address}</pre></b></a>",
                         fmt::arg("address", html_escaped(address_text)));
    // These two values need no escaping, as they hold only digits or question marks.
    msg += _f("The current block height is <b><i>{block_height}</i></b>, so the new cash "
              "account will likely look like: <b><u><i>AccountName</i>#{number}</u></b>.",
              fmt::arg("block_height", height), fmt::arg("number", num));
    msg += "<br><br><br>";
    msg += _("Specify the <b>account name</b> below (limited to 99 characters):");
    return msg;
}

// The name and address go in unescaped, so a caller that shows this as rich text has to escape it
// first.
std::string registration_description(std::string_view name, std::string_view address_text) {
    return _f("Cash Accounts Registration: '{name}' -> {address}", fmt::arg("name", name),
              fmt::arg("address", address_text));
}

} // namespace zelvar::qt::core
