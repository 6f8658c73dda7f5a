/*
 * Gives tests ways to wait for asynchronous work, act on windows that block their caller, measure
 * drawn pixels and answer prompts from queues. wait_until() pumps the event loop in place, whereas
 * when_modal() and when_popup() only start a timer and return, so they must be called before the
 * code that opens the window. The pixel measures build on commonest_colour(), which supplies the
 * background that the others compare against. Each scripted prompt records its question first and
 * then takes the oldest answer, so answers must be queued in the order the questions will come.
 */
#include "tests/zelvar_gui/qt/gui_test_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QAction>
#include <QColor>
#include <QElapsedTimer>
#include <QIcon>
#include <QImage>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QRect>
#include <QTimer>
#include <QWidget>

#include "zelvar_gui/qt/task_thread.h"

namespace zelvar::qt::test {

bool wait_until(const std::function<bool()>& done, int ms) {
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the time, so one that already holds returns true without
    // processing an event, even with a limit of 0.
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents() alone does not carry out deleteLater() when no event loop is running, so
        // a condition that waits for an object to go would not come true without this.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// Inherited variables that `extra` sets are removed first, so the child does not see two values.
// Dropping "HOME" with "PATH=/bin" as extra leaves out both inherited entries, then appends
// "LC_ALL=C" and "PATH=/bin".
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

// Looks at the widget's own actions only, not into submenus, and gives the first match; the text
// must be equal, mnemonic ampersands included.
QAction* entry_of(const QWidget& owner, const QString& text) {
    for (QAction* a : owner.actions())
        if (a->text() == text)
            return a;
    return nullptr;
}

namespace {

// Polls every 10 ms for the widget `find` gives (null: not yet), then runs `action` with it.
void when_found(std::function<QWidget*()> find, std::function<void(QWidget*)> action, int ms,
                const char* what) {
    // On the heap because this function returns before the first tick; whichever branch ends the
    // polling releases both.
    auto* poll = new QTimer();
    auto* elapsed = new QElapsedTimer();
    elapsed->start();
    QObject::connect(poll, &QTimer::timeout,
                     [poll, elapsed, ms, what, find = std::move(find), action = std::move(action)] {
                         if (QWidget* found = find()) {
                             // Stopped before the action runs, since the action may enter an event
                             // loop of its own, where another tick would find the widget again.
                             // The timer is in the middle of its own signal, so it is deleted
                             // later rather than here.
                             poll->stop();
                             poll->deleteLater();
                             delete elapsed;
                             action(found);
                             return;
                         }
                         // Reached only when nothing was found on this tick, so a widget that
                         // appears late but before this check still gets its action.
                         if (elapsed->elapsed() > ms) {
                             poll->stop();
                             poll->deleteLater();
                             delete elapsed;
                             ADD_FAILURE() << "no " << what << " opened within " << ms << " ms";
                         }
                     });
    poll->start(10);
}

} // namespace

void when_modal(std::function<void(QWidget*)> action, int ms) {
    when_found(
        [] {
            // A modal widget can be active before it is on screen; the action waits until it is
            // visible.
            QWidget* modal = QApplication::activeModalWidget();
            return modal && modal->isVisible() ? modal : nullptr;
        },
        std::move(action), ms, "modal window");
}

void when_popup(std::function<void(QMenu*)> action, int ms) {
    when_found(
        []() -> QWidget* {
            // The cast gives null for popups of other kinds, such as a combo box's list, and
            // polling goes on. It also justifies the static_cast below.
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            return menu && menu->isVisible() ? menu : nullptr;
        },
        [action = std::move(action)](QWidget* menu) { action(static_cast<QMenu*>(menu)); }, ms,
        "popup menu");
}

QStringList menu_texts(const QMenu& menu) {
    QStringList out;
    for (const QAction* a : menu.actions())
        if (!a->isSeparator())
            out << a->text();
    return out;
}

// Walks the menus with a stack, so the last menu is searched first and wins if two entries share a
// text. An entry that opens a submenu is expanded and never returned itself. The menus are not
// opened, so entries added only on showing are not found.
QAction* menu_action(QMainWindow& window, const QString& text) {
    std::vector<QAction*> pending;
    for (QAction* a : window.menuBar()->actions())
        pending.push_back(a);
    while (!pending.empty()) {
        QAction* a = pending.back();
        pending.pop_back();
        if (QMenu* menu = a->menu()) {
            for (QAction* sub : menu->actions())
                pending.push_back(sub);
        } else if (a->text() == text) {
            return a;
        }
    }
    return nullptr;
}

// The area must lie inside the image. Among equally frequent colours, the one with the lowest
// pixel value wins, because the map is ordered and max_element keeps the first maximum.
QColor commonest_colour(const QImage& image, const QRect& area) {
    std::map<QRgb, int> counts;
    // QRect's bottom() and right() are the last row and column inside it, hence <=; an empty area
    // runs no step and leaves the map empty.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            ++counts[image.pixel(x, y)];
    if (counts.empty())
        return {};
    return QColor::fromRgba(std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                                return a.second < b.second;
                            })->first);
}

size_t ink_pixels(const QImage& image, const QRect& area) {
    const QColor paper = commonest_colour(image, area);
    if (!paper.isValid())
        return 0;
    size_t out = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = QColor::fromRgba(image.pixel(x, y));
            const int distance = std::abs(c.red() - paper.red()) +
                                 std::abs(c.green() - paper.green()) +
                                 std::abs(c.blue() - paper.blue());
            // The distance sums three channels, 0 to 765. On white paper, grey 200 is 165 away and
            // counts, while grey 202 is 159 away and does not.
            out += c.alpha() == 255 && distance > 160;
        }
    return out;
}

IconContrast icon_contrast(const QIcon& icon, const QSize& size, const QImage& face) {
    IconContrast out;
    const QColor back = commonest_colour(face, face.rect());
    // The loops below use the image's own size, as the pixmap may not have exactly the size asked
    // for.
    const QImage image = icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
    if (!back.isValid() || image.isNull())
        return out;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = QColor::fromRgba(image.pixel(x, y));
            // Pixels under about a quarter opacity count as not painted.
            if (c.alpha() < 64)
                continue;
            ++out.painted;
            // Only lightness is compared, so hue alone does not help: pure red and pure blue both
            // have lightness 127 and would not stand out from each other.
            out.clear += std::abs(c.lightness() - back.lightness()) >= 40;
        }
    return out;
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

// Falling short yields an empty optional, which the caller sees as a cancelled chooser. A test
// that wants a cancel queues an empty optional instead, which does not fail the test.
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
    // Shares `path_answers` with save_file() and existing_directory(), so their answers are queued
    // in the order of the calls, whichever kind each is.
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

// Only the message is recorded; the choices offered are not.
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

bool wait_for_deliveries(TaskThread& thread) {
    // Shared with the callback, because the wait may time out and return while the callback is
    // still to come.
    auto delivered = std::make_shared<std::atomic<bool>>(false);
    thread.add([] {}, {}, [delivered] { *delivered = true; });
    return wait_until([delivered] { return delivered->load(); });
}

void wait_until_run(TaskThread& thread) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    thread.add([ran] { *ran = true; });
    // Events are deliberately not processed, so results stay undelivered. There is no time limit:
    // a queued task that itself waits for the calling thread would block here for good.
    while (!*ran)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace zelvar::qt::test
