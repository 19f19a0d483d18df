// Hoplark's entry.
#include "tracer/app/report.h"
#include "tracer/app/app.h"

int main(int argc, char** argv)
{
    // Both answered before any window exists, so without a display too.
    if (kv::IsReportCommandLine(argc, argv)) return kv::RunReport(argc, argv);
    if (const int status = kv::AnswerHelpOrVersion(argc, argv); status >= 0) return status;
    return kv::RunTracerApp(argc, argv);
}
