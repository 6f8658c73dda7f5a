#pragma once
// The operating system and toolkit version that the desktop's appearance decisions depend on,
// as a value: the running system by default, any other in tests.

#include <functional>
#include <optional>
#include <tuple>
#include <vector>

namespace zelvar::qt {

enum class Os { Linux, MacOS, Windows };

struct Platform {
    Os os = Os::Linux;
    // The system's dotted version as numbers; absent when it could not be read.
    std::optional<std::vector<int>> os_version;
    std::tuple<int, int, int> qt_version{5, 15, 0};
    // The system's dark-mode setting: dark or light, or no answer (only macOS 10.14 and later
    // answers).
    std::function<std::optional<bool>()> dark_mode_query;

    bool is_linux() const { return os == Os::Linux; }
    bool is_macos() const { return os == Os::MacOS; }
    bool is_windows() const { return os == Os::Windows; }
};

// The platform this process runs on, with the Qt version of the library in use.
Platform current_platform();

} // namespace zelvar::qt
