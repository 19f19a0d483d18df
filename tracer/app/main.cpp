// Hoplark's entry.
#include "common/platform/cliusage.h"
#include "common/platform/moduleloader.h"
#include "tracer/app/report.h"
#include "tracer/app/traceroptions.h"
#include "tracer/app/windowmodule.h"

int main(int argc, char** argv)
{
    // All answered before any window exists, so without a display too: a line the
    // window cannot take is a usage error, never a window.
    if (kv::IsReportCommandLine(argc, argv))
        return kv::RunReport(argc, argv);
    if (const int status = kv::AnswerHelpOrVersion(argc, argv); status >= 0)
        return status;
    if (const std::string problem = kv::WindowCommandLineProblem(argc, argv); !problem.empty())
        return kv::UsageError("hoplark", problem);
    return kv::RunWindowModule("hoplark", kv::kTracerWindowModuleName, KV_MODULE_FROM_BIN, kv::kTracerWindowEntryName,
                               argc, argv);
}
