#pragma once
// The base of the wallet window's lists: how often update() rebuilds and filter() applies the
// search text, and the clean-up when the window goes, after which neither an update nor rows
// built on a task thread change the list.

#include <optional>
#include <string>
#include <vector>

#include <QMetaObject>
#include <QString>

#include "zelvar_gui/qt/toolkit/my_tree_widget.h"
#include "zelvar_gui/qt/toolkit/rate_limited.h"

namespace zelvar::qt {

class WalletList;

// One limiter of the rebuilds of every list of a kind, which collates them.
using SharedUpdateLimiter = ClassRateLimited<WalletList, void()>;

struct WalletListLimits {
    // Seconds from the end of a rebuild before update() rebuilds again; 0: at every call.
    double update_rate = 0;
    // Instead of the list's own: one shared with the other lists of its kind.
    SharedUpdateLimiter* shared_update = nullptr;
    // Seconds between two filter passes while the user types; 0: at every call.
    double filter_rate = 0;
};

class WalletList : public MyTreeWidget {
    Q_OBJECT
  public:
    using Limits = WalletListLimits;

    // The limiters are named after `name`, the list kind's name.
    WalletList(TreeWidgetOwner* owner, CreateMenu create_menu, const QStringList& headers,
               const std::string& name, Options options, Limits limits, QWidget* parent = nullptr);
    ~WalletList() override;

    // The guarded refresh, collated by the limits (hides MyTreeWidget::update()).
    using MyTreeWidget::update;
    void update();
    void filter(const QString& text) override;
    // For the window's clean-up: no later update rebuilds, no pending one runs, rows being built
    // are dropped when they come, and the list's own clean-up (on_clean_up) runs. Once.
    void clean_up();
    bool cleaned_up() const { return cleaned_up_; }

  protected:
    // The list's own clean-up, after the base's.
    virtual void on_clean_up() {}
    // Keeps `connection` until the clean-up, which drops it.
    void keep_until_clean_up(const QMetaObject::Connection& connection);
    // The rebuild now, unless cleaned up: the method of the update limiters.
    void do_update();
    bool drop_built_rows() const override { return cleaned_up_; }
    void rebuild_again() override { do_update(); }

  private:
    void do_filter(QString text);

    bool cleaned_up_ = false;
    SharedUpdateLimiter* shared_update_;
    std::optional<RateLimited<void()>> update_limiter_;
    std::optional<RateLimited<void(QString)>> filter_limiter_;
    std::vector<QMetaObject::Connection> connections_;
};

} // namespace zelvar::qt
