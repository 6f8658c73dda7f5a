/*
 * Shows, in one read-only line, the Cash Account of the host's receiving address and keeps it
 * current as the wallet's companion reports news. Events come in two ways: the window's network
 * signal brings verified transactions, and a network subscription brings minimal hash updates,
 * which are handed to the GUI thread first. Both handlers drop events of other wallets and then
 * call set_cash_acct(), which works the account out afresh instead of taking it from the event.
 * clean_up() ends both routes.
 */
#include "zelvar_gui/qt/dialogs/cashacct_line.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QFont>
#include <QPointer>
#include <QPushButton>

#include "zelvar/base/i18n.h"
#include "zelvar/base/threads.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar_gui/qt/app/tabs_host.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/toolkit/color_scheme.h"

namespace zelvar::qt {

CashAccountLine::CashAccountLine(WalletTabsHost& host, QWidget* parent)
    : ButtonsLineEdit({}, parent), host_(host) {
    setReadOnly(true);
    register_button_ = addButton(
        color_scheme().dark_scheme() ? ":icons/cashacct-button-darkmode.png"
                                     : ":icons/cashacct-logo.png",
        [this] { host_.register_new_cash_account(host_.receive_form_address()); },
        qtr("Register a new Cash Account for this address"));
    copy_button_ = addButton(
        ":icons/copy.png",
        [this] {
            host_.copy_to_clipboard(copy_text(), qtr("Cash Account copied to clipboard"),
                                    copy_button_);
        },
        qtr("Copy to clipboard"));

    if (WindowSignals* window = host_.window_signals())
        connect(window, &WindowSignals::network_signal, this, &CashAccountLine::on_network);
    connect(this, &CashAccountLine::minimal_chash_signal, this, &CashAccountLine::on_minimal_chash,
            Qt::QueuedConnection);
    std::shared_ptr<WalletNetwork> network;
    if (auto wallet = host_.wallet())
        network = wallet->network();
    if (network) {
        QPointer<CashAccountLine> self(this);
        EventCallback callback = make_event_callback(
            [self](const std::string&, const EventArgs& args) {
                // On a network thread: only hand the event over.
                do_in_main_thread([self, args] {
                    // The line may be gone by the time this runs on the GUI thread; the pointer is
                    // then null and the event is dropped.
                    if (self)
                        emit self->minimal_chash_signal(args);
                });
            },
            "CashAccountLine.ca_updated_minimal_chash");
        subscription_.set(network, std::move(callback), {"ca_updated_minimal_chash"});
    }
    set_cash_acct();
}

CashAccountLine::~CashAccountLine() { clean_up(); }

void CashAccountLine::clean_up() {
    if (cleaned_up_)
        return;
    // Set first and tested by both handlers, because a queued event can still arrive after
    // unsubscribing. It also lets the window's clean-up and the destructor both call this.
    cleaned_up_ = true;
    if (WindowSignals* window = host_.window_signals())
        disconnect(window, nullptr, this, nullptr);
    subscription_.reset();
}

void CashAccountLine::set_cash_acct(std::optional<cashacct::Info> info,
                                    std::optional<std::string> minimal_chash) {
    std::shared_ptr<cashacct::CashAcct> companion;
    if (auto wallet = host_.wallet())
        companion = cashacct::cashacct_of(*wallet);
    if (!info && companion)
        if (const auto address = host_.receive_form_address()) {
            std::vector<cashacct::Info> infos = companion->get_cashaccounts({{*address}});
            // Sorted by number, then collision hash, so the companion gets the candidates in a
            // fixed order: number 120 with hash 5, 120 with 7, then 131 with 2.
            std::sort(infos.begin(), infos.end(), [](const auto& a, const auto& b) {
                return std::pair(a.number(), a.collision_hash()) <
                       std::pair(b.number(), b.collision_hash());
            });
            info = companion->get_address_default(infos);
        }
    info_ = info;
    QFont f = font();
    if (info && companion) {
        formatted_ = qstr(companion->fmt_info(*info, minimal_chash));
        emoji_ = qstr(info->emoji());
        copy_button_->setEnabled(true);
        f.setItalic(false);
        // Both sizes start from the application font, not the current one, so repeated calls do
        // not shrink the text: with a 10 point default, "None" stays at 9.
        f.setPointSizeF(QFont().pointSizeF());
        setFont(f);
        setText(emoji_ + "  " + formatted_);
    } else {
        formatted_.clear();
        emoji_.clear();
        copy_button_->setEnabled(false);
        f.setItalic(true);
        f.setPointSizeF(QFont().pointSizeF() - 1);
        setFont(f);
        setText(qstr(pgettext("Referencing CashAccount", "None")));
    }
}

QString CashAccountLine::copy_text() const {
    if (formatted_.isEmpty())
        return {};
    return emoji_.isEmpty() ? formatted_ : formatted_ + " " + emoji_;
}

void CashAccountLine::showEvent(QShowEvent* event) {
    ButtonsLineEdit::showEvent(event);
    if (!cleaned_up_)
        set_cash_acct();
}

bool CashAccountLine::from_our_companion(const EventArgs& args) const {
    if (args.empty())
        return false;
    const auto* theirs = std::any_cast<std::shared_ptr<cashacct::CashAcct>>(&args[0]);
    const auto wallet = host_.wallet();
    // Compares the companions by pointer. The pointer form of any_cast gives null, not an
    // exception, when the argument has another type.
    return theirs && *theirs && wallet && *theirs == cashacct::cashacct_of(*wallet);
}

void CashAccountLine::on_network(const QString& event, const EventArgs& args) {
    if (cleaned_up_ || event != "ca_verified_tx" || args.size() < 2 || !from_our_companion(args))
        return;
    const auto* info = std::any_cast<cashacct::Info>(&args[1]);
    const auto address = host_.receive_form_address();
    // Compared with the form's address and not with info_, since an address's first account can be
    // verified while the line still shows "None".
    if (info && address && info->address() == cashacct::AddressOrUnknown(*address))
        set_cash_acct();
}

void CashAccountLine::on_minimal_chash(const EventArgs& args) {
    if (cleaned_up_ || args.size() < 2 || !from_our_companion(args) || !info_)
        return;
    const auto* info = std::any_cast<cashacct::Info>(&args[1]);
    // Matching by address, not by record, also refreshes the line when another account of the
    // shown address changes.
    if (info && info->address() == info_->address())
        set_cash_acct();
}

} // namespace zelvar::qt
