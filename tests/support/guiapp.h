#pragma once
// Include in exactly one source file of a test program that needs widgets: the
// program's main then makes a QApplication instead of a QCoreApplication.
#include <QApplication>

namespace kvtest {
extern QCoreApplication* (*g_makeApp)(int&, char**);
namespace detail {
inline QCoreApplication* MakeGuiApp(int& argc, char** argv) { return new QApplication(argc, argv); }
inline const bool kGuiAppRegistered = (g_makeApp = &MakeGuiApp, true);
} // namespace detail
} // namespace kvtest
