#pragma once
// The text of what a call throws; empty when it throws nothing.

#include <exception>
#include <functional>
#include <string>

namespace zelvar::test {

inline std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

} // namespace zelvar::test
