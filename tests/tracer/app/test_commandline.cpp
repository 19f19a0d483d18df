// Command-line token rules: options before the destination, last option wins, only
// the second character counts, nothing after the destination.
#include "tracer/app/commandline.h"
#include "tests/support/testmain.h"

namespace {

// Tab, \x01 and \x1f part tokens like blanks, while \x7f stays in the destination; that literal is
// split so that the escape \x1f does not take in the digits 10. A quote has no special meaning, so
// a quoted "a b" gives "a.
TEST(CommandLine, TokenRules)
{
    const struct {
        const char* text;
        bool hasDestination;
        bool ping;
        const char* destination;
        // 0 stands for no family option before the destination; rows that leave it out expect
        // that.
        int family = 0;
    } cases[] = {
        {"-p D", true, true, "D"},
        {"-t D", true, false, "D"},
        {"D", true, false, "D"},
        {"-p -t D", true, false, "D"},
        {"-t -p D", true, true, "D"},
        {"D -p", true, false, "D"},
        {"-P D", true, false, "D"},
        {"/p D", true, true, "D"},
        {"-ping D", true, true, "D"},
        {"-x -p D E", true, true, "D"},
        {"-", false, false, ""},
        {"-p", false, true, ""},
        {"-p -t", false, false, ""},
        {"", false, false, ""},
        {"  \t\x01-p\x1f"
         "10.0.0.1\x7f",
         true, true, "10.0.0.1\x7f"},
        {"\"a b\"", true, false, "\"a"},
        {"-6 ::1", true, false, "::1", 6},
        {"-4 -p D", true, true, "D", 4},
        {"-6 -4 D", true, false, "D", 4},
        {"/6 D", true, false, "D", 6},
        {"D -6", true, false, "D", 0},
        {"-p 2001:db8::1", true, true, "2001:db8::1"},
    };
    for (const auto& c : cases) {
        const kv::StartRequest r = kv::ParseCommandLine(c.text);
        EXPECT_EQ(r.hasDestination, c.hasDestination) << c.text;
        EXPECT_EQ(r.destination, c.destination) << c.text;
        // Without a destination, mode and family go unchecked, so the ping value in the rows -p
        // and -p -t has no effect.
        if (c.hasDestination) {
            EXPECT_EQ(r.ping, c.ping) << c.text;
            EXPECT_EQ(r.family, c.family) << c.text;
        }
    }
}

// Later options replace earlier ones across all three modes: -w -p D must come out as Ping.
TEST(CommandLine, WatchIsAModeLikeTheOthers)
{
    enum Mode { Trace, Ping, Watch };
    const struct {
        const char* text;
        Mode mode;
    } cases[] = {
        {"-w D", Watch},    {"/w D", Watch},    {"-watch D", Watch}, {"-w -p D", Ping}, {"-p -w D", Watch},
        {"-w -t D", Trace}, {"-t -w D", Watch}, {"-W D", Trace},     {"D -w", Trace},
    };
    for (const auto& c : cases) {
        const kv::StartRequest r = kv::ParseCommandLine(c.text);
        EXPECT_TRUE(r.hasDestination) << c.text;
        EXPECT_EQ(r.destination, "D") << c.text;
        // watch is looked at first, so a parser that left it set after a later -p would show up
        // here as Watch.
        EXPECT_EQ(r.watch ? Watch : r.ping ? Ping : Trace, c.mode) << c.text;
    }
}

TEST(CommandLine, JoinsArgumentsWithBlanks)
{
    char a0[] = "hoplark", a1[] = "-p", a2[] = "host";
    char* argv[] = {a0, a1, a2, nullptr};
    // The program name in argv[0] is left out, and with nothing after it the result is empty.
    EXPECT_EQ(kv::JoinArguments(3, argv), "-p host");
    EXPECT_EQ(kv::JoinArguments(1, argv), "");
}

} // namespace
