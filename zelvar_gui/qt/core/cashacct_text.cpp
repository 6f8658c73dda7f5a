/*
 * Builds the strings that present Cash Accounts, from plain counts up to the rich-text label.
 * make_entries computes each entry's account text once, and emoji_form and entry_label_html then
 * read that stored text instead of formatting the account again.
 */
#include "zelvar_gui/qt/core/cashacct_text.h"

#include <algorithm>
#include <set>

#include "zelvar/base/i18n.h"
#include "zelvar_gui/qt/core/rich_text.h"

namespace zelvar::qt::core {

namespace {

// `text` with its first `key` replaced by the number.
std::string with_count(std::string text, std::string_view key, size_t n) {
    // A translated text that lacks the key comes back unchanged, without the number.
    if (size_t at = text.find(key); at != std::string::npos)
        text.replace(at, key.size(), std::to_string(n));
    return text;
}

} // namespace

std::string emoji_form(const CashAcctEntry& entry) {
    if (entry.info.emoji().empty())
        return entry.formatted;
    return entry.formatted + " " + entry.info.emoji();
}

bool is_supported(const cashacct::Info& info) {
    return std::holds_alternative<Address>(info.address());
}

std::string hash_rest(const cashacct::Info& info, const std::string& minimal_chash) {
    const std::string& full = info.collision_hash();
    if (minimal_chash.empty())
        return "." + full;
    // The strict size test makes a minimal hash equal to the full one give an empty rest. With
    // "1234567890" and "12" the rest is "34567890".
    if (full.size() > minimal_chash.size() &&
        full.compare(0, minimal_chash.size(), minimal_chash) == 0)
        return full.substr(minimal_chash.size());
    return {};
}

std::string entry_label_html(const CashAcctEntry& entry) {
    std::string text = entry.formatted;
    // The ";" comes off here and returns at the very end, so that the rest of the hash stands
    // before it: "bob#100.12;" shows as bob#100.12, then the small rest, then ";".
    if (!text.empty() && text.back() == ';')
        text.pop_back();
    std::string bold = entry.info.emoji().empty() ? text : entry.info.emoji() + " " + text;
    // Each piece is escaped before the tags go around it; escaping the finished label would turn
    // its own tags into visible text.
    std::string html = "<b>" + html_escaped(bold) + "</b>";
    if (const std::string rest = hash_rest(entry.info, entry.minimal_chash); !rest.empty())
        html += "<font size=-1><i>" + html_escaped(rest) + "</i></font>";
    return html + "<b>;</b>";
}

int details_name_point_size(size_t characters) {
    // The tests run from the longest down and the limits are exclusive: 20 characters still give
    // 26, 21 give 15, and 91 give 8.
    if (characters > 90)
        return 8;
    if (characters > 50)
        return 10;
    if (characters > 30)
        return 12;
    if (characters > 20)
        return 15;
    return 26;
}

std::string cash_accounts_count_text(size_t n) {
    return with_count(ngettext("{number} Cash Account", "{number} Cash Accounts", n), "{number}",
                      n);
}

std::string verifying_blocks_text(size_t n) {
    return with_count(ngettext("Verifying {count} block please wait ...",
                               "Verifying {count} blocks please wait ...", n),
                      "{count}", n);
}

std::vector<int> distinct_numbers(const std::vector<int>& numbers) {
    const std::set<int> unique(numbers.begin(), numbers.end());
    return {unique.begin(), unique.end()};
}

std::vector<CashAcctEntry>
make_entries(const std::vector<std::pair<cashacct::Info, std::string>>& pairs, bool sort) {
    std::vector<CashAcctEntry> out;
    out.reserve(pairs.size());
    for (const auto& [info, minimal] : pairs)
        out.push_back({info, minimal, cashacct::account_text(info, minimal)});
    // Texts compare byte by byte, so capitals come before small letters; entries with equal texts
    // keep their input order.
    if (sort)
        std::stable_sort(out.begin(), out.end(),
                         [](const auto& a, const auto& b) { return a.formatted < b.formatted; });
    return out;
}

} // namespace zelvar::qt::core
