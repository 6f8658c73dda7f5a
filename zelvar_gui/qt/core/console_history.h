#pragma once
// The console's line history: what is recorded, how Up and Down walk it, and which lines may be
// written to the configuration file. Lines holding keys, seeds or passwords stay in memory for
// browsing while the window is open, but are never saved.

#include <cstddef>
#include <string>
#include <vector>

namespace zelvar::qt::core {

class ConsoleHistory {
  public:
    ConsoleHistory() = default;
    explicit ConsoleHistory(std::vector<std::string> lines) { set(std::move(lines)); }

    // Replaces the lines; the browsing position goes to the end.
    void set(std::vector<std::string> lines);
    // A line beginning with a blank is not recorded and leaves the position; an empty line or
    // one equal to the last entry is not recorded; the position then goes to the end.
    void record(const std::string& line);
    // Up: one entry back (not before the first); empty for an empty history.
    std::string previous();
    // Down: one entry forward (not beyond the end); empty at the end.
    std::string next();

    const std::vector<std::string>& lines() const { return lines_; }
    size_t index() const { return index_; }

    // At most the last `limit` lines that hold no secret, oldest first.
    std::vector<std::string> persistable(size_t limit) const;

  private:
    std::vector<std::string> lines_;
    size_t index_ = 0;
};

// Whether a line may hold a secret: it names a command with a secret parameter or a secret
// option of the command table, or holds a private key (WIF, mini key, extended, BIP38) of any
// chain or a run of 12 or more seed words.
bool may_hold_secret(const std::string& line);

} // namespace zelvar::qt::core
