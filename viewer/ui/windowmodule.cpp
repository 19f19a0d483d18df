/*
 * Forwards the module's one exported entry to the viewer.
 */
#include "viewer/ui/viewerapp.h"
#include "viewer/ui/windowmodule.h"

// Name and signature must match kWindowEntryName and WindowEntryFn.
extern "C" __attribute__((visibility("default"))) int kv_portlume_window_main(int argc, char** argv)
{
    return kv::RunViewerApp(argc, argv);
}
