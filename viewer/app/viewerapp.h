#pragma once
// Portlume as a window program: the application object, the settings store and the
// main window, until the window closes.
#include "common/window/apphooks.h"

namespace kv {

// The whole window program; returns its exit status.
int RunViewerApp(int argc, char** argv, const AppHooks& hooks = {});

} // namespace kv
