// Network events reach the window here. The network thread only sets flags, queues work for the
// TxUpdateMgr or posts a re-emission to the GUI thread; the GUI timer turns the flags into
// refreshes, rate-limited so that a burst costs at most one full refresh a second.

#include <QTabWidget>

#include "zelvar/base/threads.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/payments/cashacct.h"
#include "zelvar/payments/exchange_rate.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/network/network_view.h"
#include "zelvar_gui/qt/tabs/address_list.h"
#include "zelvar_gui/qt/tabs/console.h"
#include "zelvar_gui/qt/tabs/contact_list.h"
#include "zelvar_gui/qt/tabs/history_list.h"
#include "zelvar_gui/qt/tabs/invoice_list.h"
#include "zelvar_gui/qt/tabs/request_list.h"
#include "zelvar_gui/qt/tabs/utxo_list.h"
#include "zelvar_gui/qt/window/amount_edit.h"
#include "zelvar_gui/qt/window/main_window.h"
#include "zelvar_gui/qt/window/payto_edit.h"
#include "zelvar_gui/qt/window/tx_update_mgr.h"

namespace zelvar::qt {

namespace {

// The wallet an event argument names, whatever form the firing side used.
const void* wallet_of(const EventArgs& args, size_t i) {
    // A missing argument gives null, which matches no wallet, so callers can pass an index without
    // checking the size first.
    if (i >= args.size())
        return nullptr;
    // any_cast on a pointer returns null for another type instead of throwing. It matches exact
    // types only, so the shared and the raw form each need a try.
    if (const auto* p = std::any_cast<std::shared_ptr<Abstract_Wallet>>(&args[i]))
        return p->get();
    if (const auto* p = std::any_cast<Abstract_Wallet*>(&args[i]))
        return *p;
    return nullptr;
}

// The names the window subscribes to. Each needs a branch in handle_network_event, and in
// on_network_qt too if that branch posts; otherwise it is logged as unexpected.
const std::vector<std::string>& window_events() {
    static const std::vector<std::string> events = {"blockchain_updated",
                                                    "wallet_updated",
                                                    "new_transaction",
                                                    "status",
                                                    "banner",
                                                    "verified2",
                                                    "fee",
                                                    "ca_verified_tx",
                                                    "ca_verification_failed"};
    return events;
}

} // namespace

// Sorts one event without touching a widget: it sets a flag, fills the queue or calls post. True
// means the event was understood, even if it concerns another wallet and is dropped; false means
// it is unknown or its arguments could not be read, and the caller logs it.
bool handle_network_event(WindowEventSink& sink, const std::string& event, const EventArgs& args,
                          const std::function<void()>& post) {
    // Events that arrive while the window goes away are dropped as known, so they are not logged.
    if (!sink.alive)
        return true;
    if (event == "wallet_updated") {
        // Just a flag and no post: timer_actions picks it up, so a hundred of these events between
        // two ticks cost one refresh.
        if (wallet_of(args, 0) == sink.wallet)
            sink.need_update = true;
    } else if (event == "blockchain_updated") {
        sink.need_update = true;
    } else if (event == "new_transaction") {
        // Here the wallet is the second argument and the transaction the first. A match at index 1
        // also proves that args[0] exists.
        if (wallet_of(args, 1) == sink.wallet) {
            if (const auto* tx = std::any_cast<std::shared_ptr<const Transaction>>(&args[0]))
                sink.queue.notif_add(*tx);
            post();
        }
    } else if (event == "verified2") {
        // Expects the wallet followed by a string, two ints and an int64_t, five arguments in all.
        // A shorter list is ignored without a log entry.
        if (wallet_of(args, 0) == sink.wallet && args.size() >= 5) {
            try {
                sink.queue.verif_add(
                    {event_arg<std::string>(args, 1, event), event_arg<int>(args, 2, event),
                     event_arg<int>(args, 3, event), event_arg<int64_t>(args, 4, event)});
            } catch (const std::logic_error&) {
                // A std::logic_error while reading the arguments becomes an unexpected event in
                // the log instead of leaving the network callback.
                return false;
            }
            post();
        }
    } else if (event == "status" || event == "banner" || event == "fee") {
        post();
    } else if (event == "ca_verified_tx" || event == "ca_verification_failed") {
        const auto* ca =
            args.empty() ? nullptr : std::any_cast<std::shared_ptr<cashacct::CashAcct>>(&args[0]);
        // Three tests in turn: the argument has the right type, it is not an empty pointer, and it
        // is the very object this window's sink refers to. Results for other wallets stop here.
        if (ca && *ca && ca->get() == sink.companion)
            post();
    } else {
        return false;
    }
    return true;
}

// Needs network to be set. The callbacks hold only a weak reference to the sink, so a registered
// callback does not keep it alive, and one that fires late finds nothing to lock.
void MavrinWindow::register_network_callbacks() {
    std::weak_ptr<WindowEventSink> weak = sink_;
    network_callback_ = make_event_callback(
        [weak](const std::string& event, const EventArgs& args) {
            auto sink = weak.lock();
            if (!sink)
                return;
            const bool known = handle_network_event(*sink, event, args, [weak, event, args] {
                // The event and its arguments are copied into the job, because it runs after this
                // callback has returned. The sink is looked up again there: the window may have
                // closed between the posting and the run.
                do_in_main_thread([weak, event, args] {
                    auto s = weak.lock();
                    if (s && s->alive && s->window)
                        s->window->on_network(event, args);
                });
            });
            if (!known)
                zelvar::print_error("[MavrinWindow]", "unexpected network message:", event);
        },
        "MavrinWindow.on_network");
    network->register_callback(network_callback_, window_events());
    fx_quotes_callback_ = make_event_callback(
        [weak](const std::string&, const EventArgs&) {
            do_in_main_thread([weak] {
                auto s = weak.lock();
                if (s && s->alive && s->window)
                    s->window->on_quotes();
            });
        },
        "MavrinWindow.on_quotes");
    // The arguments travel along, unlike for quotes, because on_history uses them to tell whose
    // history arrived.
    fx_history_callback_ = make_event_callback(
        [weak](const std::string&, const EventArgs& args) {
            do_in_main_thread([weak, args] {
                auto s = weak.lock();
                if (s && s->alive && s->window)
                    s->window->on_history(args);
            });
        },
        "MavrinWindow.on_history");
    network->register_callback(fx_quotes_callback_, {"on_quotes"});
    network->register_callback(fx_history_callback_, {"on_history"});
    // The second half of the path: on_network emits network_signal on the GUI thread, and
    // on_network_qt handles it beside any other listener.
    connect(this, &MavrinWindow::network_signal, this, &MavrinWindow::on_network_qt);
    connect(this, &MavrinWindow::new_fx_quotes_signal, this, [this] { fx_quotes_limiter_(); });
    connect(this, &MavrinWindow::new_fx_history_signal, this, [this] { fx_history_limiter_(); });
}

void MavrinWindow::unregister_network_callbacks() {
    if (!network)
        return;
    // Callbacks that were never registered are skipped, and each is reset after removal, so a
    // second call does nothing.
    for (EventCallback* cb : {&network_callback_, &fx_quotes_callback_, &fx_history_callback_})
        if (*cb) {
            network->unregister_callback(*cb);
            cb->reset();
        }
}

// On the GUI thread, with an event the network thread let through.
void MavrinWindow::on_network(const std::string& event, const EventArgs& args) {
    if (cleaned_up_)
        return;
    emit network_signal(qstr(event), args);
}

void MavrinWindow::on_network_qt(const QString& event, const EventArgs& args) {
    if (cleaned_up_)
        return;
    if (event == "status") {
        update_status();
    } else if (event == "banner") {
        // The server writes the banner: it is shown as plain text.
        if (!args.empty())
            if (const auto* text = std::any_cast<std::string>(&args[0]))
                console->showMessage(qstr(*text));
    } else if (event == "new_transaction") {
        // A payment to the shown address makes it used.
        check_and_reset_receive_address_if_needed();
    } else if (event == "fee" || event == "verified2" || event == "ca_verified_tx" ||
               event == "ca_verification_failed") {
        // Other listeners of network_signal use these.
    } else {
        print_error("unexpected network_qt signal:", event.toStdString());
    }
}

void MavrinWindow::on_quotes() { emit new_fx_quotes_signal(); }

void MavrinWindow::on_history(const EventArgs& args) {
    // Without arguments the news concerns every wallet; otherwise only this window's own wallet
    // counts.
    if (args.empty() || wallet_of(args, 0) == wallet_.get())
        emit new_fx_history_signal();
}

void MavrinWindow::timer_actions() {
    if (cleaned_up_)
        return;
    // The flag is not cleared here but in do_update_tabs, so a refresh that has to wait is tried
    // again on the next tick.
    if (sink_->need_update) {
        update_status();
        // While a connected wallet is still catching up, only the status line changes, as the
        // lists would soon be out of date again. Without a connection there is nothing to wait
        // for, and the lists show what the wallet has.
        if (wallet_->is_up_to_date() || !network || !network->is_connected())
            update_tabs();
    }
    if (sink_->labels_need_update)
        update_labels_limiter_();
    payto_e->resolve();
    if (require_fee_update) {
        do_update_fee();
        require_fee_update = false;
    }
    emit on_timer_signal();
}

// Raises the flag and returns at once; the refresh comes with a later tick of timer_actions,
// however often this is called before.
void MavrinWindow::update_wallet() { sink_->need_update = true; }

void MavrinWindow::update_labels() { sink_->labels_need_update = true; }

void MavrinWindow::update_tabs() { update_tabs_limiter()(this); }

void MavrinWindow::do_update_tabs() {
    if (cleaned_up_)
        return;
    history_list->update();
    request_list->update();
    address_list->update();
    utxo_list->update();
    contact_list->update();
    invoice_list->update();
    update_completions();
    emit history_updated_signal();
    // The whole window has been redrawn, so timer_actions stops asking for it.
    sink_->need_update = false;
    // Reads and clears the flag in one step. The refresh above covers waiting label changes, so
    // they need no pass of their own, but listeners are still told.
    if (sink_->labels_need_update.exchange(false))
        emit labels_updated_signal();
}

// The lighter refresh for label changes alone. It leaves need_update as it is, so a waiting full
// refresh still takes place.
void MavrinWindow::do_update_labels() {
    if (cleaned_up_)
        return;
    history_list->update_labels();
    address_list->update_labels();
    utxo_list->update_labels();
    emit labels_updated_signal();
    sink_->labels_need_update = false;
}

void MavrinWindow::update_fiat() {
    if (cleaned_up_)
        return;
    // The fiat columns come and go, and their titles name the currency.
    history_list->refresh_headers();
    history_list->update();
    address_list->update();
    const bool fiat = fx_ && fx_->is_enabled();
    fiat_send_e->setVisible(fiat);
    // Tested because the Receive tab's field may not have been built yet.
    if (fiat_receive_e)
        fiat_receive_e->setVisible(fiat);
    emit history_updated_signal();
    update_status();
}

void MavrinWindow::do_on_fx_quotes() {
    if (cleaned_up_)
        return;
    update_status();
    // The field the user typed keeps its value; its twin follows the new rate.
    for (const auto& refresh : fiat_twin_refreshers_)
        refresh();
    // The history needs a redraw only if it used the current rate in place of a historical one;
    // otherwise new quotes do not alter its rows.
    if (fx_ && fx_->history_used_spot()) {
        history_list->update();
        emit history_updated_signal();
    }
}

void MavrinWindow::do_on_fx_history() {
    if (cleaned_up_)
        return;
    // Headers come before rows, as in update_fiat, so the rows are filled into the columns that
    // now apply.
    history_list->refresh_headers();
    history_list->update();
    address_list->update();
    emit history_updated_signal();
}

void MavrinWindow::show_tab_for_registration(QWidget* tab) {
    const TabInfo& info = tab_info[tab];
    const std::string key = "show_" + info.name.toStdString() + "_tab";
    // A null value means the key was never set. Any stored value, even false, is the user's
    // decision and ends the call; for a tab named "contacts" the key is "show_contacts_tab".
    if (!config_->get(key).is_null())
        return; // the user chose
    // An absent tab is toggled into view. One already there must not be toggled, since that would
    // remove it, so only the setting is stored.
    if (tabs->indexOf(tab) < 0)
        toggle_tab(tab);
    else
        config_->set_key(key, true, true);
}

} // namespace zelvar::qt
