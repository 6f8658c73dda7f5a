#include "zelvar_gui/qt/core/donation.h"

#include <algorithm>

#include "zelvar/base/i18n.h"
#include "zelvar/base/util.h"
#include "zelvar/chain/networks.h"
#include "zelvar/payments/payment_uri.h"

namespace zelvar::qt::core {

std::vector<DonationChoice> collect_donation_choices(
    const std::string& server_host, const std::optional<std::string>& server_address,
    const std::vector<std::pair<std::string, Address>>& plugin_results, const ChainParams& net) {
    const std::string server_label = _("Blockchain Server");
    std::vector<DonationChoice> choices;
    auto offered = [&](const std::string& description) {
        return std::any_of(choices.begin(), choices.end(),
                           [&](const DonationChoice& c) { return c.description == description; });
    };
    // The server's text comes from outside: only a real address is offered.
    if (server_address && Address::is_valid(*server_address, net))
        choices.push_back(
            {server_label + ": " + server_host, Address::from_string(*server_address, net)});
    const std::string reserved = ascii_lower(server_label);
    for (const auto& [description, address] : plugin_results) {
        if (description.empty() || offered(description) ||
            ascii_lower(description).rfind(reserved, 0) == 0)
            continue;
        choices.push_back({description, address});
    }
    return choices;
}

std::string donation_uri(const Address& address, const std::string& description,
                         const ChainParams& net) {
    return create_URI(address, std::nullopt, _("Donation for") + " " + description, "", "", &net);
}

} // namespace zelvar::qt::core
