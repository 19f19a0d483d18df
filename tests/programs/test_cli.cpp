// Both programs answer --help and --version on standard output before any window
// exists (so without a display), and a usage error is one line and a pointer to
// --help.
#include "tests/support/testmain.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace kvtest {
namespace {

// No display at all: a window would abort the program.
std::string NoDisplay(const std::string& program)
{
    // Removing both display variables and naming the xcb platform overrides whatever the caller's
    // environment holds, such as QT_QPA_PLATFORM=offscreen, under which a window could open
    // unnoticed. A hang ends after 20 seconds with timeout's own status 124, which no test here
    // expects. The trailing space lets a caller append the arguments directly.
    return "env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb timeout 20 " + BuiltProgram(program) + " ";
}

// A command line and the line it is refused with (exit 2), the first of standard
// error, before the pointer to --help.
struct UsageCase {
    // Used twice: to find the built program, and as the name expected in the pointer to --help.
    const char* program;
    // Pasted unquoted into a shell line, so spaces separate the arguments and shell characters
    // would take effect.
    const char* args;
    // Without its newline, which ExpectUsageErrors adds.
    const char* line;
};

// Takes the table by reference so that N is deduced and a new row needs no count. Each row is run
// without a display and must give status 2, which tells a refusal apart from an abort, from a
// timeout (124) and from the failures while running that end with 1.
template <size_t N>
void ExpectUsageErrors(const UsageCase (&cases)[N])
{
    for (const UsageCase& c : cases) {
        // The checks sit in a shared loop, so without this trace a failure would not tell which
        // command line it belongs to.
        SCOPED_TRACE(std::string(c.program) + " " + c.args);
        // Standard output is thrown away inside the parentheses, so a message printed there by
        // mistake is lost and the comparison below fails.
        const CommandResult r = kvtest::Run("(" + NoDisplay(c.program) + c.args + " >/dev/null)");
        EXPECT_EQ(r.status, 2);
        const std::string program = c.program;
        // The whole text is compared, so an extra warning or a second message fails too. For
        // portlume with -x it must be "portlume: unknown option -x", a newline, "Try 'portlume
        // --help' for more information." and a last newline.
        EXPECT_EQ(r.output, std::string(c.line) + "\nTry '" + program + " --help' for more information.\n");
    }
}

TEST(CommandLine, HelpAndVersionNeedNoDisplay)
{
    struct Case {
        const char* program;
        const char* args;
        std::vector<const char*> expected; // each somewhere in standard output
    };
    // Help and version win over whatever stands before them. The row "--watch --interval x --help"
    // holds a value that is no number, yet help with status 0 is expected, so a parser that
    // refused values as it met them would fail here. The version rows stop after "(Kelvory) " so
    // that a new version number does not break them.
    const Case cases[] = {
        {"hoplark",
         "--help",
         {"usage: hoplark [-t|-p|-w] [-4|-6] [DEST]", "hoplark --report", "--json", "(also /t)", "--rounds K"}},
        {"hoplark", "-h", {"usage: hoplark"}},
        {"hoplark", "-t --help", {"usage: hoplark"}},
        {"hoplark", "--report --help", {"usage: hoplark --report"}},
        {"hoplark", "--version", {"hoplark (Kelvory) "}},
        {"hoplark", "--report --version", {"hoplark (Kelvory) "}},
        {"portlume", "--help", {"usage: portlume --once", "portlume --watch", "--no-udp", "--quiet", "--json"}},
        {"portlume", "-h", {"usage: portlume"}},
        {"portlume", "--watch --interval x --help", {"usage: portlume"}},
        {"portlume", "--version", {"portlume (Kelvory) "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.args);
        // Standard error dropped: the answer is on standard output alone.
        const CommandResult r = kvtest::Run("(" + NoDisplay(c.program) + c.args + " 2>/dev/null)");
        EXPECT_EQ(r.status, 0) << r.output;
        // Each text is searched for from the start of the output, so their order in the table does
        // not matter.
        for (const char* e : c.expected)
            EXPECT_NE(r.output.find(e), std::string::npos) << e << "\n" << r.output;
    }
}

TEST(CommandLine, UsageErrorsAreOneLineAndAPointerToHelp)
{
    // Numbers are tried just outside their range: 31 for --size from 32, 256 for --tos up to 255,
    // 0 and 17 for --parallel from 1 to 16. Where a line has two faults, the row also fixes which
    // one is told: "--report --probes" lacks a value and a destination, and the missing value is
    // named. Names such as /t, /a or f belong to files this test never makes; the refusal is about
    // the combination of options. A reworded message has to be changed here as well.
    const UsageCase cases[] = {
        {"hoplark", "--report", "hoplark: no destination given"},
        {"hoplark", "--report --bogus 127.0.0.1", "hoplark: unknown option --bogus"},
        {"hoplark", "--report -x 127.0.0.1", "hoplark: unknown option -x"},
        {"hoplark", "--report --probes", "hoplark: --probes needs a number from 1 to 100"},
        {"hoplark", "--report --size=31 127.0.0.1", "hoplark: --size needs a number from 32 to 1024"},
        {"hoplark", "--report --tos 256 127.0.0.1", "hoplark: --tos needs a number from 0 to 255"},
        {"hoplark", "--report --tos", "hoplark: --tos needs a number from 0 to 255"},
        {"hoplark", "--report --rounds 0 127.0.0.1", "hoplark: --rounds needs a number from 1 to 100000"},
        {"hoplark", "--report --rounds 100001 127.0.0.1", "hoplark: --rounds needs a number from 1 to 100000"},
        {"hoplark", "--report --rounds 2.5 127.0.0.1", "hoplark: --rounds needs a number from 1 to 100000"},
        {"hoplark", "--report -w --rounds", "hoplark: --rounds needs a number from 1 to 100000"},
        {"hoplark", "--report -p --rounds 3 127.0.0.1", "hoplark: --rounds needs a trace to watch, not a ping (-p)"},
        {"hoplark", "--report --rounds 3 -t -p 127.0.0.1", "hoplark: --rounds needs a trace to watch, not a ping (-p)"},
        {"hoplark", "--report -w --interval 999 127.0.0.1", "hoplark: --interval needs a number from 1000 to 60000"},
        {"hoplark", "--report --interval 2000 127.0.0.1", "hoplark: --interval goes with a Watch (-w or --rounds)"},
        {"hoplark", "--report --parallel 0 127.0.0.1", "hoplark: --parallel needs a number from 1 to 16"},
        {"hoplark", "--report --parallel 17 127.0.0.1", "hoplark: --parallel needs a number from 1 to 16"},
        {"hoplark", "--report --parallel=x 127.0.0.1", "hoplark: --parallel needs a number from 1 to 16"},
        {"hoplark", "--report --parallel", "hoplark: --parallel needs a number from 1 to 16"},
        {"hoplark", "--report --protocol sctp 127.0.0.1", "hoplark: --protocol needs icmp, udp or tcp"},
        {"hoplark", "--report --protocol UDP 127.0.0.1", "hoplark: --protocol needs icmp, udp or tcp"},
        {"hoplark", "--report --protocol", "hoplark: --protocol needs icmp, udp or tcp"},
        {"hoplark", "--report --port 0 127.0.0.1", "hoplark: --port needs a number from 1 to 65535"},
        {"hoplark", "--report --protocol udp --port 65536 127.0.0.1", "hoplark: --port needs a number from 1 to 65535"},
        {"hoplark", "--report --port", "hoplark: --port needs a number from 1 to 65535"},
        {"hoplark", "--report --protocol icmp --port 53 127.0.0.1", "hoplark: --port goes with --protocol udp or tcp"},
        {"hoplark", "--report --flows 0 127.0.0.1", "hoplark: --flows needs a number from 1 to 16"},
        {"hoplark", "--report --targets /t", "hoplark: --targets goes with a Watch (-w or --rounds) or --exporter"},
        {"hoplark", "--report -w --targets /t 127.0.0.1", "hoplark: a destination beside --targets: 127.0.0.1"},
        {"hoplark", "--report -w --web-auth /a 127.0.0.1", "hoplark: --web-auth goes with --exporter"},
        {"hoplark", "--exporter 9470 -p 127.0.0.1", "hoplark: --exporter watches, it does not ping (-p)"},
        {"hoplark", "--exporter 9470 --json 127.0.0.1", "hoplark: --json goes with --report, not --exporter"},
        {"hoplark", "--exporter 9470", "hoplark: no destination given"},
        {"hoplark", "--report --events /e 127.0.0.1",
         "hoplark: --events goes with a Watch (-w or --rounds) or --exporter"},
        {"hoplark", "--report --openmetrics 127.0.0.1", "hoplark: --openmetrics goes with a Watch (-w or --rounds)"},
        {"hoplark", "--exporter 9470 --openmetrics 127.0.0.1",
         "hoplark: --openmetrics goes with --report, not --exporter"},
        {"hoplark", "--report --flows 17 127.0.0.1", "hoplark: --flows needs a number from 1 to 16"},
        {"hoplark", "--report --flows", "hoplark: --flows needs a number from 1 to 16"},
        {"portlume", "--json", "portlume: give either --once or --watch"},
        {"portlume", "--once --watch", "portlume: give either --once or --watch"},
        {"portlume", "--once --frobnicate", "portlume: unknown option --frobnicate"},
        {"portlume", "--once --quiet", "portlume: --interval, --cycles, --log and --quiet go with --watch"},
        {"portlume", "--once extra", "portlume: unexpected argument extra"},
        {"portlume", "--once=3", "portlume: unexpected value after '--once'"},
        {"portlume", "--watch --log", "portlume: --log needs a value"},
        {"portlume", "--watch --interval 0", "portlume: --interval needs a whole number of seconds, at least 1"},
        {"portlume", "--watch --cycles -1", "portlume: --cycles needs a whole number, at least 0"},
        {"portlume", "--watch --json --log -", "portlume: --json and --log - both write to standard output"},
        {"portlume", "--once --exporter 9470", "portlume: --exporter goes with --watch"},
        {"portlume", "--once --events x", "portlume: --events goes with --watch"},
        {"portlume", "--watch --web-auth f", "portlume: --web-auth goes with --exporter"},
        {"portlume", "--watch --openmetrics",
         "portlume: --openmetrics goes with --once (a watch serves the counts with --exporter)"},
        {"portlume", "--once --openmetrics --json", "portlume: give --openmetrics or --json, not both"},
        {"portlume", "--watch --events - --log -", "portlume: --events - and --log - both write to standard output"},
        {"portlume", "--watch --exporter=", "portlume: --exporter needs [ADDR:]PORT"},
        {"portlume", "--watch --hosts f", "portlume: --hosts goes with --exporter"},
        {"portlume", "--watch --exporter 0 --hosts f --host h",
         "portlume: --hosts and --host name two different sources"},
        {"portlume", "--watch --exporter 0 --hosts f --log l",
         "portlume: --hosts serves the counts only; --log, --events and --json go with one source"},
    };
    ExpectUsageErrors(cases);
}

// A mistyped option or a stray word never opens a window, in any form: without a
// display a window would abort the program, here it is the usage error, naming it.
TEST(CommandLine, MistypedCommandLinesAreUsageErrorsWithoutAWindow)
{
    // Several rows check how words are split before one is blamed. In "-platform offscreen foo"
    // the value offscreen belongs to Qt's option, so foo is the stray word. In "-- --once" the
    // word after the bare dashes is an argument, no longer an option. In "--report -tx" the letter
    // t is accepted and only x is refused. Qt's own options are let through for a window but
    // refused by name beside --once or --report.
    const UsageCase cases[] = {
        {"portlume", "--onec", "portlume: unknown option --onec"},
        {"portlume", "foo", "portlume: unexpected argument foo"},
        {"portlume", "-x", "portlume: unknown option -x"},
        {"portlume", "--wacth --interval 2", "portlume: unknown option --wacth"},
        {"portlume", "--watch --cycles 1 stray", "portlume: unexpected argument stray"},
        {"portlume", "-platform offscreen foo", "portlume: unexpected argument foo"},
        {"portlume", "-style fusion --no-tcp", "portlume: give either --once or --watch"},
        {"portlume", "--once -platform offscreen", "portlume: -platform goes with the window"},
        {"portlume", "--once --bogus=1", "portlume: unknown option --bogus"},
        {"portlume", "-- --once", "portlume: unexpected argument --once"},
        {"hoplark", "--bogus", "hoplark: unknown option --bogus"},
        {"hoplark", "--numeric -t X", "hoplark: --numeric goes with --report or --exporter"},
        {"hoplark", "-n X", "hoplark: -n goes with --report or --exporter"},
        {"hoplark", "-t X --rounds 3", "hoplark: --rounds goes with --report or --exporter"},
        {"hoplark", "--format=%h X", "hoplark: --format goes with --report or --exporter"},
        {"hoplark", "-t X --parallel 16", "hoplark: --parallel goes with --report or --exporter"},
        {"hoplark", "-t X extra", "hoplark: unexpected argument extra"},
        {"hoplark", "X -p extra", "hoplark: unexpected argument extra"},
        {"hoplark", "-P X", "hoplark: unknown option -P"},
        {"hoplark", "/x X", "hoplark: unknown option /x"},
        {"hoplark", "-style fusion -t X Y", "hoplark: unexpected argument Y"},
        {"hoplark", "--report -platform offscreen 127.0.0.1", "hoplark: -platform goes with the window"},
        {"hoplark", "--report -t 127.0.0.1 extra", "hoplark: more than one destination: extra"},
        {"hoplark", "--report -tx 127.0.0.1", "hoplark: unknown option -x"},
    };
    ExpectUsageErrors(cases);
}

// The reader is gone before the first write: the program ends by SIGPIPE at once,
// as other tools do, and says nothing.
TEST(CommandLine, AClosedPipeEndsTheOutputSilently)
{
    // One line that reads the tables and two that only print a text, so the rule is checked on
    // both kinds of output.
    for (const char* args : {"--once --json --numeric", "--version", "--help"}) {
        SCOPED_TRACE(args);
        int out[2], err[2];
        ASSERT_EQ(pipe(out), 0);
        ASSERT_EQ(pipe(err), 0);
        // Closed before the fork, so that neither process holds a read end and the very first
        // write already meets a closed pipe. Were it left open, the write would simply succeed
        // into the pipe's buffer.
        close(out[0]);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            // An ignored signal stays ignored across exec, so without that reset the write would
            // fail with EPIPE instead of ending the program.
            signal(SIGPIPE, SIG_IGN); // the program restores the default itself
            // With exec the shell is replaced by timeout, so the pid waited for below is timeout's
            // and no shell stays in between.
            const std::string command = "exec timeout 20 " + BuiltProgram("portlume") + " " + args;
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit leaves at once, without running the test
            // program's exit handlers in the child, and 127 is not among the accepted endings, so
            // the test fails.
            _exit(127);
        }
        close(out[1]);
        // The parent's copy of the write end must go, or the read loop below would never see the
        // end of the pipe.
        close(err[1]);
        std::string said;
        char buf[256];
        // Reads until the last writer has ended (0) or an error (-1). Reading comes before waitpid
        // because a child with much to say would block on a full pipe and not end by itself.
        for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;)
            said.append(buf, size_t(n));
        close(err[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid); // bounded by timeout(1)
        // Both forms of the same ending count: killed by the signal itself, or a status passed on
        // by a wrapper as 128 plus the signal's number, which on Linux is 128 + 13 = 141.
        const bool byPipe = (WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) ||
                            (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGPIPE);
        EXPECT_TRUE(byPipe) << status;
        EXPECT_EQ(said, "");
    }
}

// Output that cannot be written (a full device) is a failure with the reason, unlike
// a reader that went away.
TEST(CommandLine, OutputThatCannotBeWrittenFailsWithTheReason)
{
    struct Case {
        const char* args;
        // The complete output, final newline included; unlike a usage error it has no pointer to
        // --help.
        const char* said;
    };
    // The three rows cover a report, a log and a plain text. The log has a wording of its own, and
    // the reason after the colon is the system's text for ENOSPC.
    const Case cases[] = {
        {"--once --numeric --json", "portlume: cannot write to standard output: No space left on device\n"},
        {"--watch --cycles 0 --numeric --log -",
         "portlume: cannot write the log to standard output: No space left on device\n"},
        {"--version", "portlume: cannot write to standard output: No space left on device\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // Every write to /dev/full fails with ENOSPC. Buffered output may meet that error only
        // when it is flushed, so a short text such as the version passes only if the program also
        // notices a failure at the flush. Standard error is not redirected and carries the
        // message.
        const CommandResult r = kvtest::Run("(" + NoDisplay("portlume") + c.args + " >/dev/full)");
        // Status 1, not the 2 of a usage error: the command line was right and the work failed.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, c.said);
    }
}

} // namespace
} // namespace kvtest
