// Finding the argument text in the command line, and the number it gives.
#include <gtest/gtest.h>

#include <string>

#include "../../src/args/args.h"
#include "expect_same_bits.h"

namespace {

struct TailCase {
    std::string commandLine;
    std::string tail;
    ExtendedReal number;
};

const TailCase kTailCases[] = {
    {"prog.exe 500", "500", 500},
    {"prog.exe  500  ", "500  ", 500},
    {"\"a b.exe\" 500", "500", 500},
    {"\"a b.exe\"500", "500", 500},
    {"\"a.exe\"\t500", "\t500", 500},
    {"\"a\\\"b.exe\" 5", "b.exe\" 5", 0}, // a backslash does not escape the quote
    {"prog.exe\t500", "\t500", 500},
    {"prog.exe\x01 9", "\x01 9", 0},
    {"prog.exe\r5", "\r5", 0},
    {"  500", "500", 500},
    {" prog.exe 500", "prog.exe 500", 0},
    {"\xC4\xE9sk\xFF.exe 7", "7", 7},
    {"\tprog.exe 7", "7", 7}, // a first tab belongs to the name
    {"prog.exe", "", 0},
    {"prog.exe  ", "", 0},
    {"\"a.exe\"", "", 0},
    {"\"a.exe 500", "", 0},
    {"\"\" 3", "3", 3},
    {"", "", 0},
};

TEST(CommandTail, CommandLineGivesArgumentText)
{
    for (const TailCase &c : kTailCases) {
        const char *position = FindCommandTail(c.commandLine.c_str());
        // The position lies within the command line and its tail is the text.
        EXPECT_GE(position, c.commandLine.c_str());
        EXPECT_LE(position, c.commandLine.c_str() + c.commandLine.size());

        ArgumentText text = CommandTail();
        std::string got(text.bytes, text.length);
        EXPECT_EQ(got, c.tail) << "command line " << testing::PrintToString(c.commandLine);
        EXPECT_EQ(text.bytes[text.length], '\0') << "command line " << testing::PrintToString(c.commandLine);

        EXPECT_SAME_BITS(ReadNumber(text.bytes, text.length), c.number)
            << "command line " << testing::PrintToString(c.commandLine);
        ReleaseArgumentText(text);
    }
}

TEST(CommandTail, EachCallGivesItsOwnCopy)
{
    FindCommandTail("prog.exe 42");
    ArgumentText first = CommandTail();
    ArgumentText second = CommandTail();
    ASSERT_NE(first.bytes, second.bytes);
    first.bytes[0] = 'x';
    EXPECT_EQ(std::string(second.bytes, second.length), "42");
    ReleaseArgumentText(first);
    ReleaseArgumentText(second);
}

TEST(CommandTail, NullCommandLineGivesEmptyText)
{
    FindCommandTail(nullptr);
    ArgumentText text = CommandTail();
    EXPECT_EQ(text.length, 0u);
    ReleaseArgumentText(text);
}

} // namespace
