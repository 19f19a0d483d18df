// A recorded sock_diag exchange of arbitrary bytes, replayed for the table dumps of
// both families and for a single-socket lookup.
#include "viewer/agent/kerneltables.h"
#include "viewer/kernel/diagmessages.h"
#include "viewer/kernel/diagreplay.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The recording lives only while one input is replayed.
const std::string& RecordingPath()
{
    static const std::string path = "/tmp/kvfuzz-diag-" + std::to_string(::getpid());
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = RecordingPath();
    FILE* f = std::fopen(path.c_str(), "we");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    kv::NetlinkTableSource source(kv::ReplayCalls(path));
    std::vector<kv::KernelTcpRow> tcp;
    std::vector<kv::KernelTcp6Row> tcp6;
    std::vector<kv::KernelUdp6Row> udp6;
    source.Read(&tcp);
    source.Read(&tcp6);
    source.Read(&udp6);

    kv::SockDiagClient client(kv::ReplayCalls(path));
    if (client.Open()) {
        kv::SockDiagRequest request =
            kv::MakeSockDiagRequest(AF_INET, IPPROTO_TCP, kv::kConnectionTableStates, 0, false);
        request.req.id.idiag_sport = htons(5000);
        client.Exchange(request, [](const char* answer, size_t length) {
            kv::ForEachDiagMessage(answer, length, [](const nlmsghdr&, const inet_diag_msg&) { return true; });
            return kv::SockDiagClient::Answer::Done;
        });
    }
    ::unlink(path.c_str());
    return 0;
}
