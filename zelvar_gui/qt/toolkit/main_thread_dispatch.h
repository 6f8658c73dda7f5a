#pragma once
// Runs the calls other threads hand to do_in_main_thread on the GUI thread, in the order they
// were posted. While the object lives it is the process's handler; once it is gone, late calls
// go to the handler it replaced.

#include <functional>
#include <memory>

#include <QObject>

namespace zelvar::qt {

class MainThreadDispatch : public QObject {
    Q_OBJECT
  public:
    // Installs the handler; create on the GUI thread.
    explicit MainThreadDispatch(QObject* parent = nullptr);
    // Puts the previous handler back; a call already on its way runs through that one.
    ~MainThreadDispatch() override;

  protected:
    bool event(QEvent* event) override;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace zelvar::qt
