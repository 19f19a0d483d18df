#include "tracer/app/commandline.h"

#include "tracer/app/traceroptions.h"

namespace kv {

std::string JoinArguments(int argc, char** argv)
{
    std::string text;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            text += ' ';
        text += argv[i];
    }
    return text;
}

StartRequest ParseCommandLine(const std::string& text)
{
    // The window's options of the table in their old form; words it does not know
    // were refused before the window opened, and are passed over here.
    std::string program = "hoplark", line = text;
    char* argv[] = {program.data(), line.data(), nullptr};
    const cli::Parsed parsed = cli::ParseOldForm(TracerOptions(), 2, argv);
    StartRequest r;
    for (const cli::Given& g : parsed.given) {
        if (g.freeBefore > 0 || !g.option->oldForm)
            continue; // options after the destination are not used
        switch (g.option->letter) {
        case 'p': r.ping = true, r.watch = false; break;
        case 't': r.ping = r.watch = false; break;
        case 'w': r.watch = true, r.ping = false; break;
        case '4':
        case '6': r.family = g.option->letter - '0'; break;
        }
    }
    if (!parsed.free.empty()) {
        r.hasDestination = true;
        r.destination = parsed.free.front();
    }
    return r;
}

} // namespace kv
