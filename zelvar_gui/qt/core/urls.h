#pragma once
// The addresses the desktop links to or talks to, each a configuration key with a default. The
// defaults sit under a reserved name that never resolves until the project publishes its own.

#include <span>
#include <string>
#include <string_view>

namespace zelvar {
class SimpleConfig;
}

namespace zelvar::qt {

struct UrlSetting {
    std::string_view key;
    std::string_view default_value;
};

// Every address setting, in the order the README lists them.
std::span<const UrlSetting> url_settings();

// The configured value of one of them (a key outside the table is a programming error).
std::string url_setting(const SimpleConfig& config, std::string_view key);

// Whether the address's host is a reserved ".invalid" name: nothing is sent to it.
bool is_placeholder_url(std::string_view url);

} // namespace zelvar::qt
