// The command-line parser of the option tables: both ways of reading a word with one
// dash, values after "=" or in the next word, the end of options, and the window's
// old form, on a small table of its own.
#include "common/platform/optiontable.h"
#include "tests/support/testmain.h"

namespace {

using kv::cli::Option;

constexpr kv::cli::Modes kWindow = 1, kRun = 2;

kv::cli::Program Table(bool singleDashWords)
{
    kv::cli::Program p;
    p.name = "prog";
    p.windowMode = kWindow;
    p.singleDashWords = singleDashWords;
    p.options = {
        Option{.letter = 'a', .modes = kWindow | kRun, .help = "a", .oldForm = !singleDashWords},
        Option{.name = "run", .modes = kRun, .help = "run", .selects = kRun},
        Option{.name = "numeric", .letter = 'n', .modes = kRun, .help = "numeric"},
        Option{.name = "size", .letter = 's', .argument = "N", .modes = kRun, .help = "size"},
        Option{.name = "help", .letter = 'h', .modes = kWindow | kRun, .help = "help"},
    };
    return p;
}

// The options given as "spelled=value" words, the free words, the problem.
std::string Outcome(const kv::cli::Program& p, std::vector<std::string> words)
{
    words.insert(words.begin(), "prog");
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const kv::cli::Parsed r = kv::cli::Parse(p, int(words.size()), argv.data());
    std::string out = r.mode == kRun ? "run:" : "window:";
    for (const kv::cli::Given& g : r.given)
        out += " " + g.spelled + (g.value.empty() ? "" : "=" + g.value) + (g.freeBefore ? "'" : "");
    for (const std::string& f : r.free)
        out += " [" + f + "]";
    for (const std::string& q : r.qtOptions)
        out += " {" + q + "}";
    if (r.help)
        out += " HELP";
    if (!r.problem.empty())
        out += " ! " + r.problem;
    return out;
}

TEST(OptionTableParser, ReadsWordsLikeTheProgramsDo)
{
    struct Case {
        bool singleDashWords;
        std::vector<std::string> words;
        const char* outcome;
    };
    const Case cases[] = {
        {false, {"--run", "-ns", "5", "D"}, "run: --run -n -s=5 [D]"},
        {false, {"--run", "-s5", "--size=6", "--", "-n"}, "run: --run -s=5 --size=6 [-n]"},
        {false, {"--run", "--size"}, "run: --run --size ! --size needs a value"},
        {false, {"--run", "-nx"}, "run: --run -n ! unknown option -x"},
        {false, {"--run", "--numeric=1", "-"}, "run: --run --numeric=1 [-] ! unexpected value after '--numeric'"},
        {false, {"--run", "--size", "--help"}, "run: --run --size=--help HELP"},
        {false, {"--run", "-platform", "xcb", "--style=f"}, "run: --run {-platform} {xcb} {--style=f}"},
        // The window's old form: told by the second character, "/" too, words split
        // at blanks, options after the first free word marked.
        {false, {"-apple", "/a", "D -a", "E"}, "window: -apple /a -a' [D] [E]"},
        {false, {"-x", "D"}, "window: [D] ! unknown option -x"},
        {false, {"--numeric=1", "-n", "D"}, "window: --numeric -n [D]"},
        {false, {"-platform", "xcb", "-a", "D"}, "window: -a [D] {-platform} {xcb}"},
        {false, {"-h"}, "window: -h HELP"},
        // One dash before a word: a long option.
        {true, {"-run", "-numeric", "-size", "3"}, "run: -run -numeric -size=3"},
        {true, {"--run", "-a", "--a", "-nope"}, "run: --run -a --a ! unknown option -nope"},
        {true, {"word"}, "window: [word]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        EXPECT_EQ(Outcome(Table(c.singleDashWords), c.words), c.outcome);
    }
}

TEST(OptionTableParser, RoffTextEscapesDashesOfOptionsAndControlCharacters)
{
    EXPECT_EQ(kv::cli::RoffText("--json, -4 or SHA-256 (-t); \\n"), "\\-\\-json, \\-4 or SHA-256 (\\-t); \\en");
    EXPECT_EQ(kv::cli::RoffText(".TH x"), "\\&.TH x");
    EXPECT_EQ(kv::cli::RoffText("'quoted"), "\\&'quoted");
}

} // namespace
