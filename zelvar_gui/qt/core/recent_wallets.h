#pragma once
// The recent-wallet list of the File menu.

#include <functional>
#include <string>
#include <vector>

namespace zelvar::qt::core {

inline constexpr size_t RECENT_WALLETS_KEPT = 5;

// `path` first, then the earlier ones still on disk (`exists`), without repeats, at most
// RECENT_WALLETS_KEPT of them.
std::vector<std::string> update_recent(const std::vector<std::string>& list,
                                       const std::string& path,
                                       const std::function<bool(const std::string&)>& exists);

// The order of the menu entries and their Ctrl+1, Ctrl+2... shortcuts: sorted by path.
std::vector<std::string> recent_menu_order(std::vector<std::string> list);

} // namespace zelvar::qt::core
