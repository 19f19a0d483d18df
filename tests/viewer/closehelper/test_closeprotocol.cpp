// The close helper's requests and rules: which lines it serves and the reason for
// each it refuses, a stream cut anywhere reading the same, every refusal final, and
// who may close which socket.
#include "viewer/closehelper/closeprotocol.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace {

using namespace kv::closehelper;

TEST(CloseRequest, ALineIsServedOrRefusedWithItsReason)
{
    struct Case {
        const char* line;
        const char* refusal; // "" when served
    };
    // Matching is exact. Lower case isn't accepted, a double space makes an empty sixth field,
    // 000001 is refused although its value is 1, and the short form 127.1 is no address. A
    // carriage return stays attached to the last port and spoils it.
    const Case cases[] = {
        {"CLOSE TCP 127.0.0.1 5000 127.0.0.1 41000", ""},
        {"CLOSE TCP ::1 22 ::1 50000", ""},
        {"CLOSE TCP ::ffff:10.0.0.5 80 ::ffff:10.0.0.9 0", ""},
        {"CLOSE TCP 0.0.0.0 8080 0.0.0.0 0", ""}, // a listener
        {"CLOSE TCP 127.0.0.1 65535 127.0.0.1 0", ""},
        {"CLOSE UDP 127.0.0.1 53 0.0.0.0 0", "only TCP sockets are closed"},
        {"CLOSE tcp 127.0.0.1 1 127.0.0.1 2", "only TCP sockets are closed"},
        {"KILL TCP 127.0.0.1 1 127.0.0.1 2", "unknown request"},
        {"", "unknown request"},
        {"close TCP 127.0.0.1 1 127.0.0.1 2", "unknown request"},
        {"CLOSE TCP 127.0.0.1 1 127.0.0.1",
         "a close request has 5 fields: protocol, local address and port, remote address and port"},
        {"CLOSE TCP 127.0.0.1 1 127.0.0.1 2 3",
         "a close request has 5 fields: protocol, local address and port, remote address and port"},
        {"CLOSE TCP 127.0.0.1  1 127.0.0.1 2",
         "a close request has 5 fields: protocol, local address and port, remote address and port"},
        {"CLOSE TCP 127.0.0.1 65536 127.0.0.1 2", "bad port"},
        {"CLOSE TCP 127.0.0.1 -1 127.0.0.1 2", "bad port"},
        {"CLOSE TCP 127.0.0.1 0x10 127.0.0.1 2", "bad port"},
        {"CLOSE TCP 127.0.0.1 000001 127.0.0.1 2", "bad port"},
        {"CLOSE TCP 127.0.0.1 1 127.0.0.1 +2", "bad port"},
        {"CLOSE TCP localhost 1 127.0.0.1 2", "bad address"},
        {"CLOSE TCP 127.1 1 127.0.0.1 2", "bad address"},
        {"CLOSE TCP 127.0.0.1 1 fe80::1%lo 2", "bad address"},
        {"CLOSE TCP 127.0.0.1 1 ::1 2", "the two addresses are of two families"},
        {"CLOSE TCP 127.0.0.1 1 127.0.0.1 2\r", "bad port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CloseTarget t;
        EXPECT_EQ(ParseRequestLine(c.line, t), c.refusal);
    }
    // The length is judged before the words: this line of C's would otherwise be an unknown
    // request.
    CloseTarget t;
    EXPECT_EQ(ParseRequestLine(std::string(kMaxLine + 1, 'C'), t),
              "a request line longer than " + std::to_string(kMaxLine) + " bytes");
}

TEST(CloseRequest, AServedLineGivesItsEndsAndIsWrittenBackTheSame)
{
    // The same target is filled twice, first with IPv4 and then with IPv6, so parsing has to
    // replace what the earlier line left in it.
    CloseTarget t;
    ASSERT_EQ(ParseRequestLine("CLOSE TCP 127.0.0.1 5000 10.1.2.3 41000", t), "");
    EXPECT_EQ(t.family, AF_INET);
    EXPECT_EQ(t.protocol, IPPROTO_TCP);
    EXPECT_EQ(t.localPort, 5000);
    EXPECT_EQ(t.remotePort, 41000);
    uint32_t remote;
    // The address is held as raw bytes in network order, which is also what inet_addr returns, so
    // neither side is swapped. The ports are plain host-order numbers.
    std::memcpy(&remote, t.remote, 4);
    EXPECT_EQ(remote, inet_addr("10.1.2.3"));
    // The written request ends with a newline, ready for the stream, while ParseRequestLine takes
    // the line without one.
    EXPECT_EQ(FormatRequest(t), "CLOSE TCP 127.0.0.1 5000 10.1.2.3 41000\n");
    EXPECT_EQ(TargetText(t), "TCP 127.0.0.1:5000 10.1.2.3:41000");

    // What comes back is the same address but not always the same spelling: 2001:db8:0:0::1 is
    // written as 2001:db8::1. In the text for people, brackets keep an IPv6 address apart from its
    // port.
    ASSERT_EQ(ParseRequestLine("CLOSE TCP 2001:db8:0:0::1 443 ::ffff:127.0.0.1 9", t), "");
    EXPECT_EQ(t.family, AF_INET6);
    EXPECT_EQ(FormatRequest(t), "CLOSE TCP 2001:db8::1 443 ::ffff:127.0.0.1 9\n");
    EXPECT_EQ(TargetText(t), "TCP [2001:db8::1]:443 [::ffff:127.0.0.1]:9");
}

TEST(CloseRequest, TheStreamReadsTheSameCutAnywhereAndEveryRefusalIsFinal)
{
    const std::string stream = "CLOSE TCP 127.0.0.1 1 127.0.0.1 2\nCLOSE TCP ::1 3 ::1 4\n";
    // Both limits are included, so the first or the second piece is empty once, and feeding
    // nothing has to be harmless.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        RequestReader reader;
        CloseTarget t;
        std::string why;
        int requests = 0;
        for (const std::string& piece : {stream.substr(0, cut), stream.substr(cut)}) {
            reader.Feed(piece.data(), piece.size());
            // One piece can complete more than one request, so Next is called until it has no
            // more. With the cut at the very end, the first piece gives both.
            while (reader.Next(t, why) == RequestReader::Status::Request)
                ++requests;
        }
        EXPECT_EQ(requests, 2);
        // The last call of Next found no request, and it must have left the target of the second
        // one untouched. Finish then succeeds because no half line remains.
        EXPECT_EQ(t.localPort, 3);
        EXPECT_TRUE(reader.Finish(why));
    }

    struct Case {
        std::string input;
        const char* why;
    };
    // An array rather than a pointer, so that sizeof counts the bytes after the NUL as well; the 1
    // taken off below is the literal's own terminator.
    const char withNul[] = "CLOSE TCP 127.0.0.1 1\0 127.0.0.1 2\n";
    const Case refused[] = {
        {"CLOSE TCP 127.0.0.1 1 127.0.0.1 2 extra\n", "a close request has 5 fields"},
        {std::string(withNul, sizeof withNul - 1), "a NUL byte in a request"},
        {std::string(kMaxLine + 1, 'x'), "a request line longer than"}, // no line end needed
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.why);
        RequestReader reader;
        reader.Feed(c.input.data(), c.input.size());
        CloseTarget t;
        std::string why;
        ASSERT_EQ(reader.Next(t, why), RequestReader::Status::Refused);
        // Only the start of the reason is compared, as the full texts go on with the field names
        // or the limit.
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
        // A good line after it is never served.
        const std::string good = "CLOSE TCP 127.0.0.1 1 127.0.0.1 2\n";
        reader.Feed(good.data(), good.size());
        EXPECT_EQ(reader.Next(t, why), RequestReader::Status::Refused);
    }

    // Half a line is no error while more may come, so Next asks for more. It becomes one only when
    // Finish says that the stream has ended.
    RequestReader cutOff;
    cutOff.Feed("CLOSE TCP 127", 13);
    CloseTarget t;
    std::string why;
    EXPECT_EQ(cutOff.Next(t, why), RequestReader::Status::NeedMore);
    EXPECT_FALSE(cutOff.Finish(why));
    EXPECT_EQ(why, "the request was cut off");
}

TEST(CloseRules, OnlyTheCallerWhoStartedTheHelperClosesAndOnlyItsOwnSockets)
{
    // The peer's uid comes second and the starter's third. They have to be equal, and root gets no
    // exception on either side.
    EXPECT_EQ(CallerRefusal(true, 1000, 1000), "");
    EXPECT_EQ(CallerRefusal(true, 0, 0), "");
    // Standard input handed over from another user's socket (a daemon's, say):
    // its peer is not the one who started the helper.
    EXPECT_EQ(CallerRefusal(true, 0, 1000), "the peer of standard input is uid 0, not uid 1000 who started the helper");
    // When the peer isn't known, the uids aren't compared, and the 0 given here doesn't count as
    // root.
    EXPECT_EQ(CallerRefusal(false, 0, 1000),
              "the caller cannot be told: standard input is no local socket whose peer the kernel names");

    struct Case {
        FoundSocket found;
        uid_t caller;
        std::string refusal;
    };
    // The first value is an errno, and anything but 0 settles the case before the owner is looked
    // at: the last two rows are refused although uid 1000 matches the caller. ENOENT has a wording
    // of its own, while EACCES is reported with the system's error text.
    const Case cases[] = {
        {{0, 1000, 1}, 1000, ""},
        {{0, 0, 1}, 0, ""},
        {{0, 0, 1}, 1000, "the socket belongs to uid 0, not to uid 1000"},
        {{0, 1001, 10}, 1000, "the socket belongs to uid 1001, not to uid 1000"},
        {{0, 1000, 1}, 0, "the socket belongs to uid 1000, not to uid 0"}, // root's helper: root's sockets only
        {{ENOENT, 1000, 0}, 1000, "no such socket"},
        {{EACCES, 1000, 0}, 1000, "the socket cannot be looked up: Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal);
        EXPECT_EQ(SocketRefusal(c.found, c.caller), c.refusal);
    }
}

} // namespace
