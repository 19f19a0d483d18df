#pragma once
// Small helpers every test folder needs: IPv4 addresses from their dotted text, the
// whole content of a file and its lines.
#include "common/hostaddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kvtest {

// The address in network order; a null text is 0.
inline uint32_t Addr(const char* dotted) { return dotted ? inet_addr(dotted) : 0; }
inline uint32_t Addr(const std::string& dotted) { return inet_addr(dotted.c_str()); }

// A run's IPv4 destination.
inline kv::HostAddress Destination(const char* dotted) { return kv::HostAddress(Addr(dotted)); }

// The whole content of a file; empty when it cannot be read.
inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The lines of a text without their line ends; empty lines left out.
inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(line);
    return out;
}

} // namespace kvtest
