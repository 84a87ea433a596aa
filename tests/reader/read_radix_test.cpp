// The radix number reader, through ReadNumber as the program uses it and on its
// own. Expected values follow from the sign rules by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../../src/args/args.h"
#include "exact_copy.h"
#include "expect_same_bits.h"

namespace {

struct RadixCase {
    std::string text;
    ExtendedReal expected;
};

const ExtendedReal k2To63 = 0x1p63L;

const RadixCase kRadixCases[] = {
    // radix letters and their case
    {"&H10", 16},
    {"&h1f", 31},
    {"&HaBc", 2748},
    {"&O17", 15},
    {"&o17", 15},
    {"&Q7", 7},
    {"&q17", 15},
    {"&17", 15},
    {"&B101", 5},
    {"&b101", 5},
    {"&BF", 0}, // "B" is the radix letter, "F" no binary digit
    {"&bB", 0},
    // digits that end the number or make it fail
    {"&H1G", 1},
    {"&H10 20", 16},
    {"&08", 0},
    {"&O78", 7},
    {"&B12", 1},
    {"&B2", 0},
    {"&O8", 0},
    {"&8", 0},
    {"&Z1", 0},
    {"& H10", 0},
    {"&H-1", 0},
    {"&H+1", 0},
    {"&H", 0},
    {"&", 0},
    {"&&H10", 0},
    {"&H\xC1", 0},
    {"&H1\xC1", 1},
    // up to 16 bits with no suffix or "%": a signed 16-bit value
    {"&H7FFF", 32767},
    {"&H8000", -32768},
    {"&HFFFF", -1},
    {"&HFFFF%", -1},
    {"&H10%", 16},
    // up to 16 bits with "&": the value as it stands
    {"&HFFFF&", 65535},
    {"&H8000&", 32768},
    {"&HFFFF&x", 65535},
    // up to 32 bits with "&&": the value as it stands
    {"&HFFFF&&", 65535},
    {"&HFFFFFFFF&&", 4294967295.0L},
    {"&H80000000&&", 2147483648.0L},
    // 17 to 32 bits with "&", "%" or no suffix: a signed 32-bit value
    {"&H10000", 65536},
    {"&H10000&", 65536},
    {"&H7FFFFFFF", 2147483647},
    {"&H80000000", -2147483648.0L},
    {"&H80000000&", -2147483648.0L},
    {"&H80000000%", -2147483648.0L},
    {"&HFFFFFFFF", -1},
    {"&HFFFFFFFF&", -1},
    // a leading zero digit, or 33 bits and more: a signed 64-bit value
    {"&H0FFFF", 65535},
    {"&H08000", 32768},
    {"&H0FFFFFFFF", 4294967295.0L},
    {"&H0FFFFFFFF&&", 4294967295.0L},
    {"&H100000000", 4294967296.0L},
    {"&H100000000&", 4294967296.0L},
    {"&H7FFFFFFFFFFFFFFF", 0x1.fffffffffffffffcp+62L},
    {"&H8000000000000000", -k2To63},
    {"&H8000000000000000&&", -k2To63},
    {"&HFFFFFFFFFFFFFFFF", -1},
    {"&H0FFFFFFFFFFFFFFFF", -1},
    {"&H000000000000000000001", 1},
    // "?": the value as it stands, and 0 from 2^63 up
    {"&HFF?", 255},
    {"&HFFFF?", 65535},
    {"&HFFFF??", 65535},
    {"&HFFFF???", 65535},
    {"&HFFFFFFFF?", 4294967295.0L},
    {"&H7FFFFFFFFFFFFFFF?", 0x1.fffffffffffffffcp+62L},
    {"&H8000000000000000?", 0},
    {"&HFFFFFFFFFFFFFFFF?", 0},
    {"&H0FFFF?", 65535},
    // the accumulator's 64 bits in each radix
    {"&HFFFFFFFFFFFFFFFF0", 0},
    {"&H1FFFFFFFFFFFFFFFF", 0},
    {"&H10000000000000000", 0},
    {"&O1777777777777777777777", -1},
    {"&O2000000000000000000000", 0},
    {"&O1000000000000000000000", -k2To63},
    {"&B" + std::string(64, '1'), -1},
    {"&B" + std::string(65, '1'), 0},
    {"&B1" + std::string(63, '0'), -k2To63},
    {"&B1" + std::string(64, '0'), 0},
    {"&B" + std::string(100, '0') + "1", 1},
};

TEST(ReadRadixNumber, TextGivesValue)
{
    for (const RadixCase &c : kRadixCases) {
        ExactText text = ExactCopy(c.text);
        EXPECT_SAME_BITS(ReadNumber(text.get(), c.text.size()), c.expected)
            << "text " << testing::PrintToString(c.text);
        EXPECT_SAME_BITS(ReadRadixNumber(text.get(), c.text.size()), c.expected)
            << "text " << testing::PrintToString(c.text) << " read alone";
    }
}

TEST(ReadRadixNumber, OnlyRightAfterTheBlanks)
{
    const RadixCase cases[] = {
        {" \t\n&H10", 16},
        {"\r&H10", 0},
        {"+&H10", 0},
        {"1&H10", 1},
    };
    for (const RadixCase &c : cases)
        EXPECT_SAME_BITS(ReadNumber(ExactCopy(c.text).get(), c.text.size()), c.expected)
            << "text " << testing::PrintToString(c.text);
}

TEST(ReadRadixNumber, NeverReadsPastTheCount)
{
    // Each count cuts the same bytes at another place.
    const char text[] = "&HFFFF&&";
    const struct {
        size_t count;
        ExtendedReal expected;
    } cases[] = {{1, 0}, {2, 0}, {3, 15}, {6, -1}, {7, 65535}, {8, 65535}};
    for (const auto &c : cases)
        EXPECT_SAME_BITS(ReadRadixNumber(text, c.count), c.expected) << "count " << c.count;
    // "&HFFFFFFFF&&" cut before its second "&" is "&HFFFFFFFF&": -1.
    const char wide[] = "&HFFFFFFFF&&";
    EXPECT_SAME_BITS(ReadRadixNumber(wide, 11), -1.0L);
}

TEST(ReadRadixNumber, NullTextReadsAsZero)
{
    // Whatever count comes with it, a null text is never looked into.
    const size_t counts[] = {0, 1, 2, 3, 8, 32767, SIZE_MAX / 2, SIZE_MAX};
    for (size_t count : counts)
        EXPECT_SAME_BITS(ReadRadixNumber(nullptr, count), 0.0L) << "count " << count;
}

} // namespace
