/*
 * Carries a device operation's prompts from whichever thread it runs on to the GUI thread.
 * Questions and errors go through on_gui, which blocks the caller until the dialog returns and
 * hands back its result or exception; the pop-up and the pairing status are only queued. PIN,
 * passphrase, word and matrix prompts open through hw_dialogs(), so a replacement put in force
 * there answers all four. run_device_step supplies the other half: it keeps an event loop turning
 * on the GUI thread while a worker runs, and without such a loop a blocking prompt from the worker
 * would never be served.
 */
#include "zelvar_plugins/hw_wallet/qt/handler_qt.h"

#include <exception>
#include <thread>
#include <type_traits>

#include <QApplication>
#include <QMetaObject>
#include <QThread>

#include "zelvar_gui/qt/toolkit/message_box.h"
#include "zelvar_gui/qt/toolkit/prompts.h"
#include "zelvar_plugins/hw_wallet/qt/dialogs.h"

namespace zelvar::plugins::hw_wallet::qt {

namespace {

// Returns a reference to the pointer itself, not a copy, so that ScopedHwDialogs can swap what
// later hw_dialogs() calls see.
HwDialogs*& current_dialogs() {
    static HwDialogs real;
    static HwDialogs* current = &real;
    return current;
}

QStringList to_qt(const std::vector<std::string>& texts) {
    QStringList list;
    for (const std::string& t : texts)
        list << QString::fromStdString(t);
    return list;
}

} // namespace

std::string HwDialogs::pin(QWidget* parent, const std::string& text) {
    PinDialog d(parent, QString::fromStdString(text));
    d.exec();
    return d.pin();
}

std::optional<PassphraseAnswer> HwDialogs::passphrase(QWidget* parent, const std::string& text,
                                                      bool creating, bool on_device) {
    PassphraseDialog d(parent, QString::fromStdString(text), creating, on_device);
    d.exec();
    return d.answer();
}

std::string HwDialogs::word(QWidget* parent, const std::string& text) {
    WordDialog d(parent, QString::fromStdString(text));
    d.exec();
    return d.word();
}

char HwDialogs::matrix(QWidget* parent, int positions) {
    MatrixDialog d(parent, positions);
    d.exec();
    return d.get_matrix();
}

HwDialogs& hw_dialogs() { return *current_dialogs(); }

// Scopes must end in the reverse order of their making. If an outer one went first, the inner
// one's destructor would later put back a pointer to the outer's deleted replacement.
ScopedHwDialogs::ScopedHwDialogs(std::unique_ptr<HwDialogs> replacement)
    : mine_(std::move(replacement)), previous_(current_dialogs()) {
    current_dialogs() = mine_.get();
}

ScopedHwDialogs::~ScopedHwDialogs() { current_dialogs() = previous_; }

// The wallet is held weakly, so a handler doesn't keep a closed wallet alive. With no wallet
// bound, or one already gone, nothing is saved and nothing is reported.
void QtHandler::Parent::save_keystore() {
    if (std::shared_ptr<Abstract_Wallet> w = wallet.lock())
        w->save_keystore();
}

QtHandler::QtHandler(QWidget* parent, std::string device)
    : parent_(parent), device_(std::move(device)) {
    win = &parent_record_;
    // Blocking calls are queued to this object's thread, which must run the GUI's loop.
    if (QCoreApplication* app = QCoreApplication::instance(); app && thread() != app->thread())
        moveToThread(app->thread());
}

std::shared_ptr<QtHandler> QtHandler::create(QWidget* parent, std::string device) {
    return std::shared_ptr<QtHandler>(new QtHandler(parent, std::move(device)), [](QtHandler* h) {
        if (QThread::currentThread() == h->thread())
            delete h;
        else
            h->deleteLater();
    });
}

// The QPointer is already null if the pop-up was deleted on closing or along with its parent
// window, so it isn't deleted twice.
QtHandler::~QtHandler() {
    if (popup_)
        popup_->deleteLater();
}

template <class F> auto QtHandler::on_gui(F f) {
    using R = std::invoke_result_t<F&>;
    // Never a blocking hand-over from the GUI thread to itself: that would wait for ever.
    if (QThread::currentThread() == thread())
        return f();
    // The lambdas below write to this caller's locals by reference. That holds because the
    // blocking connection keeps the caller here until the lambda has ended.
    std::exception_ptr failure;
    if constexpr (std::is_void_v<R>) {
        QMetaObject::invokeMethod(
            this,
            [&] {
                // An exception must not travel through Qt's event loop, so it is caught on the GUI
                // thread and thrown again on the caller's.
                try {
                    f();
                } catch (...) {
                    failure = std::current_exception();
                }
            },
            Qt::BlockingQueuedConnection);
        if (failure)
            std::rethrow_exception(failure);
    } else {
        // The outer optional only means "not filled yet". For get_passphrase R is itself an
        // optional, so a cancelled dialog leaves a filled result that holds an absent answer.
        std::optional<R> result;
        QMetaObject::invokeMethod(
            this,
            [&] {
                try {
                    result.emplace(f());
                } catch (...) {
                    failure = std::current_exception();
                }
            },
            Qt::BlockingQueuedConnection);
        if (failure)
            std::rethrow_exception(failure);
        return std::move(*result);
    }
}

void QtHandler::bind(QWidget* parent, std::weak_ptr<Abstract_Wallet> wallet) {
    parent_ = parent;
    parent_record_.wallet = std::move(wallet);
}

bool QtHandler::cancel_device() {
    // The action can outlast its pop-up: when the user closes the window, popup_ turns null but
    // popup_cancel_ stays set. Both are tested so that a stale action isn't run.
    if (!popup_ || !popup_cancel_)
        return false;
    popup_cancel_();
    return true;
}

// A bound parent that has since been destroyed reads as null here, and the active window takes its
// place; that can be null too when no window has the focus.
QWidget* QtHandler::dialog_parent() const {
    if (parent_)
        return parent_->window();
    return QApplication::activeWindow();
}

void QtHandler::show_message(const std::string& text, std::function<void()> on_cancel) {
    // Posted, never awaited: the device waits for the user while the caller reads its answer.
    QMetaObject::invokeMethod(
        this,
        [this, text, on_cancel = std::move(on_cancel)] {
            // The old pop-up goes first, so there is at most one. This also has to come before the
            // new action is stored, because close_popup clears popup_cancel_.
            close_popup();
            popup_cancel_ = on_cancel;
            popup_ =
                new DeviceMessagePopup(dialog_parent(), QString::fromStdString(text), on_cancel);
            popup_->setAttribute(Qt::WA_DeleteOnClose);
            popup_->show();
        },
        Qt::QueuedConnection);
}

void QtHandler::close_popup() {
    popup_cancel_ = nullptr;
    if (popup_) {
        popup_->close();
        // WA_DeleteOnClose deletes the window only later, so the pointer is cleared by hand to
        // keep popup() from returning a closed one.
        popup_ = nullptr;
    }
}

void QtHandler::finished() {
    // Queued even on the GUI thread, to stay in line behind show_message: a pop-up posted before
    // this call is opened first and then closed, not left on screen.
    QMetaObject::invokeMethod(
        this, [this] { close_popup(); }, Qt::QueuedConnection);
}

void QtHandler::update_status(bool paired) {
    QMetaObject::invokeMethod(
        this,
        [this, paired] {
            // Read when the call runs, not when it was posted, so a callback set or cleared in
            // between is the one that counts.
            if (on_status)
                on_status(paired);
        },
        Qt::QueuedConnection);
}

void QtHandler::show_error(const std::string& text) {
    on_gui([&] {
        zelvar::qt::MsgBoxSpec spec;
        spec.icon = QMessageBox::Warning;
        spec.parent = dialog_parent();
        spec.title = QString::fromStdString(device_);
        spec.text = QString::fromStdString(text);
        zelvar::qt::prompts().message_box(spec);
    });
}

bool QtHandler::yes_no_question(const std::string& text) {
    return on_gui([&] {
        zelvar::qt::MsgBoxSpec spec;
        spec.icon = QMessageBox::Question;
        spec.parent = dialog_parent();
        spec.title = QString::fromStdString(device_);
        spec.text = QString::fromStdString(text);
        spec.buttons = QMessageBox::StandardButtons(QMessageBox::Yes | QMessageBox::No);
        // Enter picks No, and whatever isn't an explicit Yes returns false.
        spec.defaultButton = QMessageBox::No;
        return zelvar::qt::prompts().message_box(spec).button == QMessageBox::Yes;
    });
}

std::optional<int> QtHandler::query_choice(const std::string& text,
                                           const std::vector<std::string>& choices) {
    return on_gui([&] {
        return zelvar::qt::prompts().choice(dialog_parent(), QString::fromStdString(text),
                                            to_qt(choices), true);
    });
}

std::string QtHandler::get_pin(const std::string& text) {
    return on_gui([&] { return hw_dialogs().pin(dialog_parent(), text); });
}

std::optional<PassphraseAnswer> QtHandler::get_passphrase(const std::string& text, bool creating) {
    // Read on the calling thread, before the hand-over, so the dialog gets the value as it was
    // when the prompt was made.
    const bool on_device = passphrase_on_device;
    return on_gui(
        [&] { return hw_dialogs().passphrase(dialog_parent(), text, creating, on_device); });
}

std::string QtHandler::get_word(const std::string& text) {
    return on_gui([&] { return hw_dialogs().word(dialog_parent(), text); });
}

char QtHandler::get_matrix(int positions) {
    return on_gui([&] { return hw_dialogs().matrix(dialog_parent(), positions); });
}

// A loop that is destroyed and one that hasn't started both count as not running.
bool QtWizardLoop::is_running() const {
    QEventLoop* loop = loop_.data();
    return loop && loop->isRunning();
}

void QtWizardLoop::exit(int code) {
    QEventLoop* loop = loop_.data();
    if (!loop)
        return;
    // Queued to the loop's own thread; the QPointer is checked again there.
    QPointer<QEventLoop> target = loop_;
    QMetaObject::invokeMethod(
        loop,
        [target, code] {
            if (target)
                target->exit(code);
        },
        Qt::QueuedConnection);
}

void run_device_step(const std::function<void()>& fn) {
    QEventLoop loop;
    QtWizardLoop ender(&loop);
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            fn();
        } catch (...) {
            failure = std::current_exception();
        }
        // The exit is queued to this thread, so a worker that finishes before exec() has begun
        // still ends the loop: the call waits and runs once exec() starts. A direct exit that
        // early would be lost and exec() would not return.
        ender.exit(0);
    });
    loop.exec();
    // Joining first makes the worker's write to `failure` visible here, and keeps `loop` and
    // `ender` alive until the worker has let go of them.
    worker.join();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace zelvar::plugins::hw_wallet::qt
