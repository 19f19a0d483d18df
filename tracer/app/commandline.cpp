/*
 * Joins the program's arguments with blanks and scans that text from left to right for
 * single-letter options up to the first other token, so an argument that itself holds a blank
 * falls apart into two tokens again.
 */
#include "tracer/app/commandline.h"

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
    StartRequest r;
    size_t i = 0;
    while (i < text.size()) {
        // The cast keeps bytes of 128 and above, as in UTF-8 names, from turning negative where
        // char is signed and passing for blanks.
        while (i < text.size() && static_cast<unsigned char>(text[i]) <= 32)
            ++i;
        const size_t start = i;
        while (i < text.size() && static_cast<unsigned char>(text[i]) > 32)
            ++i;
        if (start == i)
            break;
        const std::string token = text.substr(start, i - start);
        if (token[0] == '-' || token[0] == '/') {
            // Only the second character counts, and letters are case-sensitive.
            if (token.size() > 1 && token[1] == 'p') {
                r.ping = true;
                r.watch = false;
            } else if (token.size() > 1 && token[1] == 't') {
                r.ping = r.watch = false;
            } else if (token.size() > 1 && token[1] == 'w') {
                r.watch = true;
                r.ping = false;
            } else if (token.size() > 1 && (token[1] == '4' || token[1] == '6')) {
                r.family = token[1] - '0';
            }
            continue;
        }
        // Scanning ends at the destination, so later options have no effect: "-p host -t" still
        // pings.
        r.hasDestination = true;
        r.destination = token;
        break;
    }
    return r;
}

} // namespace kv
