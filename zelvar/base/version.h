#pragma once
// The program's version constants and version-text parsing.

#include <string>
#include <string_view>
#include <vector>

namespace zelvar {

inline constexpr const char* PACKAGE_VERSION = "4.2.7";
inline constexpr const char* PROTOCOL_VERSION = "1.4";
inline constexpr const char* SEED_PREFIX = "01";

// Version prefix of new seeds of the given type ("standard" or "mavrin"); any other type is a
// programming error (std::logic_error).
std::string seed_prefix(std::string_view seed_type = "standard");

// The dot-separated numbers of a version text, blanks trimmed and trailing ".0" groups dropped:
// " 1.4.0 " gives {1, 4}. Throws ValueError when a group is not a whole number.
std::vector<int> normalize_version(std::string_view text);

// A package version split into its normalised numbers and a trailing variant text:
// "3.2.2CS" gives {3, 2, 2} and "CS". Versions compare by `numbers` only.
struct PackageVersion {
    std::vector<int> numbers;
    std::string variant;
    bool operator==(const PackageVersion&) const = default;
};

// Throws ValueError `Failed to parse package version for: "<text>"` when the text is not of
// that form.
PackageVersion parse_package_version(std::string_view text);

// The dot-separated numbers, exactly as written (no variant, no normalisation). Throws
// ValueError when a group is not a whole number.
std::vector<int> versiontuple(std::string_view text);

} // namespace zelvar
