/*
 * Builds the most-recent-first path list and a path-sorted copy for the menu; both functions
 * return new vectors and leave the caller's list alone.
 */
#include "zelvar_gui/qt/core/recent_wallets.h"

#include <algorithm>

namespace zelvar::qt::core {

std::vector<std::string> update_recent(const std::vector<std::string>& list,
                                       const std::string& path,
                                       const std::function<bool(const std::string&)>& exists) {
    std::vector<std::string> out{path};
    for (const std::string& p : list) {
        // Tested before `exists`, so a full list asks about no further paths.
        if (out.size() >= RECENT_WALLETS_KEPT)
            break;
        if (p != path && exists(p) && std::find(out.begin(), out.end(), p) == out.end())
            out.push_back(p);
    }
    return out;
}

std::vector<std::string> recent_menu_order(std::vector<std::string> list) {
    std::sort(list.begin(), list.end());
    return list;
}

} // namespace zelvar::qt::core
