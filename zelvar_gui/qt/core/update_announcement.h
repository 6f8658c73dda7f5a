#pragma once
// The reading of a release announcement: for each version text, signatures of it by signing
// addresses. Only versions of our own variant count, only known signers count, and the first
// newer entry with a known signer decides, in the file's own order.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvar/base/version.h"
#include "zelvar/chain/address.h"

namespace zelvar {
class PrintError;
}

namespace zelvar::qt {

// The addresses whose signatures the desktop believes, on the main network whatever chain is
// active.
const std::vector<Address>& VERSION_ANNOUNCEMENT_SIGNING_ADDRESSES();
// Whether none of `signers` is a real release signer: the list is empty or holds only the
// placeholders this source tree ships until the release owner puts in the real addresses.
bool only_placeholder_signers(const std::vector<Address>& signers);

// The version text has the variant suffix of `own`. Throws ValueError when it does not parse.
bool is_matching_variant(std::string_view version, const PackageVersion& own);
// Same variant and greater numbers, compared part by part. Throws as is_matching_variant.
bool is_newer(std::string_view version, const PackageVersion& own);

// The newest release the announcement proves, trimmed, or our own version text (`own_text`)
// when it proves none newer; absent when the file cannot be believed (no matching entry with a
// known signer, a bad signature on the deciding entry, an unreadable version or address).
// Diagnostics go to `log`.
std::optional<std::string> evaluate_announcement(const nlohmann::ordered_json& file,
                                                 const PackageVersion& own,
                                                 const std::vector<Address>& signers,
                                                 std::string_view own_text = PACKAGE_VERSION,
                                                 const PrintError* log = nullptr);

} // namespace zelvar::qt
