#pragma once
// Hoplark's command line for the window: options "-p"/"/p" (ping), "-t"/"/t" (trace),
// "-w"/"/w" (Watch) and "-4"/"-6", then a destination, in the old form of the option
// table (TracerOptions). Tokens are split at every character with code 32 or less;
// there is no quoting.
#include <string>
#include <vector>

namespace kv {

struct StartRequest {
    bool ping = false; // mode at the destination token (the last option wins)
    bool watch = false;
    bool hasDestination = false;
    std::string destination; // the first token not starting with '-' or '/'
    int family = 0;          // -4 or -6 (also /4, /6): 4 or 6; 0 when neither was given
};

// The program's arguments joined into one text with blanks.
std::string JoinArguments(int argc, char** argv);

StartRequest ParseCommandLine(const std::string& text);

} // namespace kv
