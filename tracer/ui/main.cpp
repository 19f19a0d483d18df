// Hoplark's entry.
#include "tracer/engine/report.h"
#include "tracer/ui/app.h"

int main(int argc, char** argv)
{
    // Tested first, so a report run never enters the window application.
    if (kv::IsReportCommandLine(argc, argv)) return kv::RunReport(argc, argv);
    return kv::RunTracerApp(argc, argv);
}
