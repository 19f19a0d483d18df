// First byte: what to feed. Below 200, modulo 5: 0-3 the IPv4 table parsers,
// otherwise a series of agent requests over a small fixed table, with names built
// under any of its tables; 200 and above, modulo 4: the IPv6 table parsers.
#include "viewer/agent/kerneltables.h"
#include "viewer/agent/mibagent.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

using namespace kv;

namespace {

// Turns one fuzz input into a run of either a table parser or the agent. The first byte picks the
// target and the remaining bytes are its input: text for the /proc parsers, an aligned copy for
// the netlink ones. For the agent they are consumed one at a time as a script of requests,
// answered from the constant rows that this class supplies in place of the kernel's. Those rows
// never vary, so an input replays the same way.
class Fixed : public KernelTableSource {
protected:
    bool ReadRows(KernelRows rows) override
    {
        // The pointer type held in the variant selects the Give overload, so a new row type in
        // KernelRows needs its own overload here to compile.
        return std::visit([](auto* out) { return Give(*out); }, rows);
    }

private:
    static bool Give(std::vector<KernelTcpRow>& rows)
    {
        // The listener on port 22 appears twice on purpose of coverage: the agent has to step past
        // rows that are identical in every field.
        rows = {{5, 0x0100007F, 80, 0x0100007F, 40000}, {2, 0, 22, 0, 0}, {2, 0, 22, 0, 0}, {11, 0x0200000A, 1, 3, 4}};
        return true;
    }
    static bool Give(std::vector<KernelUdpRow>& rows)
    {
        rows = {{0, 53}, {0x0100007F, 5353}};
        return true;
    }
    static bool Give(std::vector<KernelTcp6Row>& rows)
    {
        Ipv6Bytes loop{}, mapped{};
        loop[15] = 1;
        mapped[10] = mapped[11] = 0xFF;
        mapped[12] = 127;
        mapped[15] = 1;
        // The mapped address is ::ffff:127.0.0.1. The two equal port 22 rows are not adjacent, and
        // the 7010/41866 connection is listed from both of its ends.
        rows = {{5, loop, 7010, loop, 41866}, {2, {}, 22, {}, 0},           {11, mapped, 7010, mapped, 45570},
                {2, loop, 631, {}, 0},        {5, loop, 41866, loop, 7010}, {2, {}, 22, {}, 0}};
        return true;
    }
    static bool Give(std::vector<KernelUdp6Row>& rows)
    {
        Ipv6Bytes loop{};
        loop[15] = 1;
        rows = {{{}, 5353, {}, 0}, {loop, 40000, loop, 53}, {loop, 40000, loop, 53}};
        return true;
    }
};

struct Reader {
    const uint8_t* p;
    size_t left;
    uint8_t Byte()
    {
        // An exhausted input reads as zeros, so a request cut short is still completed and no read
        // passes the end.
        if (!left)
            return 0;
        --left;
        return *p++;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t n = size - 1;
    if (data[0] >= 200) {
        // Rounded up to whole words: 5 bytes take 2 words, while the parser is still told 5. With
        // n at 0 the vector may have a null data pointer, hence the guard around memcpy.
        std::vector<uint32_t> aligned((n + 3) / 4);
        if (n)
            std::memcpy(aligned.data(), text, n);
        std::vector<KernelTcp6Row> tcp;
        std::vector<KernelUdp6Row> udp;
        switch ((data[0] - 200) % 4) {
        case 0: ParseProcTcp(text, n, tcp); break;
        case 1: ParseProcUdp(text, n, udp); break;
        case 2: ParseDiagTcp(aligned.data(), n, tcp); break;
        default: ParseDiagUdp(aligned.data(), n, udp); break;
        }
        return 0;
    }
    switch (data[0] % 5) {
    case 0: {
        std::vector<KernelTcpRow> rows;
        ParseProcTcp(text, n, rows);
        return 0;
    }
    case 1: {
        std::vector<KernelUdpRow> rows;
        ParseProcUdp(text, n, rows);
        return 0;
    }
    case 2: {
        // Netlink messages are aligned in a real reply: copy so the parser reads
        // from an aligned buffer.
        std::vector<uint32_t> aligned((n + 3) / 4);
        if (n)
            std::memcpy(aligned.data(), text, n);
        std::vector<KernelTcpRow> rows;
        ParseDiagTcp(aligned.data(), n, rows);
        return 0;
    }
    case 3: {
        std::vector<uint32_t> aligned((n + 3) / 4);
        if (n)
            std::memcpy(aligned.data(), text, n);
        std::vector<KernelUdpRow> rows;
        ParseDiagUdp(aligned.data(), n, rows);
        return 0;
    }
    default: break;
    }
    // One agent answers all requests of the input, so a later query meets whatever state an
    // earlier one left.
    MibAgent agent(std::make_unique<Fixed>());
    Reader r{data + 1, n};
    // Each pass takes at least the PDU byte, so the loop ends.
    while (r.left > 0) {
        const uint8_t pdu = uint8_t(0xA0 + r.Byte() % 4);
        const uint32_t count = r.Byte() % 5;
        std::vector<SnmpVarBind> vb(count);
        for (SnmpVarBind& b : vb) {
            const uint8_t shape = r.Byte();
            const uint32_t extra = r.Byte() % 16;
            std::vector<uint32_t> ids;
            if (shape & 1) {
                static const uint32_t* const inet[] = {kTcpConnectionTableOid, kTcpListenerTableOid,
                                                       kUdpEndpointTableOid};
                // Bit 0 asks for a table prefix, bit 2 for the inet tables, bits 3 and up choose
                // among them. Shape 13 gives (13 >> 3) % 3 = 1, the listener table.
                const uint32_t* table = (shape & 4)   ? inet[(shape >> 3) % 3]
                                        : (shape & 2) ? kUdpTableOid
                                                      : kTcpConnTableOid;
                ids.assign(table, table + 8);
            }
            for (uint32_t i = 0; i < extra; ++i) {
                const uint8_t v = r.Byte();
                ids.push_back(v >= 250 ? 0xFFFFFFF0u + v : v); // small numbers and a few huge ones
            }
            AsnObjectIdentifier src{uint32_t(ids.size()), ids.data()};
            // src only borrows from ids, which dies with this pass, so the binding needs its own
            // copy.
            SnmpUtilOidCpy(&b.name, &src);
            b.value.asnType = ASN_NULL;
        }
        SnmpVarBindList list{vb.empty() ? nullptr : vb.data(), count};
        int32_t status = 0, index = 0;
        agent.Query(pdu, &list, &status, &index);
        // list points into vb, so this also releases what the query left in the bindings.
        for (SnmpVarBind& b : vb)
            SnmpUtilVarBindFree(&b);
    }
    return 0;
}
