#pragma once
// The old seed format: a hex seed written as words of a fixed 1626-word list, three words for
// each 32-bit group.

#include <string>
#include <string_view>
#include <vector>

namespace zelvar::old_mnemonic {

// The 1626 words in index order, loaded once.
const std::vector<std::string>& wordlist();

// Words for a hex text whose length is a multiple of 8 (ValueError otherwise or for bad hex).
std::vector<std::string> mn_encode(std::string_view hex);
// Hex text of the words; a trailing group of fewer than three words is ignored. Each group
// gives at least 8 lower-case hex digits (three words can exceed 32 bits). ValueError for a
// word not in the list.
std::string mn_decode(const std::vector<std::string>& words);
// The normalised phrase is hex of exactly 16 or 32 bytes, or 12 or 24 words of the list.
bool mn_is_seed(std::string_view phrase);

} // namespace zelvar::old_mnemonic
