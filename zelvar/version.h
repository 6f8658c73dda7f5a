#pragma once
// The program's version constants and version-text parsing.

namespace zelvar {

inline constexpr const char* PACKAGE_VERSION = "4.2.7";
inline constexpr const char* PROTOCOL_VERSION = "1.4";
inline constexpr const char* SEED_PREFIX = "01";

} // namespace zelvar
