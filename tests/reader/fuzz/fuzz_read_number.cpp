// Fuzz target: the number reader on any argument text, its radix branch
// included, and the delay made from what it gives. The input is handed over
// with its length and no terminating zero, so a read past the end shows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../../../src/applet/delay.h"
#include "fuzz_checks.h"

// The reader skips these before the number, and nothing else.
static bool IsBlank(unsigned char byte)
{
    return byte == ' ' || byte == '\t' || byte == '\n';
}

// Reads the text built from a prefix, the input and a suffix, each exactly as
// long as it is.
static ExtendedReal ReadFramed(const char *prefix, size_t prefixSize, const uint8_t *data, size_t size,
                               unsigned char suffix, bool withSuffix)
{
    std::string framed(prefix, prefixSize);
    framed.append(reinterpret_cast<const char *>(data), size);
    if (withSuffix)
        framed.push_back(static_cast<char>(suffix));
    return ReadNumber(ExactCopy(framed).get(), framed.size());
}

static void CheckDelay(ExtendedReal value)
{
    uint32_t delay = DelayFromNumber(value);
    FUZZ_CHECK(delay <= kLongestDelay, "the delay never reaches the no-time-out value");
    if (IsZero(value))
        FUZZ_CHECK(delay == 1, "a number of zero waits 1 ms");
    if (value <= -1.5L)
        FUZZ_CHECK(delay == 0, "a sum of -0.5 or below gives no wait");
    if (value >= 4294967294.0L)
        FUZZ_CHECK(delay == kLongestDelay, "a sum beyond the range is held at the longest delay");
    if (value > -1.5L && value < 4294967293.0L) {
        ExtendedReal error = static_cast<ExtendedReal>(delay) - (value + 1.0L);
        FUZZ_CHECK(error <= 0.5L && error >= -0.5L, "in range the delay is the sum rounded to an integer");
    }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    SetExtendedArithmetic();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ExtendedReal value = ReadNumber(reinterpret_cast<const char *>(data), size);
    FUZZ_CHECK(IsFinite(value), "the value is finite and never NaN");

    size_t at = 0;
    while (at < size && IsBlank(data[at]))
        ++at;

    bool anyDigit = false, anyDecimalDigit = false, anyNonZeroDigit = false;
    for (size_t i = at; i < size; ++i) {
        anyDigit = anyDigit || IsAnyDigit(data[i]);
        anyDecimalDigit = anyDecimalDigit || (data[i] >= '0' && data[i] <= '9');
        anyNonZeroDigit = anyNonZeroDigit || (data[i] >= '1' && data[i] <= '9');
    }
    if (!anyDigit)
        FUZZ_CHECK(IsZero(value), "a text with no digit of any radix reads as zero");

    if (at < size && data[at] == '&') {
        ExtendedReal radix = ReadRadixNumber(reinterpret_cast<const char *>(data + at), size - at);
        FUZZ_CHECK(SameBits(value, radix), "a \"&\" after the blanks reads as the radix reader gives");
        FUZZ_CHECK(value >= kSmallestRadixValue && value <= kLargestRadixValue, "radix values are 64-bit");
        FUZZ_CHECK(static_cast<ExtendedReal>(static_cast<int64_t>(value)) == value, "radix values are integers");
        FUZZ_CHECK(!(IsZero(value) && IsNegative(value)), "a radix form never gives negative zero");
    } else {
        bool minus = at < size && data[at] == '-';
        FUZZ_CHECK(IsNegative(value) == minus, "the sign of the value is the sign written, zero included");
        if (!anyDecimalDigit || !anyNonZeroDigit)
            FUZZ_CHECK(IsZero(value), "without a non-zero decimal digit the value is zero");
        // A "-" in front of a text that begins with no sign and no "&" flips
        // the sign of its value and changes nothing else.
        if (at == size || (data[at] != '-' && data[at] != '+' && data[at] != '&')) {
            ExtendedReal flipped = ReadFramed("-", 1, data + at, size - at, 0, false);
            FUZZ_CHECK(SameBits(flipped, -ReadNumber(reinterpret_cast<const char *>(data + at), size - at)),
                       "a leading minus flips the sign and nothing else");
        }
    }

    // Nothing after the number counts, and the end of the text is no different
    // from a byte that cannot continue a number; blanks in front change nothing.
    FUZZ_CHECK(SameBits(ReadFramed("", 0, data, size, 0x01, true), value),
               "a byte of no meaning at the end changes nothing");
    FUZZ_CHECK(SameBits(ReadFramed(" ", 1, data, size, 0, false), value), "a blank in front changes nothing");

    CheckDelay(value);
    return 0;
}
