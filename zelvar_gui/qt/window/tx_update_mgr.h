#pragma once
// Batches a window's new-transaction and verification events: verifications become in-place
// history row updates, new transactions one tray notification per batch. The queues live in
// the window's event sink, where the network thread appends to them.

#include <memory>
#include <string>

#include <QObject>
#include <QPointer>
#include <QTimer>

#include "zelvar/base/util.h"
#include "zelvar_gui/qt/toolkit/rate_limited.h"

namespace zelvar {
class Transaction;
}

namespace zelvar::qt {

class MavrinWindow;
class WindowEventSink;

class TxUpdateMgr : public QObject, public PrintError {
    Q_OBJECT
  public:
    TxUpdateMgr(MavrinWindow* window, std::shared_ptr<WindowEventSink> sink,
                RateLimitSeams seams = {});
    ~TxUpdateMgr() override;

    std::string diagnostic_name() const override;
    // GUI thread: takes both flags and runs the batches whose queue received something.
    void do_check();
    void clean_up();
    bool is_cleaned_up() const { return cleaned_up_; }
    QTimer* full_hist_refresh_timer() const { return full_hist_refresh_timer_; }
    int full_hist_refresh_count() const { return full_hist_refresh_count_; }
    const detail::RateLimiterCore& verifs_limiter() const { return verifs_limiter_; }

    // The batches (rate-limited); public for the window's tests.
    void process_verifs();
    void process_notifs();

  private:
    void do_process_verifs();
    void do_process_notifs();
    void on_full_hist_refresh_timer();
    static ClassRateLimited<TxUpdateMgr, void()>& notifs_limiter();

    QPointer<MavrinWindow> window_;
    std::shared_ptr<WindowEventSink> sink_;
    QTimer* full_hist_refresh_timer_;
    int full_hist_refresh_count_ = 0;
    bool cleaned_up_ = false;
    RateLimited<void()> verifs_limiter_;
    QMetaObject::Connection history_connection_;
    QMetaObject::Connection timer_connection_;
};

} // namespace zelvar::qt
