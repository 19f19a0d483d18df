#pragma once
// hoplark --report: one trace or ping without a window, its hop records printed
// through the copy format.
namespace kv {

// True when the command line asks for the report (an argument "--report").
bool IsReportCommandLine(int argc, char** argv);

// --help, -h or --version anywhere on a command line that is not the report's:
// answered on standard output. The exit status, or -1 when neither was asked.
int AnswerHelpOrVersion(int argc, char** argv);

// Runs the report; the exit status: 0 the run completed, 1 it ended early (its
// message on standard error), 2 bad usage or a destination that does not resolve.
int RunReport(int argc, char** argv);

} // namespace kv
