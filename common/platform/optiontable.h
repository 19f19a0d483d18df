#pragma once
// A program's command line as one table: each option's names, value, help text and
// the modes that accept it. The parser, --help, the manual page's option list and the
// shell completion are all made from it, so none of them can miss an option. No Qt:
// the programs decide between their window and their headless modes with it before
// any application object exists.
#include <string>
#include <vector>

namespace kv::cli {

// The modes of a program as bits (the window, --once, --report, ...).
using Modes = unsigned;

struct Option {
    std::string name{};     // the long name without dashes ("numeric"); empty: none
    char letter = 0;        // the one-letter name ('n'); 0: none
    std::string argument{}; // the value's placeholder ("MS"); empty: a switch
    Modes modes = 0;        // the modes that accept the option
    // The --help text, one paragraph (wrapped when shown). Empty: the option is told
    // together with the one before it ("-4, -6").
    std::string help{};
    std::string manual{};  // the manual page's text where it says more than help
    std::string heading{}; // starts a group of options in --help and the manual
    Modes selects = 0;     // the mode the option chooses (--once), 0: none
    // What completing the value offers: empty nothing, "@file" file names, else a
    // list of words.
    std::string values{};
    // The window's old form: also written with "/" ("/t"), and told by its second
    // character alone ("-ping" is -p).
    bool oldForm = false;
};

struct Program {
    std::string name;            // "portlume"
    std::vector<Option> options; // in the order --help tells them
    Modes windowMode = 0;        // the mode when no option chooses one
    // How a word with one dash reads: as a long option ("-once" is --once), or as
    // letters ("-tn" is -t -n).
    bool singleDashWords = false;
    std::string positional;          // the placeholder of the free arguments ("DEST"); empty: none
    bool completesHostNames = false; // the free argument is completed as a host name
};

// One option as given on the command line.
struct Given {
    const Option* option = nullptr;
    std::string spelled; // as written, without "=value" ("--interval", "-n")
    std::string value;
    size_t freeBefore = 0; // free arguments before it
};

struct Parsed {
    Modes mode = 0;                     // the chosen mode, windowMode when none was chosen
    bool modesClash = false;            // options choosing two different modes
    bool help = false, version = false; // -h/--help or --version anywhere
    std::vector<Given> given;           // the program's options in their order
    std::vector<std::string> free;      // the free arguments
    std::vector<std::string> qtOptions; // Qt's own window options as spelled
    // The first problem of the command line's form: an unknown option, a value after
    // a switch, a value missing at the end, a word Qt does not know in the window's
    // old form. Empty when the form is sound; mode rules are the program's.
    std::string problem;
    const Option* valueMissing = nullptr; // the option whose value is missing, when that is the problem

    bool IsSet(const std::string& name) const;
    // The last value given for the option; empty when not given.
    std::string Value(const std::string& name) const;
    // The first option given that the chosen mode does not accept.
    const Given* FirstMisplaced() const;
};

// Parses argv[1..argc). The window's old form (options with oldForm) applies when no
// option chooses another mode: its words are split at every character of code 32 or
// less, a word beginning with "-" or "/" is told by its second character, and options
// after the first free word are taken but not used by the window.
Parsed Parse(const Program& program, int argc, char** argv);
// The window's old form alone, whatever the options choose.
Parsed ParseOldForm(const Program& program, int argc, char** argv);

// "--name" (or "-l" when the option has no long name).
std::string Spelling(const Option& option);

// "--interval goes with --watch": the option as given, and the options that choose
// the modes accepting it.
std::string GoesWith(const Program& program, const Given& given);

// Qt's own options for a window, as QGuiApplication and QApplication take them out
// of the command line ("-platform NAME", "--style=NAME", "-reverse"): true when
// argv[i] is one; *takesValue says whether the next argument is its value.
bool IsQtWindowOption(const char* arg, bool* takesValue = nullptr);

// The option list of --help: each option with its names and value, its text wrapped
// beside them, the headings between groups.
std::string HelpOptions(const Program& program);

// The option list of the manual page (roff: .TP paragraphs, a heading as a .PP).
std::string ManualOptions(const Program& program);

// A bash completion script for the program: the options the typed mode accepts,
// the values of those that have a list.
std::string BashCompletion(const Program& program);

// Text for roff: backslashes and dashes escaped, no line starting with a control
// character.
std::string RoffText(const std::string& text);

// The build-time generator's main: writes the manual page (a template with a line
// "@OPTIONS@" replaced by the option list) and the completion script.
// usage: PROGRAM-doc TEMPLATE MANUAL COMPLETION
int WriteDocuments(const Program& program, int argc, char** argv);

} // namespace kv::cli
