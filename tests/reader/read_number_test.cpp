// The decimal number reader, text to bits. Expected values were worked out by
// exact rational arithmetic, each rounded product rounded to a 64-bit
// significand with ties to even, in the order the reader multiplies.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../../src/args/args.h"
#include "exact_copy.h"
#include "expect_same_bits.h"

namespace {

struct NumberCase {
    std::string text;
    ExtendedReal expected;
};

const ExtendedReal kNegativeZero = -0.0L;

const NumberCase kNumberCases[] = {
    // no number at all
    {"", 0.0L},
    {"abc", 0.0L},
    {".", 0.0L},
    {"\r5", 0.0L},
    {"   ", 0.0L},
    {"e5", 0.0L},
    {".e5", 0.0L},
    // signs
    {"-", kNegativeZero},
    {"-0", kNegativeZero},
    {"- 1", kNegativeZero},
    {"+-1", 0.0L},
    {"--1", kNegativeZero},
    {"-&H10", kNegativeZero},
    {"-&", kNegativeZero},
    {"+.5", 0.5L},
    {"-7", -7.0L},
    {"-.e5", kNegativeZero},
    // digits and the point
    {"5.", 5.0L},
    {"5.e1", 50.0L},
    {"1.2.3", 0x1.3333333333333334p+0L},
    {"1.2", 0x1.3333333333333334p+0L},
    {"12abc", 12.0L},
    {" 7", 7.0L},
    {"\t \n7", 7.0L},
    {"500 600", 500.0L},
    {"00012", 12.0L},
    {"0.000", 0.0L},
    {"0e99999", 0.0L},
    {"-0.000e5", kNegativeZero},
    {"00.05", 0x1.999999999999999ap-5L},
    {".05", 0x1.999999999999999ap-5L},
    {"500", 500.0L},
    {"\xB5\x35", 0.0L}, // a byte above 0x7F, then the digit 5
    // exponents
    {"1e", 1.0L},
    {"1e+", 1.0L},
    {"1e-", 1.0L},
    {"1ex", 1.0L},
    {"1ee3", 1.0L},
    {"1e+-3", 1.0L},
    {"1e3.5", 1000.0L},
    {"1E3", 1000.0L},
    {"1e-3", 0x1.0624dd2f1a9fbe76p-10L},
    {"1d2", 100.0L},
    {"1D-2", 0x1.47ae147ae147ae14p-7L},
    {"1e 2", 1.0L},
    // 18 significant digits kept, the rest dropped, not rounded
    {"1234567890123456789012", 0x1.0bb448ec2f60805cp+70L}, // 1234567890123456780032
    {"12345678901234567890.5", 0x1.56a95319d63e14f0p+63L}, // 12345678901234567800
    {"3.000000000000000000000000001", 3.0L},
    {"999999999999999999", 0x1.bc16d674ec7fffe0p+59L},  // 10^18 - 1, exact
    {"9999999999999999999", 0x1.158e460913cfffecp+63L}, // (10^18 - 1) x 10
    {"0.000000000000000000000000123456789012345678999", 0x1.31aa094e075f2b34p-83L},
    // the scale limits
    {"9.9e4931", 0x1.aa0bb3ab7ed26dcap+16383L},
    {"1e4932", 0x1p127L},
    {"-1e5000", -0x1p127L},
    {"1e10000", 0x1p127L},
    {"1e99999", 0x1p127L},
    {"1e65536", 0x1p127L},
    {"1e-65536", 0.0L},
    {"-1e-65536", kNegativeZero},
    {"1e-4932", 0x261247c8f29357f0p-16445L}, // a denormal
    {"1e-4933", 0.0L},                       // t in range, 10^4933 infinite
    {"123456789012345678e-4940", 0.0L},
    {"1e4931", 0x1.584784422d97f148p+16380L},
    {"5e-4932", 0x1.7cb6cdd979c16f62p-16382L}, // just above the smallest normal
    // around the table's largest power, where the start value changes
    {"1e4096", 0x1.88c0a40514412f36p+13606L},
    {"1e4097", 0x1.eaf0cd0659517b04p+13609L},
    {"1e-4096", 0x1.4dba0991a59d3fbcp-13607L},
    {"1e-4097", 0x1.0afb3adaeae432fcp-13610L},
};

TEST(ReadNumber, TextGivesExactBits)
{
    for (const NumberCase &c : kNumberCases) {
        ExactText text = ExactCopy(c.text);
        EXPECT_SAME_BITS(ReadNumber(text.get(), c.text.size()), c.expected)
            << "text " << testing::PrintToString(c.text);
    }
}

TEST(ReadNumber, NeverReadsPastTheLength)
{
    // The bytes past the length would change the number if they were read.
    const char text[] = "12345e2";
    const struct {
        size_t length;
        ExtendedReal expected;
    } cases[] = {{0, 0.0L}, {1, 1.0L}, {3, 123.0L}, {5, 12345.0L}, {6, 12345.0L}, {7, 1234500.0L}};
    for (const auto &c : cases)
        EXPECT_SAME_BITS(ReadNumber(text, c.length), c.expected) << "length " << c.length;
}

TEST(ReadNumber, NullTextIsTheEmptyText)
{
    // Whatever length comes with it, a null text is never looked into.
    const size_t lengths[] = {0, 1, 2, 19, 32767, SIZE_MAX / 2, SIZE_MAX};
    for (size_t length : lengths)
        EXPECT_SAME_BITS(ReadNumber(nullptr, length), 0.0L) << "length " << length;
}

TEST(ReadNumber, HugeTextsSaturateOrVanish)
{
    // 25,000 sevens and e9999: t = 34999, far past the limit.
    std::string sevens(25000, '7');
    std::string big = sevens + "e9999";
    EXPECT_SAME_BITS(ReadNumber(ExactCopy(big).get(), big.size()), 0x1p127L);

    // A point, 25,000 zeros, then 1e-9999: t = -34999.
    std::string tiny = "." + std::string(25000, '0') + "1e-9999";
    EXPECT_SAME_BITS(ReadNumber(ExactCopy(tiny).get(), tiny.size()), 0.0L);

    // 14,000 sevens and e-9999 bring t back into range (t = 4001): only the
    // first 18 digits count, so this is 777777777777777777 x 10^3983.
    std::string scaledBack = std::string(14000, '7') + "e-9999";
    EXPECT_SAME_BITS(ReadNumber(ExactCopy(scaledBack).get(), scaledBack.size()), 0x1.97ce37e26e89e630p+13290L);

    // Texts beyond the platform's 32,767-byte command line read by the same
    // rules: 40,000 zeros, then 5.
    std::string longZeros = std::string(40000, '0') + "5";
    EXPECT_SAME_BITS(ReadNumber(ExactCopy(longZeros).get(), longZeros.size()), 5.0L);
}

} // namespace
