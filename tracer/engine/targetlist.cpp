/*
 * Turns the text of a targets file into TargetSpec records, one line at a time. ReadTargetsFile
 * loads the whole file and hands it to ParseTargets, which strips comments, skips blank lines and
 * passes the rest to ParseLine; that takes the destination and feeds the further words to
 * TakeWord. These two helpers report failure as a sentence, empty meaning success, and
 * ParseTargets puts the line number in front of it. A bad line costs only itself: the lines after
 * it are still read.
 */
#include "tracer/engine/targetlist.h"

#include "tracer/engine/flowsettings.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace kv {

namespace {

// A whole decimal number within [low, high].
bool ParseNumber(const std::string& text, int low, int high, int& out)
{
    // Nine digits at most, so the largest value, 999999999, fits an int and std::stoi cannot
    // throw; 0000000080, ten characters long, is refused for the same reason.
    if (text.empty() || text.size() > 9)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    const int v = std::stoi(text);
    if (v < low || v > high)
        return false;
    out = v;
    return true;
}

// One line's words after the destination; empty on success, else why.
std::string TakeWord(const std::string& word, TargetSpec& t)
{
    const size_t eq = word.find('=');
    if (eq == std::string::npos)
        return "unexpected word " + word + " (words are protocol=, port=, flows=, name=)";
    // Split at the first '=', so name=a=b gives the name a=b. When a key is repeated on a line,
    // the later value replaces the earlier one.
    const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    int n = 0;
    if (key == "protocol") {
        ProbeProtocol p = ProbeProtocol::Icmp;
        if (!ParseProtocolName(value, p))
            return "protocol= needs icmp, udp or tcp";
        t.protocol = p;
    } else if (key == "port") {
        if (!ParseNumber(value, ProtocolSettings::kMinPort, ProtocolSettings::kMaxPort, n))
            return "port= needs a number from " + std::to_string(ProtocolSettings::kMinPort) + " to " +
                   std::to_string(ProtocolSettings::kMaxPort);
        t.port = n;
    } else if (key == "flows") {
        if (!ParseNumber(value, FlowSettings::kMinFlows, FlowSettings::kMaxFlows, n))
            return "flows= needs a number from " + std::to_string(FlowSettings::kMinFlows) + " to " +
                   std::to_string(FlowSettings::kMaxFlows);
        t.flows = n;
    } else if (key == "name") {
        if (value.empty())
            return "name= needs a text";
        t.name = value;
    } else {
        return "unknown word " + key + "= (words are protocol=, port=, flows=, name=)";
    }
    return {};
}

// Empty on success, else why.
std::string ParseLine(const std::string& line, TargetSpec& t)
{
    std::istringstream words(line);
    std::string word;
    words >> t.destination;
    while (words >> word)
        if (std::string why = TakeWord(word, t); !why.empty())
            return why;
    // Checked only after the last word, because port= may stand before protocol= on the line.
    if (t.port && (!t.protocol || *t.protocol == ProbeProtocol::Icmp))
        return "port= goes with protocol=udp or protocol=tcp";
    if (t.name.empty())
        t.name = t.destination;
    return {};
}

} // namespace

std::vector<TargetSpec> ParseTargets(const std::string& text, std::vector<std::string>& problems)
{
    std::vector<TargetSpec> targets;
    std::set<std::string> names;
    std::istringstream in(text);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        // Counted before comments and blank lines are skipped, so a problem names the line's real
        // position in the text.
        ++number;
        if (const size_t hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        TargetSpec t;
        std::string why = ParseLine(line, t);
        // The name is entered only if the line parsed, so a refused line does not block a later
        // one of the same name; of two good lines with one name the first stays.
        if (why.empty() && !names.insert(t.name).second)
            why = "target " + t.name + " is named twice";
        if (!why.empty()) {
            problems.push_back("line " + std::to_string(number) + ": " + why);
            continue;
        }
        targets.push_back(std::move(t));
    }
    return targets;
}

bool ReadTargetsFile(const std::string& path, std::vector<TargetSpec>& targets, std::vector<std::string>& problems,
                     std::string& why)
{
    std::ifstream in(path);
    if (!in) {
        why = "cannot read the targets file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    targets = ParseTargets(text.str(), problems);
    return true;
}

} // namespace kv
