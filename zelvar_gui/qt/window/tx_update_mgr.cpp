/*
 * Turns queued wallet events into history row updates and tray messages. The window's timer signal
 * reaches do_check, which takes two flags from the shared sink and pokes a rate limiter for each
 * one set; the limiter calls the matching do_process_ method, which empties the queue itself. A
 * flag therefore only says that something arrived, and one run may cover several bursts. If
 * balances are still unknown after a verification batch, a one-second timer retries a full wallet
 * update until they are known or it gives up.
 */
#include "zelvar_gui/qt/window/tx_update_mgr.h"

#include <chrono>
#include <map>

#include <fmt/format.h>

#include "zelvar/chain/transaction.h"
#include "zelvar/payments/cashacct.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/core/tx_notify.h"
#include "zelvar_gui/qt/tabs/contact_list.h"
#include "zelvar_gui/qt/tabs/history_list.h"
#include "zelvar_gui/qt/window/main_window.h"

namespace zelvar::qt {

namespace {
// Counted in ticks of the one-second timer. The test is "greater than", so counts 0 to 60 each get
// a try and the tick that finds 61 stops the timer.
constexpr int FULL_REFRESH_GIVE_UP_TICKS = 60;
}

// One static limiter serves all managers, unlike the per-object verifs_limiter_. It outlives each
// manager, which is why clean_up makes it forget this one.
ClassRateLimited<TxUpdateMgr, void()>& TxUpdateMgr::notifs_limiter() {
    static ClassRateLimited<TxUpdateMgr, void()> limiter(&TxUpdateMgr::do_process_notifs, 5.0,
                                                         "TxUpdateMgr.process_notifs");
    return limiter;
}

TxUpdateMgr::TxUpdateMgr(MavrinWindow* window, std::shared_ptr<WindowEventSink> sink,
                         RateLimitSeams seams)
    : QObject(window), window_(window), sink_(std::move(sink)),
      full_hist_refresh_timer_(new QTimer(this)),
      verifs_limiter_(this, &TxUpdateMgr::do_process_verifs, 1.0, "TxUpdateMgr.process_verifs",
                      true, std::move(seams)) {
    full_hist_refresh_timer_->setInterval(1000);
    connect(full_hist_refresh_timer_, &QTimer::timeout, this,
            &TxUpdateMgr::on_full_hist_refresh_timer);
    // A full rebuild makes pending row updates pointless.
    history_connection_ = connect(
        window, &MavrinWindow::history_updated_signal, this,
        [this] { sink_->queue.verifs_get_and_clear(); }, Qt::DirectConnection);
    timer_connection_ = connect(window, &MavrinWindow::on_timer_signal, this,
                                &TxUpdateMgr::do_check, Qt::DirectConnection);
}

TxUpdateMgr::~TxUpdateMgr() = default;

std::string TxUpdateMgr::diagnostic_name() const {
    return (window_ ? window_->diagnostic_name() : std::string("???")) + ".TxUpdateMgr";
}

void TxUpdateMgr::clean_up() {
    cleaned_up_ = true;
    disconnect(history_connection_);
    disconnect(timer_connection_);
    full_hist_refresh_timer_->stop();
    verifs_limiter_.kill_timer();
    notifs_limiter().forget(this);
}

void TxUpdateMgr::do_check() {
    if (cleaned_up_)
        return;
    const auto [verifs, notifs] = sink_->queue.take_flags();
    if (verifs)
        process_verifs();
    if (notifs)
        process_notifs();
}

void TxUpdateMgr::process_verifs() { verifs_limiter_(); }
void TxUpdateMgr::process_notifs() { notifs_limiter()(this); }

void TxUpdateMgr::do_process_verifs() {
    if (!window_ || cleaned_up_ || window_->cleaned_up())
        return;
    const auto items = sink_->queue.verifs_get_and_clear();
    if (items.empty())
        return;
    HistoryList* hl = window_->history_list;
    const auto t0 = std::chrono::steady_clock::now();
    // Sorting and repainting are held back so rows do not move or redraw after every update; an
    // unsorted list stays unsorted afterwards.
    const bool sorting = hl->isSortingEnabled();
    hl->setUpdatesEnabled(false);
    if (sorting)
        hl->setSortingEnabled(false);
    int updated = 0;
    for (const auto& [txid, height, conf, timestamp] : items)
        updated += hl->update_item(txid, height, conf, timestamp) ? 1 : 0;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    print_error(
        fmt::format("Updated {}/{} verified txs in GUI in {:0.2f} ms", updated, items.size(), ms));
    if (sorting)
        hl->setSortingEnabled(true);
    hl->setUpdatesEnabled(true);
    window_->update_status();
    if (hl->has_unknown_balances()) {
        // Gives each batch that ends with unknown balances a fresh allowance of ticks, even if the
        // timer is already running.
        full_hist_refresh_count_ = 0;
        full_hist_refresh_timer_->start();
    }
}

void TxUpdateMgr::on_full_hist_refresh_timer() {
    if (full_hist_refresh_count_ > FULL_REFRESH_GIVE_UP_TICKS) {
        print_error("History tab: wallet has not settled in 1 minute, giving up on the refresh");
        full_hist_refresh_timer_->stop();
        return;
    }
    if (window_ && !window_->cleaned_up() && window_->history_list->has_unknown_balances()) {
        // The full update waits for an empty verification queue and a settled wallet, but ticks
        // spent waiting count too, so the limit holds however busy the wallet is.
        if (!sink_->queue.verifs_pending() && window_->wallet()->is_fully_settled_down())
            window_->update_wallet();
        ++full_hist_refresh_count_;
        return;
    }
    full_hist_refresh_timer_->stop();
    full_hist_refresh_count_ = 0;
}

void TxUpdateMgr::do_process_notifs() {
    if (!window_ || cleaned_up_ || window_->cleaned_up() || !window_->network)
        return;
    const auto txns = sink_->queue.notifs_get_and_clear();
    if (txns.empty())
        return;
    const std::shared_ptr<Abstract_Wallet> wallet = window_->wallet();
    int count = 0;
    int64_t total = 0;
    int registrations = 0;
    std::string last_name;
    std::map<std::string, std::pair<std::string, std::string>> ca_txids;
    for (const auto& tx : txns) {
        if (!tx)
            continue;
        const history::WalletDelta delta = wallet->get_wallet_delta(*tx);
        for (const TxOutput& out : tx->outputs()) {
            const auto* script = std::get_if<ScriptOutputPtr>(&out.destination);
            if (!script || !*script || !cashacct::protocol_match((*script)->script()))
                continue;
            // The catch sits inside the output loop, so a script that fails to parse costs only
            // that output; the transaction's other outputs and its amount still count.
            try {
                const cashacct::ParsedScript parsed = cashacct::parse_script((*script)->script());
                const auto* address = std::get_if<Address>(&parsed.address);
                if (!address || !wallet->is_mine(*address))
                    continue;
                ++registrations;
                last_name = parsed.name;
                // One entry per transaction: two own registrations in one transaction add 2 to the
                // count but leave only the later name here.
                if (auto txid = tx->txid_fast())
                    ca_txids[*txid] = {parsed.name, address->to_ui_string()};
            } catch (const std::exception& e) {
                print_error("bad registration script:", e.what());
            }
        }
        if (!delta.is_relevant)
            continue;
        // A net sum: deltas of 5000 and -2000 give a count of 2 and a total of 3000.
        total += delta.v;
        ++count;
    }
    if (registrations) {
        for (QWidget* tab : {window_->addresses_tab, window_->contacts_tab})
            window_->show_tab_for_registration(tab);
        if (!ca_txids.empty())
            window_->contact_list->ca_update_potentially_unconfirmed_registrations(ca_txids);
    }
    // Tested after the tab and contact updates, so switching notifications off silences only the
    // message. A missing or non-boolean setting counts as on.
    if (const json notify = wallet->storage().get("gui_notify_tx", true);
        notify.is_boolean() && !notify.get<bool>())
        return;
    const auto text =
        core::tx_notify_text(count, total, registrations, last_name, [this](int64_t v) {
            return window_->format_amount_and_units(v, true).toStdString();
        });
    if (text)
        window_->notify(qstr(*text));
}

} // namespace zelvar::qt
