#include "zelvar_gui/qt/core/crash_report.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <sys/utsname.h>
#include <unordered_map>

#include <fmt/format.h>

#include "zelvar/base/unicode.h"
#include "zelvar/chain/bip32.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/networks.h"
#include "zelvar/wallet/mnemonic.h"
#include "zelvar/wallet/old_mnemonic.h"

namespace zelvar::qt {

namespace {

constexpr std::string_view kRemoved = "[removed]";
// Seeds have 12 words or more; fewer list words in a row are ordinary text.
constexpr size_t kSeedRun = 12;
// Seed words stay one phrase across blanks and a few of the marks that list them, so that a
// quoted list (["a","b"], escaped or not) or commas do not split it; any other mark (a colon
// after a label, a full stop) ends the phrase.
constexpr size_t kMaxSeparatorMarks = 6;

bool is_list_mark(char32_t c) {
    return c == U',' || c == U'"' || c == U'\'' || c == U'\\' || c == U';' || c == U'|' ||
           c == U'\u3001' || c == U'\uFF0C';
}

// A run of one code point's bytes, with whether it belongs to a word.
struct CodePoint {
    size_t begin, end;
    char32_t value;
    bool in_word;
};

bool is_word_code_point(char32_t c) {
    if (c < 0x80)
        return std::isalnum(static_cast<unsigned char>(c)) != 0;
    const auto within = [c](char32_t from, char32_t to) { return c >= from && c <= to; };
    // Punctuation and symbols of the scripts the word lists use separate words like ASCII
    // punctuation does; every other non-ASCII character is part of a word.
    return !unicode::is_whitespace(c) && !within(0x00A0, 0x00BF) && c != 0x00D7 && c != 0x00F7 &&
           !within(0x2000, 0x206F) && !within(0x3000, 0x303F) && !within(0xFF01, 0xFF0F) &&
           !within(0xFF1A, 0xFF20) && !within(0xFF3B, 0xFF40) && !within(0xFF5B, 0xFF65);
}

// The text's code points; a byte that starts no well-formed sequence stands alone, inside a
// word, so that text need not be valid UTF-8 to be scrubbed.
std::vector<CodePoint> code_points(std::string_view text) {
    std::vector<CodePoint> out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        size_t n = b < 0x80           ? 1
                   : (b >> 5) == 0x6  ? 2
                   : (b >> 4) == 0xE  ? 3
                   : (b >> 3) == 0x1E ? 4
                                      : 0;
        char32_t c = U'\uFFFD';
        if (n > 0 && i + n <= text.size() && unicode::is_valid_utf8(text.substr(i, n))) {
            c = unicode::decode_utf8(text.substr(i, n)).front();
        } else {
            n = 1;
        }
        out.push_back({i, i + n, c, c == U'\uFFFD' || is_word_code_point(c)});
        i += n;
    }
    return out;
}

bool is_secret_token(std::string_view token) {
    // WIF keys are 51 or 52 characters, minikeys 22 or 30, BIP38 keys 58, extended keys 111.
    if (token.size() < 20)
        return false;
    // A raw private key in hex (a transaction id looks the same and goes too).
    std::string_view hex = token;
    if (hex.size() == 66 && (hex.starts_with("0x") || hex.starts_with("0X")))
        hex.remove_prefix(2);
    if (hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c));
        }))
        return true;
    try {
        if (is_bip38_form(token))
            return true;
        // The active chain's forms and the main and test networks' whatever chain runs.
        for (const ChainParams* chain : {&net(), &MainNet, &TestNet})
            if (is_private_key(token, *chain) || is_xprv(token, *chain) || is_xpub(token, *chain))
                return true;
    } catch (const std::exception&) {
    }
    return false;
}

// A word as the lists hold it: NFKD, lower case; and the same without accents, as people
// often type them.
std::vector<std::string> word_forms(std::string_view word) {
    std::vector<std::string> forms;
    try {
        forms.push_back(unicode::to_lower(unicode::nfkd(word)));
    } catch (const std::exception&) {
        return forms;
    }
    std::u32string bare;
    for (char32_t c : unicode::decode_utf8(forms.front()))
        if (c < 0x0300 || c > 0x036F)
            bare.push_back(c);
    std::string plain = unicode::encode_utf8(bare);
    if (plain != forms.front())
        forms.push_back(std::move(plain));
    return forms;
}

// Every word of every seed list the program reads, with the lists it is in (one bit each): the
// BIP39 lists of each language (the family's own seeds use the English one) and the old
// format's list. A seed's words come from one list.
const std::unordered_map<std::string, uint32_t>& seed_words() {
    static const std::unordered_map<std::string, uint32_t> words = [] {
        std::unordered_map<std::string, uint32_t> out;
        uint32_t bit = 1;
        auto add = [&out, &bit](const std::vector<std::string>& list) {
            for (const std::string& w : list)
                for (std::string& form : word_forms(w))
                    out[std::move(form)] |= bit;
            bit <<= 1;
        };
        for (const std::string& lang : MnemonicBase::list_languages())
            add(MnemonicBase(lang).wordlist());
        add(old_mnemonic::wordlist());
        return out;
    }();
    return words;
}

// The lists a word is in; none when it is in no list.
uint32_t lists_of(std::string_view word) {
    const auto& words = seed_words();
    uint32_t lists = 0;
    for (const std::string& form : word_forms(word))
        if (auto it = words.find(form); it != words.end())
            lists |= it->second;
    return lists;
}

// How many seed words a token is, and the lists they share: one for a list word, one per
// character for a run of one-character words written without blanks (as Chinese seeds may
// be), else none.
struct SeedWords {
    size_t count = 0;
    uint32_t lists = 0;
};

SeedWords seed_words_of(std::string_view token, const std::vector<CodePoint>& cps, size_t first,
                        size_t last) {
    if (const uint32_t lists = lists_of(token))
        return {1, lists};
    if (last - first < 2)
        return {};
    uint32_t lists = ~uint32_t(0);
    for (size_t i = first; i < last; ++i) {
        if (cps[i].value < 0x2E80)
            return {};
        lists &= lists_of(token.substr(cps[i].begin - cps[first].begin, cps[i].end - cps[i].begin));
        if (!lists)
            return {};
    }
    return {last - first, lists};
}

struct Token {
    size_t begin, end;  // bytes
    size_t first, last; // code points
};

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    if (from.empty())
        return std::string(text);
    std::string out;
    size_t start = 0;
    for (size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
        out.append(text.substr(start, at - start));
        out.append(to);
        start = at + from.size();
    }
    out.append(text.substr(start));
    return out;
}

} // namespace

std::vector<StackFrame> parse_stack_text(std::string_view text) {
    static const std::regex frame(R"(^\s*\d+#\s*(.*?)(?: at (.+):(\d+))?(?: in .*)?$)");
    std::vector<StackFrame> frames;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string line(text.substr(start, end - start));
        start = end + 1;
        std::smatch m;
        if (!std::regex_match(line, m, frame))
            continue;
        StackFrame f;
        f.function = m[1].str();
        if (m[2].matched) {
            f.file = m[2].str();
            f.line = std::stoi(m[3].str());
        }
        frames.push_back(std::move(f));
    }
    std::reverse(frames.begin(), frames.end());
    return frames;
}

std::string scrub_report_text(std::string_view input, std::string_view home) {
    std::string text(input);
    // Not a bare "/": every path would lose its first slash.
    if (home.size() > 1) {
        std::string folder(home);
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        text = replace_all(text, folder, "~");
    }
    const std::vector<CodePoint> cps = code_points(text);
    std::vector<Token> tokens;
    for (size_t i = 0; i < cps.size();) {
        if (!cps[i].in_word) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < cps.size() && cps[j].in_word)
            ++j;
        tokens.push_back({cps[i].begin, cps[j - 1].end, i, j});
        i = j;
    }
    const auto token_text = [&](const Token& t) {
        return std::string_view(text).substr(t.begin, t.end - t.begin);
    };
    const auto joins = [&](const Token& a, const Token& b) {
        size_t marks = 0;
        for (size_t k = a.last; k < b.first; ++k) {
            if (unicode::is_whitespace(cps[k].value))
                continue;
            if (!is_list_mark(cps[k].value))
                return false;
            ++marks;
        }
        return marks <= kMaxSeparatorMarks;
    };
    std::vector<SeedWords> seeds(tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i)
        seeds[i] = seed_words_of(token_text(tokens[i]), cps, tokens[i].first, tokens[i].last);
    // Spans to remove, in order: runs of seed words, and secret tokens.
    std::vector<std::pair<size_t, size_t>> removed;
    for (size_t i = 0; i < tokens.size();) {
        if (seeds[i].count > 0) {
            size_t j = i + 1, words = seeds[i].count;
            uint32_t lists = seeds[i].lists;
            while (j < tokens.size() && (lists & seeds[j].lists) &&
                   joins(tokens[j - 1], tokens[j])) {
                lists &= seeds[j].lists;
                words += seeds[j++].count;
            }
            if (words >= kSeedRun) {
                removed.emplace_back(tokens[i].begin, tokens[j - 1].end);
                i = j;
                continue;
            }
        }
        if (is_secret_token(token_text(tokens[i])))
            removed.emplace_back(tokens[i].begin, tokens[i].end);
        ++i;
    }
    std::string out;
    size_t at = 0;
    for (const auto& [begin, end] : removed) {
        out.append(text, at, begin - at);
        out += kRemoved;
        at = end;
    }
    out.append(text, at);
    return out;
}

std::string wallet_type_text(const std::vector<std::optional<std::string>>& types) {
    std::vector<std::string> distinct;
    for (const auto& t : types) {
        const std::string name = t.value_or("Unknown");
        if (std::find(distinct.begin(), distinct.end(), name) == distinct.end())
            distinct.push_back(name);
    }
    return distinct.empty() ? "Unknown" : fmt::format("{}", fmt::join(distinct, ","));
}

nlohmann::ordered_json crash_report_json(const CrashFacts& crash, const RunFacts& run,
                                         std::string_view home) {
    const std::string stack_text = scrub_report_text(crash.stack_text, home);
    const std::vector<StackFrame> frames = parse_stack_text(stack_text);
    nlohmann::ordered_json stack = nlohmann::ordered_json::array();
    for (const StackFrame& f : frames)
        stack.push_back(f.file.empty() ? fmt::format("  {}", f.function)
                                       : fmt::format("  File \"{}\", line {}, in {}", f.file,
                                                     f.line, f.function));
    nlohmann::ordered_json report;
    report["exc_string"] = scrub_report_text(crash.what, home);
    report["stack"] = std::move(stack);
    const StackFrame innermost = frames.empty() ? StackFrame{} : frames.back();
    report["id"] = {
        {"file", innermost.file}, {"name", innermost.function}, {"type", crash.type_name}};
    report["app_version"] = run.app_version;
    report["qt_version"] = run.qt_version;
    report["os"] = run.os;
    report["locale"] = run.locale ? nlohmann::ordered_json(*run.locale) : nullptr;
    report["description"] = scrub_report_text(run.description, home);
    report["wallet_type"] = run.wallet_type;
    return report;
}

std::string os_description() {
    struct utsname u {};
    if (::uname(&u) != 0)
        return "unknown";
    return fmt::format("{}-{}-{}", u.sysname, u.release, u.machine);
}

} // namespace zelvar::qt
