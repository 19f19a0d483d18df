/*
 * Exports the window's entry under its plain C name, where the loader finds it.
 */
#include "tracer/app/app.h"
#include "tracer/app/windowmodule.h"

extern "C" __attribute__((visibility("default"))) int kv_hoplark_window_main(int argc, char** argv)
{
    return kv::RunTracerApp(argc, argv);
}
