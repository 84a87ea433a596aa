// The radix number reader: "&" then an optional radix letter, digits and an
// optional suffix, as in "&H1F4" for 500. The digits fill an unsigned 64-bit
// accumulator, which the sign rules then read as a 16-, 32- or 64-bit two's-
// complement number, or as it stands.
#include "args.h"

enum RadixSuffix {
    kNoSuffix,
    kPercentSuffix,   // "%"
    kAmpersandSuffix, // "&"
    kDoubleAmpersand, // "&&"
    kQuestionSuffix,  // one to three "?": read the value unsigned
};

struct RadixReading {
    const unsigned char *text;
    size_t count;
    size_t next;
    unsigned radix;
    unsigned digitWidth; // bits per digit: 4, 3 or 1
    uint64_t accumulator;
    bool leadingZero; // the first digit was 0
    RadixSuffix suffix;
};

// The radix letters, both cases, compared exactly. Any other byte after the
// "&" means octal and is itself read as the first digit.
struct RadixLetter {
    unsigned char letter;
    unsigned radix;
    unsigned digitWidth;
};
// clang-format off: one line a radix
static const RadixLetter kRadixLetters[] = {
    {'H', 16, 4}, {'h', 16, 4}, {'O', 8, 3}, {'o', 8, 3}, {'Q', 8, 3}, {'q', 8, 3}, {'B', 2, 1}, {'b', 2, 1},
};
// clang-format on

static const unsigned kNoValue = 0xFF;

static const uint64_t k2To15 = uint64_t(1) << 15;
static const uint64_t k2To16 = uint64_t(1) << 16;
static const uint64_t k2To31 = uint64_t(1) << 31;
static const uint64_t k2To32 = uint64_t(1) << 32;
static const uint64_t k2To63 = uint64_t(1) << 63;

static bool AtEnd(const RadixReading *reading)
{
    return reading->next >= reading->count;
}

static unsigned char Peek(const RadixReading *reading)
{
    return reading->text[reading->next];
}

// "0"-"9" are 0-9 and letters 10-35, lower case folded; nothing else, codes
// from 128 up included, has a value.
static unsigned DigitValue(unsigned char byte)
{
    if (byte >= 'a' && byte <= 'z')
        byte = static_cast<unsigned char>(byte - 'a' + 'A');
    if (byte >= '0' && byte <= '9')
        return byte - '0';
    if (byte >= 'A' && byte <= 'Z')
        return byte - 'A' + 10;
    return kNoValue;
}

static bool NextIsDigit(const RadixReading *reading, unsigned *value)
{
    if (AtEnd(reading))
        return false;
    *value = DigitValue(Peek(reading));
    return *value < reading->radix;
}

// Radix letter: takes the "&" and the radix letter, if there is one; fails
// when nothing follows the "&".
static bool ReadRadixLetter(RadixReading *reading)
{
    ++reading->next;
    if (AtEnd(reading))
        return false;
    reading->radix = 8;
    reading->digitWidth = 3;
    for (const RadixLetter &entry : kRadixLetters) {
        if (Peek(reading) == entry.letter) {
            reading->radix = entry.radix;
            reading->digitWidth = entry.digitWidth;
            ++reading->next;
            break;
        }
    }
    return true;
}

// Digits: takes at least one digit of the radix; fails when there is none, or
// when a shift would push a 1-bit out of the 64-bit accumulator.
static bool ReadDigits(RadixReading *reading)
{
    unsigned value;
    if (!NextIsDigit(reading, &value))
        return false;
    reading->accumulator = value;
    reading->leadingZero = value == 0;
    ++reading->next;

    while (NextIsDigit(reading, &value)) {
        if ((reading->accumulator >> (64 - reading->digitWidth)) != 0)
            return false;
        reading->accumulator = (reading->accumulator << reading->digitWidth) + value;
        ++reading->next;
    }
    return true;
}

// Suffix: takes the byte or two after the digits; anything else is no suffix.
static void ReadSuffix(RadixReading *reading)
{
    reading->suffix = kNoSuffix;
    if (AtEnd(reading))
        return;
    switch (Peek(reading)) {
    case '%':
        reading->suffix = kPercentSuffix;
        break;
    case '?':
        reading->suffix = kQuestionSuffix;
        break;
    case '&':
        ++reading->next;
        reading->suffix = !AtEnd(reading) && Peek(reading) == '&' ? kDoubleAmpersand : kAmpersandSuffix;
        break;
    default:
        break;
    }
}

static int64_t TwosComplement64(uint64_t value)
{
    return value >= k2To63 ? -static_cast<int64_t>(~value) - 1 : static_cast<int64_t>(value);
}

// Sign rules: how the accumulator v becomes the signed result. The first rule
// whose condition holds decides:
//
//   condition                         result
//   "?" suffix                        v; fails when v >= 2^63
//   first digit 0                     v as 64-bit two's complement
//   v >= 2^32                         v as 64-bit two's complement
//   "&&" suffix                       v
//   2^16 <= v < 2^32                  v as 32-bit two's complement ("&", "%" no matter)
//   v < 2^16, "&" suffix              v
//   v < 2^16, no suffix or "%"        v as 16-bit two's complement
//
// So a leading zero turns off the 16- and 32-bit readings, "&" the 16-bit one,
// "&&" both, and "?" all three, failing where 64 bits would read negative.
static bool ApplySignRules(const RadixReading *reading, int64_t *result)
{
    uint64_t value = reading->accumulator;
    if (reading->suffix == kQuestionSuffix) {
        // Unsigned: a value that would read negative in 64 bits fails.
        if (value >= k2To63)
            return false;
        *result = static_cast<int64_t>(value);
    } else if (reading->leadingZero || value >= k2To32) {
        *result = TwosComplement64(value);
    } else if (reading->suffix == kDoubleAmpersand) {
        *result = static_cast<int64_t>(value);
    } else if (value >= k2To16) {
        *result =
            value >= k2To31 ? static_cast<int64_t>(value) - static_cast<int64_t>(k2To32) : static_cast<int64_t>(value);
    } else if (reading->suffix == kAmpersandSuffix) {
        *result = static_cast<int64_t>(value);
    } else {
        *result =
            value >= k2To15 ? static_cast<int64_t>(value) - static_cast<int64_t>(k2To16) : static_cast<int64_t>(value);
    }
    return true;
}

ExtendedReal ReadRadixNumber(const char *ampersand, size_t count)
{
    RadixReading reading = {};
    reading.text = reinterpret_cast<const unsigned char *>(ampersand);
    reading.count = ampersand ? count : 0;
    if (reading.count == 0)
        return 0.0L;

    int64_t result;
    if (!ReadRadixLetter(&reading) || !ReadDigits(&reading))
        return 0.0L;
    ReadSuffix(&reading);
    if (!ApplySignRules(&reading, &result))
        return 0.0L;

    // Every signed 64-bit integer is exact in the extended real.
    return static_cast<ExtendedReal>(result);
}
