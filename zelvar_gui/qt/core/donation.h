#pragma once
// Help > Donate to Server without widgets: the donation addresses on offer, from the main
// server and from plug-ins, and the payment URI of the chosen one.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvar/chain/address.h"

namespace zelvar {
struct ChainParams;
}

namespace zelvar::qt::core {

struct DonationChoice {
    std::string description;
    Address address;
};

// In order: "Blockchain Server: host" for the address the main server announced (when it is a
// valid address), then each plug-in's (description, address) whose description is not empty,
// not yet offered and does not start with "Blockchain Server" in any case.
std::vector<DonationChoice> collect_donation_choices(
    const std::string& server_host, const std::optional<std::string>& server_address,
    const std::vector<std::pair<std::string, Address>>& plugin_results, const ChainParams& net);

// The payment URI of `address` with the message "Donation for {description}", every part
// percent-encoded so that the description cannot add parameters.
std::string donation_uri(const Address& address, const std::string& description,
                         const ChainParams& net);

} // namespace zelvar::qt::core
