/*
 * Keeps the lines typed into the console, moves a browsing position through them and decides which
 * of them may be saved. The position runs from 0 to the number of lines, where the last value
 * means "below the newest entry"; set and record put it there and previous and next move it.
 * Saving passes each line through may_hold_secret, which works on the text alone, using rules from
 * the command table, the key parsers and the seed word lists. Those rules and words are built on
 * first use and then kept for the life of the process.
 */
#include "zelvar_gui/qt/core/console_history.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <unordered_set>

#include "zelvar/chain/bip32.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/networks.h"
#include "zelvar/commands/commands.h"
#include "zelvar/wallet/bip38.h"
#include "zelvar/wallet/mnemonic.h"
#include "zelvar/wallet/old_mnemonic.h"

namespace zelvar::qt::core {

void ConsoleHistory::set(std::vector<std::string> lines) {
    lines_ = std::move(lines);
    index_ = lines_.size();
}

void ConsoleHistory::record(const std::string& line) {
    if (!line.empty() && line[0] == ' ')
        return;
    // Only neighbours are compared, so "a", "b", "a" keeps all three. The emptiness test must come
    // first, as back() on an empty vector is undefined.
    if (!line.empty() && (lines_.empty() || lines_.back() != line))
        lines_.push_back(line);
    index_ = lines_.size();
}

std::string ConsoleHistory::previous() {
    if (lines_.empty())
        return {};
    if (index_ > 0)
        --index_;
    // In range: the list is not empty here, and a position equal to the size has just been lowered
    // by one. At the first entry the position stays 0, so Up repeats it.
    return lines_[index_];
}

// With two lines and position 0, the first call answers the second line, the next one moves to 2
// and answers an empty string, and further calls stay there.
std::string ConsoleHistory::next() {
    if (index_ < lines_.size())
        ++index_;
    return index_ < lines_.size() ? lines_[index_] : std::string();
}

// Filtering comes before the limit, so withheld lines use up no places: of five lines with two
// withheld, a limit of 3 still keeps three.
std::vector<std::string> ConsoleHistory::persistable(size_t limit) const {
    std::vector<std::string> kept;
    for (const std::string& line : lines_)
        if (!may_hold_secret(line))
            kept.push_back(line);
    if (kept.size() > limit)
        kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(limit));
    return kept;
}

namespace {

struct SecretRules {
    std::set<std::string> commands; // commands with a secret positional parameter
    std::set<std::string> options;  // secret option names, lower case
};

// Read from the command table, so that a new command with a secret is covered.
const SecretRules& secret_rules() {
    static const SecretRules rules = [] {
        SecretRules r;
        for (const auto& [name, cmd] : known_commands()) {
            for (const Param& p : cmd.params)
                if (p.secret)
                    r.commands.insert(name);
            for (const Param& o : cmd.options)
                if (o.secret) {
                    std::string lower = o.name;
                    // may_hold_secret searches a lowered copy of the line, so a name with a
                    // capital left in it could never match. Command names keep their case and are
                    // compared exactly.
                    std::transform(lower.begin(), lower.end(), lower.begin(),
                                   [](unsigned char c) { return char(std::tolower(c)); });
                    r.options.insert(lower);
                }
        }
        return r;
    }();
    return rules;
}

// Both lists share one set, so a run of words may mix them and still count.
const std::unordered_set<std::string>& seed_words() {
    static const std::unordered_set<std::string> words = [] {
        std::unordered_set<std::string> w;
        for (const std::string& word : mnemonic::load_wordlist("english.txt"))
            w.insert(word);
        for (const std::string& word : old_mnemonic::wordlist())
            w.insert(word);
        return w;
    }();
    return words;
}

// Runs of characters for which `keep` holds.
template <class Pred> std::vector<std::string> tokens(const std::string& line, Pred keep) {
    std::vector<std::string> out;
    std::string cur;
    // The unsigned type matters: the character class functions are undefined for negative values
    // other than EOF.
    for (unsigned char c : line) {
        if (keep(c)) {
            cur += char(c);
        } else if (!cur.empty()) {
            out.push_back(std::move(cur));
            cur.clear();
        }
    }
    // A token that reaches the end of the line has no separator after it to push it out.
    if (!cur.empty())
        out.push_back(std::move(cur));
    return out;
}

bool is_key_text(const std::string& token) {
    // The shortest key form is a 22-character mini key.
    if (token.size() < 22)
        return false;
    if (is_minikey(token))
        return true;
    // Every listed chain is tried, not just the active one, since a key pasted for another network
    // is just as secret.
    for (const ChainParams* chain : {&MainNet, &TestNet, &TestNet4, &ScaleNet})
        if (is_private_key(token, *chain) || is_xprv(token, *chain) || is_bip38_key(token, *chain))
            return true;
    return false;
}

constexpr size_t SEED_RUN = 12;

} // namespace

bool may_hold_secret(const std::string& line) {
    const SecretRules& rules = secret_rules();
    for (const std::string& word :
         tokens(line, [](unsigned char c) { return std::isalnum(c) || c == '_'; }))
        if (rules.commands.count(word))
            return true;
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    // Options match as substrings anywhere in the line, even inside a longer word, whereas
    // commands above must match a whole word.
    for (const std::string& option : rules.options)
        if (lower.find(option) != std::string::npos)
            return true;
    for (const std::string& token : tokens(line, [](unsigned char c) { return std::isalnum(c); }))
        if (is_key_text(token))
            return true;
    size_t run = 0;
    for (const std::string& word :
         tokens(lower, [](unsigned char c) { return std::isalpha(c) != 0; })) {
        // Digits and punctuation only separate words, so a numbered list still forms one run. A
        // word outside the lists resets the count: eleven seed words, another word and eleven more
        // do not reach the limit.
        run = seed_words().count(word) ? run + 1 : 0;
        if (run >= SEED_RUN)
            return true;
    }
    return false;
}

} // namespace zelvar::qt::core
