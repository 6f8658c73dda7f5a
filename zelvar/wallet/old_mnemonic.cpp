/*
 * Converts between hex seeds and words by writing each 32-bit group as three base-1626 digits,
 * where the second and third digits are stored as offsets from the digit before. Encoding reads
 * the word list by position, while decoding and recognition go through a reverse map built from
 * that same list. Both tables are built on first use and then shared, so a list that fails its
 * check surfaces as an exception from whichever call needs it first.
 */
#include "zelvar/wallet/old_mnemonic.h"

#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "zelvar/base/util.h"
#include "zelvar/wallet/mnemonic.h"

namespace zelvar::old_mnemonic {

namespace {

constexpr int64_t N = 1626;

const std::unordered_map<std::string, int64_t>& word_indices() {
    static const std::unordered_map<std::string, int64_t> indices = [] {
        std::unordered_map<std::string, int64_t> out;
        const auto& words = wordlist();
        for (size_t i = 0; i < words.size(); ++i)
            out.emplace(words[i], int64_t(i));
        return out;
    }();
    return indices;
}

int64_t index_of(const std::string& word) {
    const auto& indices = word_indices();
    auto it = indices.find(word);
    if (it == indices.end())
        throw ValueError("mn_decode: a word is not in the old word list");
    return it->second;
}

// The remainder in C++ takes the sign of the dividend, so a negative difference between digits is
// brought back into 0 to 1625: -5 becomes 1621.
int64_t mod(int64_t a) { return ((a % N) + N) % N; }

bool is_hex_of_length(std::string_view s, size_t nbytes) {
    if (s.size() != 2 * nbytes)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

} // namespace

const std::vector<std::string>& wordlist() {
    static const std::vector<std::string> words = [] {
        auto loaded = mnemonic::load_wordlist("old_seed_words.txt");
        std::unordered_set<std::string> distinct(loaded.begin(), loaded.end());
        // Both counts matter: a repeated word would keep only its first index in the reverse map,
        // so encoded text could decode to another number.
        if (loaded.size() != size_t(N) || distinct.size() != size_t(N))
            throw Error(fmt::format("the old word list must have {} distinct words, not {}", N,
                                    distinct.size()));
        return loaded;
    }();
    return words;
}

std::vector<std::string> mn_encode(std::string_view hex) {
    if (hex.size() % 8)
        throw ValueError("mn_encode: the hex length must be a multiple of 8");
    const auto& words = wordlist();
    std::vector<std::string> out;
    out.reserve(hex.size() / 8 * 3);
    for (size_t i = 0; i < hex.size(); i += 8) {
        bytes group = bfh(hex.substr(i, 8));
        int64_t x = int64_t(group[0]) << 24 | int64_t(group[1]) << 16 | int64_t(group[2]) << 8 |
                    int64_t(group[3]);
        // For x = 5000 the plain digits are 122, 3 and 0, giving indices 122, 125 and 125;
        // decoding takes the differences 3 and 0 and gets 122 + 1626 * 3 = 5000. The top digit is
        // at most 1624 for 32 bits, so nothing is lost.
        int64_t w1 = x % N;
        int64_t w2 = (x / N + w1) % N;
        int64_t w3 = (x / N / N + w2) % N;
        out.push_back(words[size_t(w1)]);
        out.push_back(words[size_t(w2)]);
        out.push_back(words[size_t(w3)]);
    }
    return out;
}

std::string mn_decode(const std::vector<std::string>& words) {
    std::string out;
    for (size_t i = 0; i + 3 <= words.size(); i += 3) {
        int64_t w1 = index_of(words[i]);
        int64_t w2 = index_of(words[i + 1]);
        int64_t w3 = index_of(words[i + 2]);
        // Up to 1626³ − 1, which needs more than 32 bits.
        int64_t x = w1 + N * mod(w2 - w1) + N * N * mod(w3 - w2);
        out += fmt::format("{:08x}", x);
    }
    return out;
}

bool mn_is_seed(std::string_view phrase) {
    std::string text;
    try {
        text = mnemonic::normalize_text(phrase);
    } catch (const ValueError&) {
        return false; // not UTF-8: no seed of any kind
    }
    if (is_hex_of_length(text, 16) || is_hex_of_length(text, 32))
        return true;
    std::vector<std::string> words;
    // Normalised text has single blanks and none at the ends, so no empty words arise; empty text
    // gives zero words and fails the count below.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos)
            end = text.size();
        words.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    // Twelve words are four groups, or 16 bytes; 24 words are 32 bytes.
    if (words.size() != 12 && words.size() != 24)
        return false;
    const auto& indices = word_indices();
    for (const auto& w : words)
        if (!indices.count(w))
            return false;
    return true;
}

} // namespace zelvar::old_mnemonic
