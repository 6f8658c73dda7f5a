// Preloaded (LD_PRELOAD) into a desktop program that bench/desktop_start.sh times as a whole
// process: it ends the process as soon as the first main window has been painted or, with
// DESKTOP_START_ROWS=N, a list view showing at least N rows, so that the timer measures the
// start up to what the user first sees. The program itself is unchanged.

#include <unistd.h>

#include <cstdlib>

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QEvent>
#include <QMainWindow>
#include <QTimer>

namespace {

class Probe : public QObject {
  public:
    explicit Probe(int rows) : rows_(rows) {}

    bool eventFilter(QObject* object, QEvent* event) override {
        if (done_ || event->type() != QEvent::Paint || !object->isWidgetType())
            return false;
        auto* widget = static_cast<QWidget*>(object);
        bool reached = false;
        if (rows_ <= 0) {
            reached = qobject_cast<QMainWindow*>(widget->window()) != nullptr;
        } else {
            auto* view = qobject_cast<QAbstractItemView*>(widget->parentWidget());
            reached = view && view->viewport() == widget && view->model() &&
                      view->model()->rowCount() >= rows_;
        }
        if (reached) {
            done_ = true;
            // After this paint and the rest of its pass.
            QTimer::singleShot(0, [] { ::_exit(0); });
        }
        return false;
    }

  private:
    int rows_;
    bool done_ = false;
};

void install_probe() {
    const char* rows = std::getenv("DESKTOP_START_ROWS");
    QCoreApplication::instance()->installEventFilter(new Probe(rows ? std::atoi(rows) : 0));
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(install_probe)
