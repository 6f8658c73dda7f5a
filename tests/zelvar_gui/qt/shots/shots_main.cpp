// zelvar_gui_shots --out DIR [--theme light|dark] [NAME...]: shows each named screen (all by
// default) under the running X server, grabs it once it is exposed and writes
// DIR/<theme>/<NAME>.png (both themes by default), plus DIR/index.txt saying what each shows.
// Fails when a grab is missing, empty or of one colour.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QThread>
#include <QWidget>

#include "tests/fixtures/test_startup.h"
#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/shots/screens.h"
#include "zelvar/base/simple_config.h"
#include "zelvar_gui/qt/app/appearance.h"

namespace fs = std::filesystem;
using namespace zelvar::qt;

namespace {

// Runs the events for `ms` milliseconds, sleeping between them instead of spinning: the program
// shares the processors with the tests that run beside it.
void settle(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
}

// The grab of the screen's window, or of the screen area covering every visible window when it
// opened more than one (popups, a dialog over its window).
QPixmap grab(QWidget* w) {
    QRect area;
    int windows = 0;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->isVisible()) {
            area = area.united(top->frameGeometry());
            ++windows;
        }
    QScreen* screen = w->screen();
    if (windows <= 1)
        return screen->grabWindow(w->winId());
    return screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
}

std::string check_image(const fs::path& png) {
    QImage image(QString::fromStdString(png.string()));
    if (image.isNull())
        return "missing or unreadable";
    if (image.width() == 0 || image.height() == 0)
        return "empty";
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != first)
                return {};
    return "of one colour";
}

int run_shots(const fs::path& out, const std::vector<std::string>& themes,
              const std::set<std::string>& names) {
    zelvar::test::TempDir dir;
    int failures = 0;
    const std::vector<zelvar::qt::shots::Screen> screens = zelvar::qt::shots::all_screens();
    for (const std::string& theme : themes) {
        auto config = zelvar::test::temp_config(dir, {{"qt_gui_color_theme", theme}});
        if (theme == "dark")
            apply_colour_theme(*config, current_platform(), *qApp);
        else
            apply_light_theme(*qApp);
        fs::create_directories(out / theme);
        for (const auto& screen : screens) {
            if (!names.empty() && !names.count(screen.name))
                continue;
            QWidget* w = screen.build();
            w->move(100, 80);
            w->show();
            if (!QTest::qWaitForWindowExposed(w, 5000)) {
                std::fprintf(stderr, "%s/%s: never exposed\n", theme.c_str(), screen.name.c_str());
                ++failures;
            }
            if (screen.after_show)
                screen.after_show(w);
            // Fade-ins and layouts settle.
            settle(400);
            const fs::path png = out / theme / (screen.name + ".png");
            grab(w).save(QString::fromStdString(png.string()), "PNG");
            if (const std::string problem = check_image(png); !problem.empty()) {
                std::fprintf(stderr, "%s: %s\n", png.c_str(), problem.c_str());
                ++failures;
            }
            delete w;
            // Windows the screen opened on its own.
            for (QWidget* top : QApplication::topLevelWidgets())
                if (top->isVisible())
                    top->close();
            settle(50);
        }
    }
    std::ofstream index(out / "index.txt");
    for (const auto& screen : screens)
        if (names.empty() || names.count(screen.name))
            index << screen.name << ": " << screen.what << "\n";
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    fs::path out;
    std::vector<std::string> themes;
    std::set<std::string> names;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--out" && i + 1 < argc) {
            out = argv[++i];
        } else if (arg == "--theme" && i + 1 < argc) {
            const std::string theme = argv[++i];
            if (theme != "light" && theme != "dark") {
                std::fprintf(stderr, "unknown theme %s\n", theme.c_str());
                return 2;
            }
            themes.push_back(theme);
        } else if (!arg.empty() && arg[0] != '-') {
            names.insert(arg);
        } else {
            std::fprintf(stderr, "usage: %s --out DIR [--theme light|dark] [NAME...]\n", argv[0]);
            return 2;
        }
    }
    if (out.empty()) {
        std::fprintf(stderr, "usage: %s --out DIR [--theme light|dark] [NAME...]\n", argv[0]);
        return 2;
    }
    if (themes.empty())
        themes = {"light", "dark"};
    // Qt wants a private runtime folder; a virtual server's session has none.
    std::string runtime = (fs::temp_directory_path() / "zelvar-shots-XXXXXX").string();
    if (!mkdtemp(runtime.data()))
        return 1;
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    int qt_argc = 1;
    const int rc = zelvar::test::run_test_process(qt_argc, argv, [&] {
        QApplication app(qt_argc, argv);
        return run_shots(out, themes, names);
    });
    std::error_code ec;
    fs::remove_all(runtime, ec);
    return rc;
}
