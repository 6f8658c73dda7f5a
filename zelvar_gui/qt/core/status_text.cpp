/*
 * Maps network and wallet state to a status text, icon and tip. status_view tests the obstacles in
 * order and returns at the first that applies, so a balance is built only when the wallet is
 * synchronised and the server lags by at most one block. Fork and proxy flags then change the icon
 * and tip but not the balance text.
 */
#include "zelvar_gui/qt/core/status_text.h"

#include <fmt/format.h>

#include "zelvar/base/i18n.h"

namespace zelvar::qt::core {

namespace {

std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\n");
    if (b == std::string::npos)
        return {};
    // A non-blank character exists here, so the second search cannot fail; for " ab " the length
    // is 2 - 1 + 1 = 2.
    return s.substr(b, s.find_last_not_of(" \t\n") - b + 1);
}

std::string balance_text(const StatusInputs& in, const AmountText& amount) {
    // fmt::runtime is needed because the translated pattern is known only at run time; a malformed
    // one makes fmt throw.
    std::string text = fmt::format(fmt::runtime(_("Balance: {}")), amount(in.confirmed, false));
    // Only zero is left out; a negative amount is shown as well.
    if (in.unconfirmed)
        text +=
            " [" +
            fmt::format(fmt::runtime(_("{} unconfirmed")), trimmed(amount(in.unconfirmed, true))) +
            "]";
    if (in.unmatured)
        text += " [" +
                fmt::format(fmt::runtime(_("{} unmatured")), trimmed(amount(in.unmatured, true))) +
                "]";
    if (!in.extra.empty())
        text += " [" + in.extra + "]";
    if (const std::string fiat = trimmed(in.fiat); !fiat.empty())
        text += " " + fiat;
    if (in.unverified >= UNVERIFIED_SHOWN_FROM)
        text += " [" + fmt::format(fmt::runtime(_("{} unverified TXs")), in.unverified) + "]";
    return text;
}

StatusView with_tip(std::string text, std::string icon, const std::string& tip) {
    return {std::move(text), std::move(icon), _("Network Status") + " - " + tip};
}

} // namespace

StatusView status_view(const StatusInputs& in, const AmountText& amount_and_units) {
    if (!in.has_network || !in.running)
        return with_tip(_("Offline"), "status_disconnected.svg", _("Offline"));
    if (!in.connected)
        return with_tip(_("Not connected"), "status_disconnected.svg", _("Offline"));
    // A server height of 0 must be caught here: against a local height of 800 it would read as a
    // lag of 800 blocks.
    if (!in.up_to_date || in.server_height == 0)
        return with_tip(_("Synchronizing..."), "status_waiting.svg", _("Updating..."));
    const int lag = in.local_height - in.server_height;
    // A lag of 1 is tolerated, and a server ahead of the local chain gives a negative lag and
    // passes too.
    if (lag > 1) {
        std::string text = fmt::format(fmt::runtime(_("Server is lagging ({} blocks)")), lag);
        if (in.forks)
            return with_tip(text, "status_lagging_fork.svg",
                            _("Chain fork(s) detected") + "; " + text);
        return with_tip(text, "status_lagging.svg", text);
    }
    std::string text = balance_text(in, amount_and_units);
    if (in.proxy)
        return with_tip(std::move(text),
                        in.forks ? "status_connected_proxy_fork.svg" : "status_connected_proxy.svg",
                        in.forks ? _("Connected via proxy") + "; " + _("Chain fork(s) detected")
                                 : _("Connected via proxy"));
    return with_tip(std::move(text),
                    in.forks ? "status_connected_fork.svg" : "status_connected.svg",
                    in.forks ? _("Chain fork(s) detected") : _("Connected"));
}

} // namespace zelvar::qt::core
