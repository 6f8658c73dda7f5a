/*
 * Renders wallet data as Send tab text: a contact becomes a pay-to completion, and a coin becomes
 * a list row with its outpoint name beside the shortened text.
 */
#include "zelvar_gui/qt/core/send_texts.h"

#include "zelvar/base/i18n.h"

namespace zelvar::qt::core {

std::optional<std::string> contact_payto_text(const Contact& contact,
                                              const std::optional<cashacct::Info>& verified) {
    if (contact.type == "openalias")
        return contact.address;
    std::string emoji, mine;
    if (contact.type == "cashacct" || contact.type == "cashacct_W") {
        // Must precede the emoji, which dereferences `verified`; plain address contacts do not
        // need it.
        if (!verified)
            return std::nullopt;
        emoji = "  " + verified->emoji();
        if (contact.type == "cashacct_W")
            mine = " [" + _("Mine") + "] ";
    } else if (contact.type != "address") {
        return std::nullopt;
    }
    return contact.name + emoji + "  " + mine + "<" + contact.address + ">";
}

SpendFromRow spend_from_row(const Coin& coin) {
    const std::string& h = coin.prevout_hash;
    // A 64-character hash shrinks to 23 characters; one of 20 or fewer stays whole.
    const std::string short_hash =
        h.size() > 20 ? h.substr(0, 10) + "..." + h.substr(h.size() - 10) : h;
    return {short_hash + ":" + std::to_string(coin.prevout_n) + "\t" + coin.address.to_ui_string(),
            coin.name()};
}

} // namespace zelvar::qt::core
