// The number plus one, rounded with ties to even and clamped, as the delay.
#include <gtest/gtest.h>

#include "../../src/applet/delay.h"
#include "extended_bits.h"

namespace {

struct DelayCase {
    ExtendedReal number;
    uint32_t delay;
};

const DelayCase kDelayCases[] = {
    {0.0L, 1},
    {-0.0L, 1},
    {500.0L, 501},
    {0.5L, 2},          // 1.5 -> 2
    {1.5L, 2},          // 2.5 -> 2, ties to even
    {2.5L, 4},          // 3.5 -> 4
    {-0.5L, 0},         // 0.5 -> 0
    {-1.5L, 0},         // -0.5 -> 0
    {-1.0L, 0},         // 0
    {-0.4L, 1},         // 0.6 -> 1
    {0x1.0000000000000002p-1L - 1.0L, 1}, // just above 0.5 -> 1
    {-2.0L, 0},         // -1 must not become "forever"
    {-3.0L, 0},         // -2 must not become a 49-day wait
    {-0x1p127L, 0},
    {4294967293.0L, 4294967294u},
    {4294967292.5L, 4294967294u}, // 4294967293.5 -> 4294967294
    {4294967293.5L, 4294967294u}, // 4294967294.5 -> 4294967294, even
    {4294967294.0L, 4294967294u}, // 4294967295 would be "forever"
    {4294967295.0L, 4294967294u}, // 4294967296 must not wrap to 0
    {0x1p127L, 4294967294u},
    {0x1p64L, 4294967294u},
    {0.4L, 1},          // 1.4 -> 1
    {0x1p-16445L, 1},
};

TEST(DelayFromNumber, RoundsTiesToEvenAndClamps)
{
    for (const DelayCase &c : kDelayCases) {
        uint32_t got = DelayFromNumber(c.number);
        EXPECT_EQ(got, c.delay) << "number " << HexFloat(c.number);
    }
}

} // namespace

namespace {

TEST(SetExtendedArithmetic, LeavesTheWindowsStartPrecisionBehind)
{
    // A Windows main thread starts at 53-bit precision (control word 0x027F).
    // 1.50000000000000001 + 1 then rounds to 2.5 and the delay to 2 ms; with
    // the full 64-bit significand the sum stays above 2.5 and rounds up to 3.
    uint16_t windowsStart = 0x027F;
    __asm__ __volatile__("fldcw %0" : : "m"(windowsStart));
    SetExtendedArithmetic();
    EXPECT_EQ(CurrentControlWord(), kExtendedControlWord);

    const char text[] = "1.50000000000000001";
    ExtendedReal number = ReadNumber(text, sizeof text - 1);
    EXPECT_TRUE(SameBits(number, 0x1.80000000000000b8p+0L)) << "got " << HexFloat(number);
    EXPECT_EQ(DelayFromNumber(number), 3u);
}

} // namespace
