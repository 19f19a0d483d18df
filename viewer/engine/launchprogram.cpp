/*
 * Turns the remote end of a connection row into address text for an outside tool and starts such a
 * tool without a shell. Both spawn calls put the program through the same ownership check before
 * anything is started, then cut the parameter text into separate arguments.
 */
#include "viewer/engine/launchprogram.h"

#include "common/dottedaddress.h"
#include "common/ipv6text.h"
#include "common/platform/ownfile.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace kv {

std::string ToolAddress(const CConnItem& item)
{
    if (!item.HasRemoteAddress())
        return {};
    if (!item.v6)
        return DottedAddress(item.remoteAddr);
    // A v4-mapped peer is an IPv4 host: the tools reach it over IPv4.
    if (IsV4Mapped(item.RemoteAddr6())) {
        uint32_t v4;
        std::memcpy(&v4, item.RemoteAddr6().data() + 12, 4);
        return DottedAddress(v4);
    }
    return Ipv6Text(item.RemoteAddr6());
}

std::vector<std::string> SplitParameters(const std::string& parameters)
{
    std::vector<std::string> words;
    std::string word;
    // Runs of blanks make no empty words: " -n  -c 4" gives "-n", "-c" and "4".
    for (char c : parameters) {
        if (c == ' ' || c == '\t') {
            if (!word.empty())
                words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is emptied before the next word
            // is gathered.
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

std::string ToolCommandLine(const std::string& parameter, const std::string& dottedAddress)
{
    std::string text = parameter;
    if (!text.empty())
        text += ' ';
    return text + dottedAddress;
}

std::string ToolProgramProblem(const std::string& program)
{
    // With no file found for the program there is no owner to check, so no problem is reported
    // here.
    const std::string file = ProgramFile(program);
    return file.empty() ? std::string() : RootOwnershipProblem(file);
}

int SpawnProgram(const std::string& program, const std::string& parameters, ProgramEndHandler onEnd)
{
    if (!ToolProgramProblem(program).empty())
        return EPERM;
    // A name without a slash is looked up in PATH, like a desktop launcher does.
    return StartProgram(program, SplitParameters(parameters), std::move(onEnd));
}

int SpawnProgramIn(const std::string& netNamespace, const std::string& program, const std::string& parameters,
                   bool* refused, ProgramEndHandler onEnd)
{
    // Cleared before the ownership check, so an EPERM from that check is not taken for a refused
    // namespace.
    if (refused)
        *refused = false;
    if (!ToolProgramProblem(program).empty())
        return EPERM;
    return StartProgramIn(netNamespace, program, SplitParameters(parameters), refused, std::move(onEnd));
}

} // namespace kv
