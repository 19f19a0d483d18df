// Feeds arbitrary bytes to the datagram parser, to the reader of the extensions
// behind a report's quote, to the TCP probe socket's rewriting of a report quoting a
// SYN and of the destination's answer, and as the traffic of a trace and a ping run, whose reply
// waits must never read past what was received; the runs go to an IPv4 and an IPv6
// destination.
#include "tracer/engine/datagram.h"
#include "tracer/engine/probeengine.h"
#include "tracer/engine/tcpsocket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// The input, split at each 0xFF 0xFE pair, becomes a sequence of datagrams: each
// delivered 1 ms after the previous on a simulated clock.
class FuzzSocket : public kv::IcmpTransport {
public:
    FuzzSocket(const uint8_t* data, size_t size, uint32_t& clock) : m_clock(clock)
    {
        size_t start = 0;
        for (size_t i = 0; i + 1 < size; ++i)
            if (data[i] == 0xFF && data[i + 1] == 0xFE) {
                m_datagrams.emplace_back(data + start, data + i);
                start = i + 2;
                ++i;
            }
        m_datagrams.emplace_back(data + start, data + size);
    }
    int Open() override { return 0; }
    int OpenFor(int) override { return 0; }
    void Close() override {}
    bool IsOpen() const override { return true; }
    uint16_t Identifier() const override { return 0x2345; }
    int SetNonBlocking() override { return 0; }
    int SetSendTimeout(int) override { return 0; }
    int SetReceiveTimeout(int) override { return 0; }
    int SetTtl(int) override { return 0; }
    ssize_t SendTo(const uint8_t*, size_t length, const kv::HostAddress&, int&) override { return ssize_t(length); }
    bool WaitReadable(uint32_t ms) override
    {
        if (m_next < m_datagrams.size()) {
            m_clock += 1;
            return true;
        }
        m_clock += ms;
        return false;
    }
    ssize_t Receive(uint8_t* buffer, size_t capacity, int& error) override
    {
        if (m_next >= m_datagrams.size()) {
            error = EAGAIN;
            return -1;
        }
        // Exactly the received bytes, in a buffer of their own size, so that any read
        // past them is caught.
        m_last = m_datagrams[m_next++];
        const size_t n = m_last.size() < capacity ? m_last.size() : capacity;
        if (n)
            std::memcpy(buffer, m_last.data(), n);
        return ssize_t(n);
    }

private:
    uint32_t& m_clock;
    std::vector<std::vector<uint8_t>> m_datagrams;
    std::vector<uint8_t> m_last;
    size_t m_next = 0;
};

class FuzzEngine : public kv::ProbeEngine {
public:
    FuzzEngine(const uint8_t* data, size_t size)
    {
        SetClock([this] { return m_clock; });
        SetSocketFactory([this, data, size] {
            return std::unique_ptr<kv::IcmpTransport>(std::make_unique<FuzzSocket>(data, size, m_clock));
        });
        Settings().Probes = 2;
        Settings().MaxTTL = 3;
        Settings().Timeout = 500;
    }

protected:
    void OnTraceResult(const kv::TraceResult*) override {}
    void OnPingResult(const kv::PingResult*) override {}
    void OnMessage(const char*) override {}

private:
    uint32_t m_clock = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The parser alone, on a copy of exactly the input's size.
    std::vector<uint8_t> copy(data, data + size);
    kv::IcmpDatagram d;
    kv::ParseIcmpDatagram(copy.empty() ? nullptr : copy.data(), copy.size(), d);
    // The same bytes as a bare ICMP and ICMPv6 message; what it finds stays in bounds.
    for (bool v6 : {false, true}) {
        const kv::IcmpExtensions e = kv::ParseIcmpExtensions(copy.empty() ? nullptr : copy.data(), copy.size(), v6);
        if (e.labelCount > e.kMaxLabels || e.interfaceCount > e.kMaxInterfaces)
            __builtin_trap();
        for (size_t i = 0; i < e.interfaceCount; ++i)
            if (!std::memchr(e.interfaces[i].name.data(), 0, e.interfaces[i].name.size()))
                __builtin_trap(); // every name is ended
        kv::MplsText(e);
    }

    // As a report quoting a SYN, and as a segment answering one (IPv4 with its header,
    // IPv6 bare): whatever comes out parses within what was written.
    {
        std::vector<uint8_t> report(copy);
        if (kv::TcpProbeSocket::QuoteAsEcho(report.data(), report.size(), 0x2345, 443))
            kv::ParseIcmpDatagram(report.data(), report.size(), d);
        const std::vector<uint32_t> sendTimes(65536);
        for (bool v6 : {false, true}) {
            std::vector<uint8_t> answer(copy);
            answer.resize(std::max<size_t>(copy.size(), 64));
            const size_t n = kv::TcpProbeSocket::AnswerAsEcho(answer.data(), copy.size(), answer.size(), v6, {}, 64,
                                                              0x2345, 443, sendTimes);
            if (n > answer.size())
                __builtin_trap();
            if (n > 0)
                kv::ParseIcmpDatagram(answer.data(), n, d);
        }
    }

    const kv::HostAddress destination(htonl(0xC6120909));
    FuzzEngine trace(copy.data(), copy.size());
    trace.PrepareRun(destination, kv::ModeTrace);
    trace.RunTrace();
    FuzzEngine ping(copy.data(), copy.size());
    ping.PrepareRun(destination, kv::ModePing);
    ping.RunPing();

    // 2001:db8:9::9, the destination the IPv6 seeds answer for.
    uint8_t six[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 9};
    six[15] = 9;
    const kv::HostAddress destination6 = kv::HostAddress::V6(six);
    FuzzEngine trace6(copy.data(), copy.size());
    trace6.PrepareRun(destination6, kv::ModeTrace);
    trace6.RunTrace();
    FuzzEngine ping6(copy.data(), copy.size());
    ping6.PrepareRun(destination6, kv::ModePing);
    ping6.RunPing();
    return 0;
}
