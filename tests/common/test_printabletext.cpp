// Text from outside shown as it is, except what a terminal would act on.
#include "common/printabletext.h"

#include <gtest/gtest.h>

TEST(PrintableText, EscapesWhatATerminalActsOnAndKeepsTheRest)
{
    const struct {
        std::string in;
        const char* shown;
    } cases[] = {
        {"sshd", "sshd"},
        {"a b-c_d.e:1", "a b-c_d.e:1"},
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"}, // a terminal title
        {"x\r\b\t\n\f\v", "x\\x0d\\x08\\x09\\x0a\\x0c\\x0b"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        {"back\\slash", "back\\\\slash"}, // an escape cannot be forged
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\x8d", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\x8d"},
        {"c1 \xc2\x9b"
         "2J",
         "c1 \\xc2\\x9b2J"}, // U+009B, the one-byte CSI
        {"raw \x9b"
         "2J",
         "raw \\x9b2J"},
        {"cut \xe2\x82", "cut \\xe2\\x82"}, // a name cut inside a character
        {"long \xc0\xaf \xe0\x80\xaf", "long \\xc0\\xaf \\xe0\\x80\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"beyond \xf4\x90\x80\x80", "beyond \\xf4\\x90\\x80\\x80"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kv::PrintableText(c.in), c.shown) << c.in;
}
