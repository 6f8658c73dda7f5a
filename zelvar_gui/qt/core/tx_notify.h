#pragma once
// The text of the tray notification for one batch of new transactions.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zelvar::qt::core {

// `count` relevant transactions adding up to `total` satoshis, `registrations` own Cash Account
// registrations, the last of them named `last_name`; `amount` writes a signed amount with its
// unit. None when nothing is worth telling (outgoing payments alone).
std::optional<std::string> tx_notify_text(int count, int64_t total, int registrations,
                                          const std::string& last_name,
                                          const std::function<std::string(int64_t)>& amount);

} // namespace zelvar::qt::core
