#pragma once
// The console tab (empty in this build): it keeps the banner and the history it is given.

#include <QPlainTextEdit>
#include <QString>
#include <QStringList>

namespace zelvar::qt {

class Console : public QPlainTextEdit {
  public:
    explicit Console(QWidget* parent = nullptr) : QPlainTextEdit(parent) { setReadOnly(true); }
    // Plain text: the server chooses the banner.
    void showMessage(const QString& text) { setPlainText(text); }
    void set_history(const QStringList& history) { history_ = history; }
    // The lines to keep across runs (none before the console runs commands).
    QStringList history_to_save() const { return {}; }

  private:
    QStringList history_;
};

} // namespace zelvar::qt
