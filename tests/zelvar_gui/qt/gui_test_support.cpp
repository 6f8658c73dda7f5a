#include "tests/zelvar_gui/qt/gui_test_support.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

namespace zelvar::qt::test {

bool wait_until(const std::function<bool()>& done, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

std::vector<std::string> child_environment(const std::vector<std::string>& drop,
                                           const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool dropped = name == "LANGUAGE" || name == "LC_ALL" || name == "LANG";
        for (const auto& d : drop)
            dropped = dropped || name == d;
        for (const auto& x : extra)
            dropped = dropped || name == x.substr(0, x.find('='));
        if (!dropped)
            env.push_back(entry);
    }
    env.push_back("LC_ALL=C");
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

void when_modal(std::function<void(QWidget*)> action, int ms) {
    auto* poll = new QTimer();
    auto* elapsed = new QElapsedTimer();
    elapsed->start();
    QObject::connect(poll, &QTimer::timeout, [poll, elapsed, ms, action = std::move(action)] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && modal->isVisible()) {
            poll->stop();
            poll->deleteLater();
            delete elapsed;
            action(modal);
            return;
        }
        if (elapsed->elapsed() > ms) {
            poll->stop();
            poll->deleteLater();
            delete elapsed;
            ADD_FAILURE() << "no modal window opened within " << ms << " ms";
        }
    });
    poll->start(10);
}

MsgBoxResult ScriptedPrompts::message_box(const MsgBoxSpec& spec) {
    boxes.push_back(spec);
    if (box_answers.empty()) {
        ADD_FAILURE() << "unexpected message box \"" << spec.title.toStdString()
                      << "\": " << spec.text.toStdString();
        return {};
    }
    MsgBoxResult r = box_answers.front();
    box_answers.pop_front();
    return r;
}

template <class T> T ScriptedPrompts::next_answer(std::deque<T>& answers, const Chooser& c) {
    choosers.push_back(c);
    if (answers.empty()) {
        ADD_FAILURE() << "unexpected file chooser " << c.kind << " \"" << c.title.toStdString()
                      << "\"";
        return T{};
    }
    T r = answers.front();
    answers.pop_front();
    return r;
}

std::optional<QString> ScriptedPrompts::open_file(QWidget*, const QString& title,
                                                  const QString& folder, const QString& filter) {
    return next_answer(path_answers, {"open_file", title, folder, filter});
}

std::optional<QStringList> ScriptedPrompts::open_files(QWidget*, const QString& title,
                                                       const QString& folder,
                                                       const QString& filter) {
    return next_answer(paths_answers, {"open_files", title, folder, filter});
}

std::optional<QString> ScriptedPrompts::save_file(QWidget*, const QString& title,
                                                  const QString& folder, const QString& filter) {
    return next_answer(path_answers, {"save_file", title, folder, filter});
}

std::optional<QString> ScriptedPrompts::existing_directory(QWidget*, const QString& title,
                                                           const QString& folder) {
    return next_answer(path_answers, {"existing_directory", title, folder, {}});
}

std::optional<QString> ScriptedPrompts::password(QWidget*, const QString& msg) {
    password_messages.push_back(msg);
    if (password_answers.empty()) {
        ADD_FAILURE() << "unexpected password prompt: " << msg.toStdString();
        return std::nullopt;
    }
    auto r = password_answers.front();
    password_answers.pop_front();
    return r;
}

std::optional<int> ScriptedPrompts::choice(QWidget*, const QString& msg, const QStringList&, bool) {
    choice_messages.push_back(msg);
    if (choice_answers.empty()) {
        ADD_FAILURE() << "unexpected choice: " << msg.toStdString();
        return std::nullopt;
    }
    auto r = choice_answers.front();
    choice_answers.pop_front();
    return r;
}

} // namespace zelvar::qt::test
