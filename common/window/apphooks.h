#pragma once
// Where a test can look at a program's start-up from inside: a program's Run
// function calls these at fixed points. A normal start passes none.
#include <functional>

class QMainWindow;

namespace kv {

struct AppHooks {
    // The main window has been constructed; it is neither created nor shown yet.
    std::function<void(QMainWindow&)> windowConstructed;
    // The main window is shown and the event loop is about to run.
    std::function<void(QMainWindow&)> windowShown;
};

} // namespace kv
