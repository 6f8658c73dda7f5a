#pragma once
// The Receive tab's Cash Account line: the shown address's verified account (the address's
// default among them) with its emoji, a button that registers a new account for the address
// and a copy button. It follows the companion's events for that address until cleaned up.

#include <optional>
#include <string>

#include <QString>

#include "zelvar/network/network_events.h"
#include "zelvar/payments/cashacct.h"
#include "zelvar_gui/qt/toolkit/event_subscription.h"
#include "zelvar_gui/qt/toolkit/overlay.h"

class QPushButton;
class QShowEvent;

namespace zelvar::qt {

class WalletTabsHost;

class CashAccountLine : public ButtonsLineEdit {
    Q_OBJECT
  public:
    explicit CashAccountLine(WalletTabsHost& host, QWidget* parent = nullptr);
    ~CashAccountLine() override;

    // Shows `info` (formatted with `minimal_chash` when given); without one, the default
    // account of the host's receiving address, or "None".
    void set_cash_acct(std::optional<cashacct::Info> info = std::nullopt,
                       std::optional<std::string> minimal_chash = std::nullopt);
    const std::optional<cashacct::Info>& shown_account() const { return info_; }
    // The formatted name, a blank and the emoji: what the copy button copies.
    QString copy_text() const;
    QPushButton* register_button() const { return register_button_; }
    QPushButton* copy_button() const { return copy_button_; }

    // Stops following events; run by the window's clean-up.
    void clean_up();

  signals:
    // A minimal collision hash event of the wallet's network, re-emitted on the GUI thread.
    void minimal_chash_signal(const zelvar::EventArgs& args);

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void on_network(const QString& event, const EventArgs& args);
    void on_minimal_chash(const EventArgs& args);
    // Whether the event's first argument is this wallet's companion.
    bool from_our_companion(const EventArgs& args) const;

    WalletTabsHost& host_;
    bool cleaned_up_ = false;
    std::optional<cashacct::Info> info_;
    QString formatted_;
    QString emoji_;
    QPushButton* register_button_ = nullptr;
    QPushButton* copy_button_ = nullptr;
    EventSubscription subscription_;
};

} // namespace zelvar::qt
