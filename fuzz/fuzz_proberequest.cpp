// Feeds arbitrary bytes to the probe helper's request reader, in pieces of varying
// size as a stream socket delivers them, and the same bytes as received datagrams to
// its answer filter after a few probes have been booked.
#include "tracer/helper/probeprotocol.h"

#include <cstring>
#include <string>
#include <vector>

using namespace kv::probehelper;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    RequestReader reader;
    ProbeBook book(0x2345);
    uint64_t now = 1'000'000;
    size_t at = 0;
    bool refused = false;
    // Each piece is a length byte (0-63) and that many bytes, as the seeds show.
    while (at < size && !refused) {
        const size_t piece = std::min(size - at - 1, size_t(data[at] % 64));
        std::vector<char> bytes(data + at + 1, data + at + 1 + piece);
        at += 1 + piece;
        reader.Feed(bytes.data(), bytes.size());
        Probe p;
        std::string why;
        for (;;) {
            const RequestReader::Status s = reader.Next(p, why);
            if (s == RequestReader::Status::NeedMore)
                break;
            if (s == RequestReader::Status::Refused) {
                refused = true;
                break;
            }
            const bool ported = p.kind != Probe::Kind::Echo;
            if (p.ttl < kMinTtl || p.ttl > kMaxTtl || p.tos < 0 || p.tos > 255 ||
                (p.kind == Probe::Kind::Syn ? p.size != kSynLength : p.size < kMinSize || p.size > kMaxSize) ||
                (ported && (p.port == 0 || p.flow < 0 || p.flow >= kMaxFlows)) || (ported && p.hold >= 0))
                __builtin_trap(); // an accepted request is always within the limits
            uint8_t packet[kMaxSize];
            if (p.kind == Probe::Kind::Echo)
                BuildEchoRequest(p, 0x2345, packet);
            else if (p.kind == Probe::Kind::Udp)
                BuildUdpPayload(p, 0x2345, packet);
            else
                BuildSyn(p, 0x2345, 40001, kv::HostAddress(0x0100007F), packet);
            book.Add(p, now++, uint16_t(40000 + p.flow));
        }
    }
    std::string why;
    reader.Finish(why);

    // The whole input as one line, and as a datagram for the filter.
    Probe p;
    if (ParseRequestLine(std::string_view(reinterpret_cast<const char*>(data), size), p).empty() &&
        std::memchr(data, 0, size) != nullptr)
        __builtin_trap(); // a NUL byte never passes inside an accepted request

    Probe booked;
    booked.destination = 0x0100007F;
    booked.ttl = 3;
    booked.size = 32;
    booked.sequence = size > 7 ? uint16_t(data[6] | (data[7] << 8)) : 1;
    book.Add(booked, now);
    // And an IPv6 probe to 2001:db8:9::9 under the next sequence.
    Probe booked6 = booked;
    const uint8_t six[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    booked6.destination = kv::HostAddress::V6(six);
    booked6.sequence = uint16_t(booked.sequence + 1);
    book.Add(booked6, now);
    // A UDP probe from port 40000 and a SYN from 40001, to 127.0.0.1.
    Probe udp = booked;
    udp.kind = Probe::Kind::Udp;
    udp.size = 40;
    udp.port = 33434;
    udp.sequence = 0x0203;
    book.Add(udp, now, 40000);
    Probe syn = udp;
    syn.kind = Probe::Kind::Syn;
    syn.size = kSynLength;
    syn.port = 443;
    syn.sequence = 0x0204;
    book.Add(syn, now, 40001);
    std::vector<uint8_t> datagram(data, data + size);
    Answer a;
    if (book.Match(datagram.empty() ? nullptr : datagram.data(), datagram.size(), now, a)) {
        // The answer line: one line, the forwarded report within its bound.
        const std::string line = FormatAnswer(a, now);
        if (line.find('\n') != line.size() - 1 || a.messageLength > kMaxForwarded)
            __builtin_trap();
    }
    return 0;
}
