// Each program's option table is the whole story: every option it holds is in
// --help, in the manual page and in the bash completion of every mode that accepts
// it, as the build made them.
#include "tests/support/testmain.h"
#include "tracer/app/traceroptions.h"
#include "viewer/app/vieweroptions.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

namespace kvtest {
namespace {

struct Documents {
    const kv::cli::Program& program;
    std::string folder; // of the build's manual page and completion
};

std::string Read(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<Documents> Programs()
{
    return {{kv::TracerOptions(), std::string(KV_BUILD_DIR) + "/tracer/resources/"},
            {kv::ViewerOptions(), std::string(KV_BUILD_DIR) + "/viewer/resources/"}};
}

// The spellings of an option: "--name" and "-l".
std::vector<std::string> Spellings(const kv::cli::Option& o)
{
    std::vector<std::string> s;
    if (!o.name.empty())
        s.push_back("--" + o.name);
    if (o.letter)
        s.push_back(std::string("-") + o.letter);
    return s;
}

TEST(OptionTable, EveryOptionIsInHelpAndTheManualPage)
{
    for (const Documents& d : Programs()) {
        SCOPED_TRACE(d.program.name);
        const CommandResult help = kvtest::Run(BuiltProgram(d.program.name) + " --help");
        ASSERT_EQ(help.status, 0) << help.output;
        const std::string manual = Read(d.folder + d.program.name + ".1");
        ASSERT_FALSE(manual.empty()) << d.folder;
        EXPECT_EQ(manual.find("@OPTIONS@"), std::string::npos);
        for (const kv::cli::Option& o : d.program.options) {
            for (const std::string& s : Spellings(o)) {
                const std::string named = o.argument.empty() ? s : s + " " + o.argument;
                const bool inHelp = help.output.find("  " + named) != std::string::npos ||
                                    help.output.find(", " + named) != std::string::npos;
                EXPECT_TRUE(inHelp) << named;
                const std::string roff = "\\fB" + kv::cli::RoffText(s) + "\\fR";
                EXPECT_NE(manual.find(roff), std::string::npos) << roff;
            }
            if (!o.help.empty())
                EXPECT_NE(help.output.find(o.help.substr(0, 30)), std::string::npos) << o.help;
        }
    }
    // The copy-format codes added beside the described ones are named too.
    const std::string manual = Read(std::string(KV_BUILD_DIR) + "/tracer/resources/hoplark.1");
    for (const char* code : {"%T", "%M", "%X", "%J", "%j", "%v"})
        EXPECT_NE(manual.find(std::string(code) + " "), std::string::npos) << code;
}

// What completing "PROGRAM [MODE] -" offers, and a value after an option.
std::string Complete(const Documents& d, const std::vector<std::string>& words)
{
    std::string command = "bash -c 'source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _" +
                          d.program.name + "; echo \"${COMPREPLY[*]}\"' _ '" + d.folder + d.program.name +
                          ".bash-completion' " + d.program.name;
    for (const std::string& w : words)
        command += " '" + w + "'";
    const CommandResult r = kvtest::Run(command);
    EXPECT_EQ(r.status, 0) << r.output;
    return " " + r.output.substr(0, r.output.find('\n')) + " ";
}

TEST(OptionTable, TheCompletionOffersEveryOptionOfTheTypedMode)
{
    for (const Documents& d : Programs()) {
        SCOPED_TRACE(d.program.name);
        std::vector<const kv::cli::Option*> selectors{nullptr}; // nullptr: no mode typed
        for (const kv::cli::Option& o : d.program.options)
            if (o.selects)
                selectors.push_back(&o);
        for (const kv::cli::Option* selector : selectors) {
            const kv::cli::Modes mode = selector ? selector->selects : d.program.windowMode;
            std::vector<std::string> words;
            if (selector)
                words.push_back("--" + selector->name);
            if (selector && !selector->argument.empty())
                words.push_back("x"); // its value (--close FILTER)
            words.push_back("-");
            const std::string offered = Complete(d, words);
            SCOPED_TRACE(selector ? selector->name : "the window");
            for (const kv::cli::Option& o : d.program.options) {
                const bool accepted = (o.modes & mode) || (!selector && o.selects);
                if (!accepted || (selector && o.selects))
                    continue;
                const std::vector<std::string> s = Spellings(o);
                bool found = false;
                for (const std::string& spelling : s)
                    found = found || offered.find(" " + spelling + " ") != std::string::npos;
                EXPECT_TRUE(found) << s.front() << " not in:" << offered;
            }
            // Another mode's own options are not offered.
            for (const kv::cli::Option& o : d.program.options) {
                if (!(o.modes & mode) && !o.selects && !o.name.empty())
                    EXPECT_EQ(offered.find(" --" + o.name + " "), std::string::npos) << o.name;
            }
        }
        // A value from a list is completed from the list.
        for (const kv::cli::Option& o : d.program.options) {
            if (o.argument.empty() || o.values.empty() || o.values == "@file")
                continue;
            std::vector<std::string> words;
            for (const kv::cli::Option& s : d.program.options)
                if (s.selects & o.modes) {
                    words.push_back("--" + s.name);
                    break;
                }
            words.push_back("--" + o.name);
            words.push_back("");
            EXPECT_EQ(Complete(d, words), " " + o.values + " ") << o.name;
        }
    }
}

} // namespace
} // namespace kvtest

namespace kvtest {
namespace {

// Qt's own window options, as QGuiApplication and QApplication take them, leave a
// command line the window's; with a word the window does not know beside them it is not.
TEST(OptionTable, QtWindowOptionsGoToTheWindow)
{
    struct Case {
        std::vector<std::string> args;
        bool window;         // Portlume opens its window
        const char* problem; // Hoplark's complaint ("" none)
    };
    const Case cases[] = {
        {{}, true, ""},
        {{"-platform", "offscreen"}, true, ""},
        {{"--platform", "offscreen", "-style", "fusion", "-reverse"}, true, ""},
        {{"-style=fusion", "-stylesheet=a.qss", "-qwindowgeometry", "640x480", "-display", ":0"}, true, ""},
        {{"-geometry", "640x480+0+0", "-title", "T", "-qwindowtitle", "T", "-name", "n"}, true, ""},
        {{"-platform", "offscreen", "-t", "X"}, false, ""},
        {{"-qwindowgeometryx"}, false, "unknown option -qwindowgeometryx"},
        {{"-style", "fusion", "extra", "X"}, false, "unexpected argument X"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words{"program"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(kv::IsViewerWindowCommandLine(int(words.size()), argv.data()), c.window);
        EXPECT_EQ(kv::WindowCommandLineProblem(int(words.size()), argv.data()), c.problem);
    }
}

} // namespace
} // namespace kvtest

namespace kvtest {
namespace {

// An X server of the test's own; its display number comes back on a pipe once it
// accepts clients (at most 20 s).
class XServer {
public:
    XServer()
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(fds[0]);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        while (::poll(&p, 1, 20000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n')
            m_display += c;
        ::close(fds[0]);
    }
    ~XServer()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    bool Ok() const { return m_pid > 0 && !m_display.empty(); }
    std::string Display() const { return ":" + m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

// What Qt's application object takes out of "ARGS LEFT" on a platform: offscreen,
// or X11 on the display given.
std::string QtLeaves(const std::string& args, const std::string& display)
{
    // Only Qt and the X11 libraries run in the helper: their memory kept to the end
    // and their keymap's unterminated strings are none of ours.
    const std::string platform =
        display.empty() ? "QT_QPA_PLATFORM=offscreen " : "QT_QPA_PLATFORM=xcb DISPLAY=" + display + " ";
    const std::string command = "env ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0:strict_string_checks=0\" " + platform +
                                "timeout 60 " + BuiltProgram("kv_qt_window_args") + " " + args + " LEFT";
    const CommandResult r = kvtest::Run("(" + command + " 2>/dev/null)");
    EXPECT_EQ(r.status, 0) << command;
    return r.output;
}

// The tables' list of Qt's window options is what Qt itself takes: each of them
// (with its value) is taken out of the command line, and words Qt leaves are not in it.
TEST(OptionTable, QtWindowOptionsAreThoseQtTakes)
{
    struct Case {
        std::string args;
        bool x11; // taken by the X11 platform only
        bool taken;
    };
    const Case cases[] = {
        {"-platformtheme x", false, true},
        {"-plugin x", false, true},
        {"-qwindowgeometry 1x1", false, true},
        {"-qwindowtitle t", false, true},
        {"-qwindowicon i", false, true},
        {"-reverse", false, true},
        {"-session s", false, true},
        {"-style fusion", false, true},
        {"--style fusion", false, true},
        {"-style=fusion", false, true},
        {"-stylesheet x", false, true},
        {"-stylesheet=x", false, true},
        {"-widgetcount", false, true},
        {"-testability", false, true},
        {"-qdevel", false, true},
        {"-qmljsdebugger=port:1", false, true},
        {"-platformpluginpath /nonexistent", false, true},
        {"-fn x", false, false},
        {"-sync", false, false},
        {"-bg x", false, false},
        {"-title=t", false, false},
        {"-session=s", false, false},
        {"-geometry 1x1", true, true},
        {"-title t", true, true},
        {"-icon i", true, true},
        {"--display :1", true, true},
        {"-name n", true, true},
        {"-visual x", true, true},
        {"-nograb", true, true},
        {"-dograb", true, true},
        {"-sync", true, false},
    };
    std::unique_ptr<XServer> x;
    if (kvtest::Run("command -v Xvfb >/dev/null").status == 0)
        x = std::make_unique<XServer>();
    const bool haveX11 = x && x->Ok();
    int skipped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string first = c.args.substr(0, c.args.find(' '));
        bool value = false;
        EXPECT_EQ(kv::cli::IsQtWindowOption(first.c_str(), &value), c.taken);
        if (c.taken)
            EXPECT_EQ(value, c.args.find(' ') != std::string::npos);
        if (c.x11 && !haveX11) {
            ++skipped;
            continue;
        }
        std::string args = c.args;
        if (args == "--display :1")
            args = "--display " + x->Display();
        const std::string left = QtLeaves(args, c.x11 ? x->Display() : std::string());
        std::string kept = c.args + " LEFT\n"; // each word a line
        std::replace(kept.begin(), kept.end(), ' ', '\n');
        EXPECT_EQ(left, c.taken ? "LEFT\n" : kept);
    }
    if (skipped && InCi())
        FAIL() << "no X server (Xvfb) to hold the X11 platform's options against; CI must have one";
    if (skipped)
        GTEST_SKIP() << "no X server (Xvfb): the X11 platform's options were not held against Qt (" << skipped << ")";
}

} // namespace
} // namespace kvtest
