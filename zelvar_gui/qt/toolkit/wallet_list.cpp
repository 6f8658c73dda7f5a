/*
 * Sends each update() to the shared limiter, the list's own limiter or straight to the rebuild, in
 * that order of preference, and passes search text through a separate limiter if there is one.
 * clean_up() sets a flag that do_update() tests, so a late rebuild call does nothing.
 */
#include "zelvar_gui/qt/toolkit/wallet_list.h"

#include <utility>

namespace zelvar::qt {

WalletList::WalletList(TreeWidgetOwner* owner, CreateMenu create_menu, const QStringList& headers,
                       const std::string& name, Options options, Limits limits, QWidget* parent)
    : MyTreeWidget(owner, std::move(create_menu), headers, name, std::move(options), parent),
      shared_update_(limits.shared_update) {
    // A shared limiter wins: with one set, an update_rate of 5 creates no limiter here.
    if (!shared_update_ && limits.update_rate > 0)
        update_limiter_.emplace(this, &WalletList::do_update, limits.update_rate, name + ".update",
                                true);
    if (limits.filter_rate > 0)
        filter_limiter_.emplace(this, &WalletList::do_filter, limits.filter_rate, name + ".filter");
}

WalletList::~WalletList() {
    // Repeated here for a list destroyed without clean_up(), so the shared limiter is told before
    // the pointer dangles.
    if (shared_update_)
        shared_update_->forget(this);
}

void WalletList::update() {
    if (shared_update_)
        (*shared_update_)(this);
    else if (update_limiter_)
        (*update_limiter_)();
    else
        do_update();
}

void WalletList::do_update() {
    if (cleaned_up_)
        return;
    MyTreeWidget::update();
}

void WalletList::filter(const QString& text) {
    if (filter_limiter_)
        (*filter_limiter_)(text);
    else
        MyTreeWidget::filter(text);
}

void WalletList::do_filter(QString text) { MyTreeWidget::filter(text); }

void WalletList::keep_until_clean_up(const QMetaObject::Connection& connection) {
    connections_.push_back(connection);
}

void WalletList::clean_up() {
    if (cleaned_up_)
        return;
    // Set before the steps below, so a nested clean_up() from on_clean_up() returns at once.
    cleaned_up_ = true;
    if (shared_update_)
        shared_update_->forget(this);
    else if (update_limiter_)
        update_limiter_->kill_timer();
    for (const QMetaObject::Connection& c : connections_)
        disconnect(c);
    connections_.clear();
    on_clean_up();
}

} // namespace zelvar::qt
