#pragma once
// The Send tab's recipient field: one recipient, or one "recipient, amount" line per output,
// with completions of contacts and Cash Accounts, OpenAlias and Cash Account names rewritten to
// their addresses, and a height that follows its lines.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <QPointer>
#include <QString>
#include <QStringList>

#include "zelvar/base/util.h"
#include "zelvar/chain/address.h"
#include "zelvar/wallet/coinchooser.h"
#include "zelvar_gui/qt/core/payto_parse.h"
#include "zelvar_gui/qt/core/payto_resolve.h"
#include "zelvar_gui/qt/toolkit/qr_text_edit.h"

class QCompleter;

namespace zelvar::qt {

class MavrinWindow;

class PayToEdit : public ScanQRTextEdit, public PrintError {
    Q_OBJECT
  public:
    // (address, name, DNSSEC validated) of an OpenAlias name; none when it has no record. Runs
    // on the window's task thread.
    using AliasResolver =
        std::function<std::optional<std::tuple<Address, std::string, bool>>(const std::string&)>;
    // The one verified Cash Account an account text names, ready for the rewrite.
    using AccountLookup =
        std::function<std::optional<core::ResolvedAccount>(const std::string& account)>;

    // The window must already have its amount field and its wallet.
    explicit PayToEdit(MavrinWindow* win);
    std::string diagnostic_name() const override { return "PayToEdit"; }

    // With a single recipient, its output with "!" (Max) or the amount field's satoshis (0 when
    // empty); else the outputs of the last parse.
    std::vector<PaymentOutput> get_outputs(bool is_max) const;
    std::optional<core::PayToRecipient> get_recipient() const { return payto_address; }
    std::vector<core::PayToError> get_errors() const { return errors; }
    QStringList lines() const;
    bool is_multiline() const;
    void paytomany();

    void setFrozen(bool frozen);
    void setGreen();
    void setExpired();

    // Name resolution, once per GUI tick; forced at the start of a send.
    void resolve(bool force_if_has_focus = false);
    // The resolution a send needs before it reads the field: an OpenAlias name not yet looked
    // up (or whose look-up is still running) is looked up now, under a waiting dialog of the
    // window, and `then` runs once the field holds the answer; otherwise the forced resolution
    // runs and `then` at once.
    void resolve_for_send(std::function<void()> then);
    // The camera scan: it only puts the text into the field, whose own parse reaches the
    // window's URI handling once.
    void qr_input();

    void setCompleter(QCompleter* completer);
    QCompleter* completer() const { return completer_; }
    void insertCompletion(const QString& completion);

    void set_alias_resolver(AliasResolver resolver) { alias_resolver_ = std::move(resolver); }
    void set_account_lookup(AccountLookup lookup) { account_lookup_ = std::move(lookup); }
    // A look-up or a Cash Accounts pass is running; no new resolution starts meanwhile.
    bool is_resolving() const { return alias_busy_ || send_lookups_ > 0 || cashacct_busy_; }

    bool is_pr = false;
    bool is_alias = false;
    bool validated = false;
    QString previous_payto;

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void check_text();
    void apply_parse(const core::PayToParse& parsed);
    void update_size();
    bool resolve_openalias(bool force);
    // The name resolve_for_send must look up; none when the last look-up's answer stands.
    std::optional<QString> alias_to_look_up() const;
    void apply_alias(const QString& key,
                     const std::optional<std::tuple<Address, std::string, bool>>& result);
    void resolve_cash_accounts(bool skip_verif);
    QString text_under_cursor() const;
    QString base_style_;

    MavrinWindow* win_;
    std::vector<PaymentOutput> outputs;
    std::vector<core::PayToError> errors;
    std::optional<core::PayToRecipient> payto_address;
    std::set<int> unverifiable_;
    bool checking_ = false;
    bool alias_busy_ = false;
    // Look-ups of resolve_for_send still running.
    int send_lookups_ = 0;
    bool cashacct_busy_ = false;
    QCompleter* completer_ = nullptr;
    AliasResolver alias_resolver_;
    AccountLookup account_lookup_;
    int line_spacing_ = 0;
    int vertical_margins_ = 0;
    int min_height_ = 0;
    int max_height_ = 0;
};

} // namespace zelvar::qt
