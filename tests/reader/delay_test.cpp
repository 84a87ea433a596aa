// The number plus one, rounded with ties to even and clamped, as the delay.
#include <gtest/gtest.h>

#include "../../src/applet/delay.h"
#include "expect_same_bits.h"
#include "x87_control.h"

namespace {

struct DelayCase {
    ExtendedReal number;
    uint32_t delay;
};

const DelayCase kDelayCases[] = {
    {0.0L, 1},
    {-0.0L, 1},
    {500.0L, 501},
    {0.5L, 2},                            // 1.5 -> 2
    {1.5L, 2},                            // 2.5 -> 2, ties to even
    {2.5L, 4},                            // 3.5 -> 4
    {-0.5L, 0},                           // 0.5 -> 0
    {-1.5L, 0},                           // -0.5 -> 0
    {-1.0L, 0},                           // 0
    {-0.4L, 1},                           // 0.6 -> 1
    {0x1.0000000000000002p-1L - 1.0L, 1}, // just above 0.5 -> 1
    {-2.0L, 0},                           // -1 must not become "forever"
    {-3.0L, 0},                           // -2 must not become a 49-day wait
    {-0x1p127L, 0},
    {4294967293.0L, 4294967294u},
    {4294967292.5L, 4294967294u}, // 4294967293.5 -> 4294967294
    {4294967293.5L, 4294967294u}, // 4294967294.5 -> 4294967294, even
    {4294967294.0L, 4294967294u}, // 4294967295 would be "forever"
    {4294967295.0L, 4294967294u}, // 4294967296 must not wrap to 0
    {0x1p127L, 4294967294u},
    {0x1p64L, 4294967294u},
    {0.4L, 1}, // 1.4 -> 1
    {0x1p-16445L, 1},
};

TEST(DelayFromNumber, RoundsTiesToEvenAndClamps)
{
    for (const DelayCase &c : kDelayCases) {
        uint32_t got = DelayFromNumber(c.number);
        EXPECT_EQ(got, c.delay) << "number " << HexFloat(c.number);
    }
}

// Whatever precision and rounding a thread starts with, the set-up leaves it
// at the word the reader needs: 64-bit significand, round to nearest, every
// exception masked. Masks stay set in every start word: unmasking one with
// its flag raised would trap at the next arithmetic instruction.
TEST(SetExtendedArithmetic, LoadsTheWholeWordFromAnyStart)
{
    const uint16_t precisions[] = {kPrecision24Bits, kPrecision53Bits, kPrecision64Bits};
    const uint16_t roundings[] = {kRoundToNearest, kRoundDown, kRoundUp, kRoundTowardZero};
    for (uint16_t precision : precisions) {
        for (uint16_t rounding : roundings) {
            uint16_t start = kAllExceptionsMasked | kReservedBit6 | precision | rounding;
            LoadControlWord(start);
            SetExtendedArithmetic();
            uint16_t got = CurrentControlWord();
            EXPECT_EQ(got, kWantedExtendedWord)
                << "from " << DescribeControlWord(start) << "\n  wanted " << DescribeControlWord(kWantedExtendedWord)
                << "\n  got    " << DescribeControlWord(got);
        }
    }
}

TEST(SetExtendedArithmetic, LeavesTheWindowsStartPrecisionBehind)
{
    // At the Windows start word's 53-bit precision, 1.50000000000000001 + 1
    // rounds to 2.5 and the delay to 2 ms; with the full 64-bit significand
    // the sum stays above 2.5 and rounds up to 3.
    LoadWindowsStartControlWord();
    SetExtendedArithmetic();
    EXPECT_EQ(CurrentControlWord(), kWantedExtendedWord) << DescribeControlWord(CurrentControlWord());

    const char text[] = "1.50000000000000001";
    ExtendedReal number = ReadNumber(text, sizeof text - 1);
    EXPECT_SAME_BITS(number, 0x1.80000000000000b8p+0L);
    EXPECT_EQ(DelayFromNumber(number), 3u);
}

} // namespace
