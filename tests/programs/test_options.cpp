// Each program's option table is the whole story: every option it holds is in
// --help, in the manual page and in the bash completion of every mode that accepts
// it, as the build made them.
#include "tests/support/testmain.h"
#include "tracer/app/traceroptions.h"
#include "viewer/app/vieweroptions.h"

#include <fstream>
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
        bool window;       // Portlume opens its window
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
