/*
 * Turns one table of options into everything that depends on it: the parsed command line, the help
 * text, the manual's option list and a bash completion script. Parse walks the arguments through
 * TakeLong or TakeLetters, which record options with Take and the first problem with Note.
 * ChooseMode then derives the mode from the recorded options, and a window command line may be
 * read again by ParseOldForm. The queries on Parsed work on that finished result. Entries groups
 * the options for both help and manual, so the two list the same things together.
 */
#include "common/platform/optiontable.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kv::cli {

namespace {

constexpr size_t kHelpWidth = 79;
constexpr size_t kNamesWidth = 20; // beyond it, the text starts on the next line

bool TakesValue(const Option& o) { return !o.argument.empty(); }

const Option* ByName(const Program& p, const std::string& name)
{
    for (const Option& o : p.options) {
        // Options without a long name are passed over, so the empty name in "--=x" does not match
        // one of them.
        if (!o.name.empty() && o.name == name)
            return &o;
        // Where single-dash words are long options, "-t" arrives here as the name "t", so the
        // letter is compared here as well.
        if (p.singleDashWords && name.size() == 1 && o.letter == name[0])
            return &o;
    }
    return nullptr;
}

const Option* ByLetter(const Program& p, char letter)
{
    for (const Option& o : p.options) {
        // A letter of 0 marks an option that has none.
        if (o.letter != 0 && o.letter == letter)
            return &o;
    }
    return nullptr;
}

const Option* OldFormByLetter(const Program& p, char letter)
{
    for (const Option& o : p.options) {
        if (o.oldForm && o.letter == letter)
            return &o;
    }
    return nullptr;
}

bool HasOldForm(const Program& p)
{
    for (const Option& o : p.options) {
        if (o.oldForm)
            return true;
    }
    return false;
}

bool IsHelp(const Option& o) { return o.name == "help"; }
bool IsVersion(const Option& o) { return o.name == "version"; }

void Note(Parsed& r, const std::string& problem)
{
    // The first problem is kept, since later ones may only follow from it.
    if (r.problem.empty())
        r.problem = problem;
}

void Take(Parsed& r, const Option& o, std::string spelled, std::string value = {})
{
    r.help = r.help || IsHelp(o);
    r.version = r.version || IsVersion(o);
    // The entry points into the program's table, so the table must outlive the result and its
    // options must not move. The last field is the number of free arguments seen so far: in "a -t
    // b" the option gets 1, which places it between the two.
    r.given.push_back(Given{&o, std::move(spelled), std::move(value), r.free.size()});
}

// One long option ("--name", "--name=value", or "-name" where single-dash words are
// long); i moves past a value taken from the next argument.
void TakeLong(const Program& p, Parsed& r, const std::string& arg, size_t dashes, int& i, int argc, char** argv)
{
    // "--once=5" splits into the spelling "--once" and the value "5". Without '=' the position is
    // npos and the spelling is the whole argument.
    const size_t equals = arg.find('=');
    const std::string spelled = arg.substr(0, equals);
    const Option* o = ByName(p, spelled.substr(dashes));
    if (!o) {
        Note(r, "unknown option " + spelled);
        return;
    }
    if (equals != std::string::npos) {
        if (!TakesValue(*o))
            Note(r, "unexpected value after '" + spelled + "'");
        // The option is recorded even after the complaint above, so it still counts when the mode
        // is chosen.
        Take(r, *o, spelled, arg.substr(equals + 1));
        return;
    }
    if (!TakesValue(*o)) {
        Take(r, *o, spelled);
        return;
    }
    if (i + 1 >= argc) {
        // This must come before Note, which fills problem. The test keeps valueMissing tied to the
        // problem that is reported: after an earlier problem it stays unset.
        if (r.problem.empty())
            r.valueMissing = o;
        Note(r, spelled + " needs a value");
        Take(r, *o, spelled);
        return;
    }
    // The next argument is taken whatever it looks like, so in "--name --other" the second word is
    // the value. Moving i keeps Parse from reading it again as an option.
    Take(r, *o, spelled, argv[++i]);
}

// "-tn": letters, each an option; a letter with a value takes the rest of the word
// or the next argument.
void TakeLetters(const Program& p, Parsed& r, const std::string& arg, int& i, int argc, char** argv)
{
    for (size_t k = 1; k < arg.size(); ++k) {
        const std::string spelled = std::string("-") + arg[k];
        const Option* o = ByLetter(p, arg[k]);
        if (!o) {
            Note(r, "unknown option " + spelled);
            return;
        }
        if (!TakesValue(*o)) {
            Take(r, *o, spelled);
            continue;
        }
        // With t a plain option and n one with a value, "-tn5" records t and then n with "5"; "-tn
        // 5" gives the same through the next argument.
        if (k + 1 < arg.size()) {
            Take(r, *o, spelled, arg.substr(k + 1));
        } else if (i + 1 < argc) {
            Take(r, *o, spelled, argv[++i]);
        } else {
            if (r.problem.empty())
                r.valueMissing = o;
            Note(r, spelled + " needs a value");
            Take(r, *o, spelled);
        }
        // A letter with a value uses up the rest of the word, so no further letters are read.
        return;
    }
}

void ChooseMode(const Program& p, Parsed& r)
{
    r.mode = 0;
    for (const Given& g : r.given) {
        if (!g.option->selects)
            continue;
        // Two options that select different modes set the clash flag, and the last one given
        // decides the mode. Options selecting the same mode, or one repeated, do not clash.
        if (r.mode && r.mode != g.option->selects)
            r.modesClash = true;
        r.mode = g.option->selects;
    }
    // Zero means that no option selected a mode, which stands for the window.
    if (!r.mode)
        r.mode = p.windowMode;
}

std::string Names(const Option& o, bool forRoff)
{
    auto bold = [&](const std::string& s) { return forRoff ? "\\fB" + RoffText(s) + "\\fR" : s; };
    std::string names;
    if (o.letter)
        names = bold(std::string("-") + o.letter);
    if (!o.name.empty()) {
        if (!names.empty())
            names += ", ";
        names += bold("--" + o.name);
    }
    if (TakesValue(o)) {
        names += ' ';
        names += forRoff ? "\\fI" + RoffText(o.argument) + "\\fR" : o.argument;
    }
    return names;
}

// The options told together: one with a text and those after it without.
struct Entry {
    const Option* first;
    std::string names, roffNames;
};

std::vector<Entry> Entries(const Program& p)
{
    std::vector<Entry> entries;
    for (const Option& o : p.options) {
        // An option without a text joins the entry before it. One at the head of the table still
        // opens an entry, so back() has something to return.
        if (o.help.empty() && !entries.empty()) {
            entries.back().names += ", " + Names(o, false);
            entries.back().roffNames += ", " + Names(o, true);
            continue;
        }
        entries.push_back(Entry{&o, Names(o, false), Names(o, true)});
    }
    return entries;
}

// Words of text filled into lines of at most kHelpWidth, the first after prefix,
// the others indented to indent.
std::string Fill(const std::string& prefix, const std::string& text, size_t indent)
{
    // out collects the whole text while line mirrors only the current line, so that its width can
    // be measured.
    std::string out = prefix, line = prefix;
    std::istringstream words(text);
    std::string word;
    bool first = true;
    while (words >> word) {
        // A line that has no word yet is not broken, so a word wider than the line stands alone
        // and runs over instead of leaving an empty line before it.
        if (!first && line.size() + 1 + word.size() > kHelpWidth) {
            out += '\n';
            out.append(indent, ' ');
            line = std::string(indent, ' ');
            first = true;
        }
        // No blank goes before the first word when the line is already exactly indent wide, as
        // after a wrap or a padded prefix. A first word after a prefix of another width gets one.
        if (!(first && line.size() == indent)) {
            out += ' ';
            line += ' ';
        }
        out += word;
        line += word;
        first = false;
    }
    return out + "\n";
}

std::string Join(const std::vector<std::string>& words, const char* between)
{
    std::string out;
    for (const std::string& w : words) {
        if (!out.empty())
            out += between;
        out += w;
    }
    return out;
}

// The words completion offers for an option: its long name, else its letter.
std::string Word(const Option& o) { return o.name.empty() ? std::string("-") + o.letter : "--" + o.name; }

std::vector<std::string> ModeWords(const Program& p, Modes mode)
{
    std::vector<std::string> words;
    for (const Option& o : p.options) {
        const bool everywhere = IsHelp(o) || IsVersion(o);
        // The window's list is the starting point, so it also offers the options that select a
        // mode, and help and version. Another mode offers just its own options, without those that
        // select a mode.
        if (mode == p.windowMode ? (o.modes & mode) || o.selects || everywhere : (o.modes & mode) && !o.selects)
            words.push_back(Word(o));
    }
    return words;
}

} // namespace

bool Parsed::IsSet(const std::string& name) const
{
    for (const Given& g : given) {
        if (g.option->name == name || (name.size() == 1 && g.option->letter == name[0]))
            return true;
    }
    return false;
}

std::string Parsed::Value(const std::string& name) const
{
    std::string value;
    for (const Given& g : given) {
        // The last occurrence wins. An option that was not given and one given with an empty value
        // both yield an empty string; IsSet tells them apart.
        if (g.option->name == name || (name.size() == 1 && g.option->letter == name[0]))
            value = g.value;
    }
    return value;
}

const Given* Parsed::FirstMisplaced() const
{
    for (const Given& g : given) {
        // The test uses the mode that ChooseMode has set. An option that selects a mode is exempt,
        // as a conflict between those is reported through modesClash.
        if (!(g.option->modes & mode) && !g.option->selects)
            return &g;
    }
    return nullptr;
}

std::string Spelling(const Option& option) { return Word(option); }

std::string GoesWith(const Program& program, const Given& given)
{
    std::vector<std::string> modes;
    for (const Option& o : program.options) {
        // The sets of modes are bit masks: an option is named when the mode it selects is among
        // those the given one belongs to. When none matches, only the window is left to name.
        if (o.selects & given.option->modes)
            modes.push_back(Word(o));
    }
    return given.spelled + " goes with " + (modes.empty() ? std::string("the window") : Join(modes, " or "));
}

bool IsQtWindowOption(const char* arg, bool* takesValue)
{
    // QGuiApplication, QApplication and the X11 platform take these (Qt 6); "--name"
    // is read as "-name", and a few also as "-style=NAME".
    static const char* const withValue[] = {"platform",
                                            "platformpluginpath",
                                            "platformtheme",
                                            "plugin",
                                            "qwindowgeometry",
                                            "qwindowtitle",
                                            "qwindowicon",
                                            "session",
                                            "style",
                                            "stylesheet",
                                            "geometry",
                                            "title",
                                            "icon",
                                            "display",
                                            "name",
                                            "visual"};
    static const char* const alone[] = {"reverse", "widgetcount", "testability", "qdevel", "nograb", "dograb"};
    // The early false results leave takesValue untouched, so callers set it to false beforehand.
    if (!arg || arg[0] != '-')
        return false;
    std::string word = arg + (arg[1] == '-' ? 2 : 1);
    bool value = false;
    const size_t equals = word.find('=');
    // The value is already part of the word here, so the caller must not take the next argument
    // too.
    if (equals != std::string::npos) {
        const std::string head = word.substr(0, equals);
        if (head != "style" && head != "stylesheet" && head != "qmljsdebugger")
            return false;
        if (takesValue)
            *takesValue = false;
        return true;
    }
    bool known = false;
    for (const char* w : withValue)
        known = known || (word == w && (value = true));
    for (const char* w : alone)
        known = known || word == w;
    if (takesValue)
        *takesValue = value;
    return known;
}

// The window's old form: Qt's options out first (as the application object takes
// them), then the rest as one text split at blanks and control characters.
Parsed ParseOldForm(const Program& p, int argc, char** argv)
{
    Parsed r;
    std::string text;
    for (int i = 1; i < argc; ++i) {
        bool value = false;
        if (IsQtWindowOption(argv[i], &value)) {
            r.qtOptions.emplace_back(argv[i]);
            if (value && i + 1 < argc)
                r.qtOptions.emplace_back(argv[++i]);
            continue;
        }
        // Joining with blanks removes the argument boundaries: a single argument "a b" comes out
        // below as two words.
        if (!text.empty())
            text += ' ';
        text += argv[i];
    }
    size_t i = 0;
    while (i < text.size()) {
        // The cast keeps bytes above 127, as in UTF-8 text, from being negative and so counted as
        // blanks.
        while (i < text.size() && static_cast<unsigned char>(text[i]) <= 32)
            ++i;
        const size_t start = i;
        while (i < text.size() && static_cast<unsigned char>(text[i]) > 32)
            ++i;
        if (start == i)
            break;
        const std::string word = text.substr(start, i - start);
        if (word[0] != '-' && word[0] != '/') {
            r.free.push_back(word);
            continue;
        }
        if (word == "-h" || word == "--help" || word == "--version") {
            // The result is used without a test, so a table with old forms has to list both "help"
            // and "version".
            Take(r, *ByName(p, word == "--version" ? "version" : "help"), word);
            continue;
        }
        if (word.size() > 1) {
            // Only the character after the dash or slash decides: "/t5" and "-t5" both find the
            // option t. The whole word is kept as its spelling, and its value stays empty.
            if (const Option* o = OldFormByLetter(p, word[1])) {
                Take(r, *o, word);
                continue;
            }
        }
        // Another mode's option is named as such; anything else is unknown.
        const std::string spelled = word.substr(0, word.find('='));
        const Option* other = nullptr;
        if (spelled.size() > 2 && spelled.compare(0, 2, "--") == 0)
            other = ByName(p, spelled.substr(2));
        else if (spelled.size() == 2 && spelled[0] == '-')
            other = ByLetter(p, spelled[1]);
        if (other)
            Take(r, *other, spelled);
        else
            Note(r, "unknown option " + spelled);
    }
    ChooseMode(p, r);
    return r;
}

Parsed Parse(const Program& p, int argc, char** argv)
{
    Parsed r;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i] ? argv[i] : "";
        // A lone "-" and an empty argument count as free arguments.
        if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
            r.free.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnd = true;
            continue;
        }
        bool value = false;
        // Qt's names are tested before the table, so they win over a long option of the same name
        // and over letters run together, such as "-icon".
        if (IsQtWindowOption(arg.c_str(), &value)) {
            r.qtOptions.push_back(arg);
            if (value && i + 1 < argc)
                r.qtOptions.emplace_back(argv[++i]);
            continue;
        }
        if (arg[1] == '-')
            TakeLong(p, r, arg, 2, i, argc, argv);
        else if (p.singleDashWords)
            TakeLong(p, r, arg, 1, i, argc, argv);
        else
            TakeLetters(p, r, arg, i, argc, argv);
    }
    // -h, --help and --version are answered wherever they stand, even as a value.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i] ? argv[i] : "";
        // This pass also looks behind "--" and at Qt's values, which the loop above does not read
        // as options.
        r.help = r.help || arg == "-h" || arg == "--help";
        r.version = r.version || arg == "--version";
    }
    ChooseMode(p, r);
    // The mode has to be known before the old form can apply, so the line is read afresh from its
    // start. Problems and options of the first reading are dropped with r; only the help and
    // version flags carry over.
    if (r.mode == p.windowMode && HasOldForm(p)) {
        Parsed old = ParseOldForm(p, argc, argv);
        old.help = old.help || r.help;
        old.version = old.version || r.version;
        return old;
    }
    return r;
}

std::string HelpOptions(const Program& p)
{
    const std::vector<Entry> entries = Entries(p);
    size_t width = 0;
    for (const Entry& e : entries) {
        // Longer names do not widen the column, because they get a line of their own.
        if (e.names.size() <= kNamesWidth)
            width = std::max(width, e.names.size());
    }
    // Two blanks before the names and two after: a widest name of 14 gives an indent of 18.
    const size_t indent = 2 + width + 2;
    std::string out;
    for (const Entry& e : entries) {
        if (!e.first->heading.empty())
            out += Fill("", e.first->heading, 0);
        std::string prefix = "  " + e.names;
        // This holds just for names longer than kNamesWidth, since the others are no wider than
        // width. Their text begins on the next line.
        if (prefix.size() + 2 > indent) {
            out += prefix + "\n";
            prefix = std::string(indent, ' ');
        } else {
            prefix += std::string(indent - prefix.size(), ' ');
        }
        out += Fill(prefix, e.first->help, indent);
    }
    return out;
}

std::string RoffText(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A backslash starts an escape in roff; "\e" prints one.
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-' && (i == 0 || std::strchr(" (\"[|,/-", text[i - 1]))) {
            out += "\\-"; // an option's dash, not a hyphen inside a word
        } else {
            // At the start of a line these two characters would make roff read a request; the
            // zero-width "\&" in front prevents that.
            if ((c == '.' || c == '\'') && (i == 0 || text[i - 1] == '\n'))
                out += "\\&";
            out += c;
        }
    }
    return out;
}

std::string ManualOptions(const Program& p)
{
    std::string out;
    for (const Entry& e : Entries(p)) {
        if (!e.first->heading.empty())
            out += ".PP\n" + RoffText(e.first->heading) + "\n";
        // roffNames already holds escaped text and font changes, so passing it through RoffText
        // again would print those escapes as words. The short help stands in where no manual text
        // exists.
        out +=
            ".TP\n" + e.roffNames + "\n" + RoffText(e.first->manual.empty() ? e.first->help : e.first->manual) + "\n";
    }
    return out;
}

std::string BashCompletion(const Program& p)
{
    const std::string fn = "_" + p.name;
    std::string out = "# bash completion for " + p.name + ", made from its option table when it is built\n";
    out += fn + "()\n{\n    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n    case $prev in\n";
    // The options with a value, grouped by what their value completes to.
    std::vector<std::pair<std::string, std::vector<std::string>>> kinds;
    for (const Option& o : p.options) {
        if (!TakesValue(o))
            continue;
        auto kind = kinds.begin();
        // A linear search keeps the groups in table order. Two options whose values are both
        // "@file" end up in one case branch.
        while (kind != kinds.end() && kind->first != o.values)
            ++kind;
        if (kind == kinds.end())
            kind = kinds.insert(kinds.end(), {o.values, {}});
        if (!o.name.empty())
            kind->second.push_back("--" + o.name);
        if (o.letter)
            kind->second.push_back(std::string("-") + o.letter);
    }
    for (const auto& [values, options] : kinds) {
        // A group with "--file" and "-f" becomes the pattern "--file|-f)".
        out += "        " + Join(options, "|") + ")\n";
        if (values == "@file")
            out += "            COMPREPLY=($(compgen -f -- \"$cur\"))\n";
        else if (!values.empty())
            out += "            COMPREPLY=($(compgen -W \"" + values + "\" -- \"$cur\"))\n";
        // The script returns after a value in each group, so that option words are not offered in
        // its place.
        out += values.empty() ? "            return ;; # a value of the user's own\n" : "            return ;;\n";
    }
    // The blanks around the joined words let a test match whole words only: " --once " is found
    // even at the end of the line, and "--once-more" does not match.
    out += "    esac\n    local words=\" ${COMP_WORDS[*]} \" options\n";
    bool first = true;
    for (const Option& o : p.options) {
        if (!o.selects)
            continue;
        std::string test = "$words == *\" --" + o.name + " \"*";
        if (p.singleDashWords)
            test += " || $words == *\" -" + o.name + " \"*";
        // The branches are tested in table order, so the first selecting option in the table that
        // is on the line decides which words are offered.
        out += std::string(first ? "    if" : "    elif") + " [[ " + test + " ]]; then\n";
        out += "        options=\"" + Join(ModeWords(p, o.selects), " ") + "\"\n";
        first = false;
    }
    out += "    else\n        options=\"" + Join(ModeWords(p, p.windowMode), " ") + "\"\n    fi\n";
    if (p.completesHostNames) {
        // A word that begins with '-' completes to options, any other to host names.
        out += "    if [[ $cur == -* ]]; then\n        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
               "    else\n        COMPREPLY=($(compgen -A hostname -- \"$cur\"))\n    fi\n";
    } else {
        out += "    COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n";
    }
    out += "}\ncomplete -F " + fn + " " + p.name + "\n";
    return out;
}

int WriteDocuments(const Program& p, int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s TEMPLATE MANUAL COMPLETION\n", argc > 0 ? argv[0] : "doc");
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 1;
    }
    std::string manual, line;
    bool placed = false;
    while (std::getline(in, line)) {
        // The marker must fill its line exactly; surrounding blanks would make it ordinary text.
        if (line == "@OPTIONS@") {
            manual += ManualOptions(p);
            placed = true;
        } else {
            manual += line + "\n";
        }
    }
    // Checked before an output file is opened, so a template without the marker leaves existing
    // files alone.
    if (!placed) {
        std::fprintf(stderr, "%s: %s has no line @OPTIONS@\n", argv[0], argv[1]);
        return 1;
    }
    const std::pair<const char*, std::string> files[] = {{argv[2], manual}, {argv[3], BashCompletion(p)}};
    for (const auto& [path, text] : files) {
        std::ofstream out(path, std::ios::trunc);
        out << text;
        // Closing before the test writes out the buffer, so a failure at that point is caught as
        // well. The manual comes first and stays written if the completion fails.
        out.close();
        if (!out) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], path);
            return 1;
        }
    }
    return 0;
}

} // namespace kv::cli
