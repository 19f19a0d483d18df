// Feeds arbitrary bytes to the close helper's request reader, in pieces of varying
// size as a stream socket delivers them: every request it serves is a TCP socket of
// one family that its own request line names again, and the whole input as one line
// is served only without a NUL byte.
#include "viewer/closehelper/closeprotocol.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace kv::closehelper;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    RequestReader reader;
    size_t at = 0;
    bool refused = false;
    // Each piece is a length byte (0-63) and that many bytes, as the seeds show.
    while (at < size && !refused) {
        const size_t piece = std::min(size - at - 1, size_t(data[at] % 64));
        std::vector<char> bytes(data + at + 1, data + at + 1 + piece);
        at += 1 + piece;
        reader.Feed(bytes.data(), bytes.size());
        CloseTarget t;
        std::string why;
        for (;;) {
            const RequestReader::Status s = reader.Next(t, why);
            if (s == RequestReader::Status::NeedMore)
                break;
            if (s == RequestReader::Status::Refused) {
                refused = true;
                if (why.empty())
                    __builtin_trap(); // a refusal always has its reason
                break;
            }
            if (t.protocol != IPPROTO_TCP || (t.family != AF_INET && t.family != AF_INET6))
                __builtin_trap();
            // What it serves, written back, is served the same.
            const std::string again = FormatRequest(t);
            CloseTarget u;
            if (!ParseRequestLine(std::string_view(again).substr(0, again.size() - 1), u).empty() ||
                std::memcmp(&t, &u, sizeof t) != 0)
                __builtin_trap();
        }
    }
    std::string why;
    reader.Finish(why);

    CloseTarget t;
    if (ParseRequestLine(std::string_view(reinterpret_cast<const char*>(data), size), t).empty() &&
        std::memchr(data, 0, size) != nullptr)
        __builtin_trap(); // a NUL byte never passes inside a served request
    return 0;
}
