// The decimal number reader. The value of a decimal text is 0.d1d2...dn x 10^t;
// it is formed from its first 18 significant digits M as M x 10^k or M / 10^-k,
// one rounded operation, with 10^j built from a fixed table in a fixed order so
// that every text gives the same bits on every machine.
#include "args.h"
#include "power_tables.h"

// Digits past this many are dropped, not rounded: 10^18 - 1 < 2^63, so M
// converts to an extended real exactly.
static const int64_t kMaxSignificantDigits = 18;

// The exponent's digits stop counting here; a larger exponent counts as this.
static const int64_t kExponentCap = 9999;

// Scales at or beyond these lie outside the extended real's range (its largest
// value is about 1.19 x 10^4932, its smallest denormal about 3.6 x 10^-4951).
static const int64_t kOverflowScale = 4933;
static const int64_t kUnderflowScale = -4933;

// What a number of 10^4932 or more reads as: 2^127, the value this reader has
// always given for an overflow; finite, so the delay arithmetic stays ordinary,
// and far beyond the longest delay, so the delay clamps (not infinity, nor the
// largest extended real).
static const ExtendedReal kOverflowValue = 0x1p127L;

struct DecimalReading {
    const unsigned char *text;
    size_t length;
    size_t next;              // the first byte not yet taken
    bool negative;            // the number began with "-"
    bool anyDigit;            // a digit was read, before or after the point
    uint64_t significand;     // M: the first 18 significant digits
    int64_t significantCount; // n: all significant digits, dropped ones too
    int64_t pointPosition;    // p: significant digits before the point
    int64_t exponent;         // x: within -9999..9999
};

static bool AtEnd(const DecimalReading *reading)
{
    return reading->next >= reading->length;
}

static unsigned char Peek(const DecimalReading *reading)
{
    return reading->text[reading->next];
}

static bool IsDecimalDigit(unsigned char byte)
{
    return byte >= '0' && byte <= '9';
}

// Blanks: takes spaces, tabs and line feeds before the number; a carriage
// return is no blank.
static void SkipBlanks(DecimalReading *reading)
{
    while (!AtEnd(reading) && (Peek(reading) == ' ' || Peek(reading) == '\t' || Peek(reading) == '\n'))
        ++reading->next;
}

// Sign: takes at most one "+" or "-"; whatever follows it must be a digit or
// the point, else the digits find nothing.
static void ReadSign(DecimalReading *reading)
{
    if (AtEnd(reading))
        return;
    if (Peek(reading) == '-' || Peek(reading) == '+') {
        reading->negative = Peek(reading) == '-';
        ++reading->next;
    }
}

// Digits: takes digits and the first point. Leading zeros count for nothing
// (after the point they lower p); significant digits past the 18th only
// raise n.
static void ReadDigitsAndPoint(DecimalReading *reading)
{
    bool pointRead = false;
    while (!AtEnd(reading)) {
        unsigned char byte = Peek(reading);
        if (byte == '.' && !pointRead) {
            pointRead = true;
            reading->pointPosition = reading->significantCount;
        } else if (IsDecimalDigit(byte)) {
            reading->anyDigit = true;
            if (byte == '0' && reading->significantCount == 0) {
                if (pointRead)
                    --reading->pointPosition;
            } else if (reading->significantCount < kMaxSignificantDigits) {
                ++reading->significantCount;
                reading->significand = reading->significand * 10 + (byte - '0');
            } else {
                // Past the 18th a digit only raises n: take the rest of the run
                // at once, so a long text costs little more than a scan.
                size_t runEnd = reading->next;
                while (runEnd < reading->length && IsDecimalDigit(reading->text[runEnd]))
                    ++runEnd;
                reading->significantCount += static_cast<int64_t>(runEnd - reading->next);
                reading->next = runEnd;
                continue;
            }
        } else {
            break;
        }
        ++reading->next;
    }
    if (!pointRead)
        reading->pointPosition = reading->significantCount;
}

// Exponent: takes "E", "e", "D" or "d", one optional sign, then digits, capped
// at 9999. A letter with no digits behind it gives an exponent of 0.
static void ReadExponent(DecimalReading *reading)
{
    if (AtEnd(reading))
        return;
    unsigned char letter = Peek(reading);
    if (letter != 'E' && letter != 'e' && letter != 'D' && letter != 'd')
        return;
    ++reading->next;

    bool negativeExponent = false;
    if (!AtEnd(reading) && (Peek(reading) == '+' || Peek(reading) == '-')) {
        negativeExponent = Peek(reading) == '-';
        ++reading->next;
    }

    int64_t exponent = 0;
    while (!AtEnd(reading) && IsDecimalDigit(Peek(reading))) {
        exponent = exponent * 10 + (Peek(reading) - '0');
        if (exponent > kExponentCap)
            exponent = kExponentCap;
        ++reading->next;
    }
    reading->exponent = negativeExponent ? -exponent : exponent;
}

// 10^j for j >= 1: the start value (10^4096 when j exceeds it), times the exact
// 10^(r mod 8), times the table's 10^(8 x 2^i) for each set bit i of r div 8,
// from bit 0 up, each product rounded. Infinite from j = 4933 on.
static ExtendedReal PowerOfTen(int64_t power)
{
    ExtendedReal start = 1.0L;
    int64_t rest = power;
    if (power > kLargestTablePower) {
        start = kLargePowers[9];
        rest = power - kLargestTablePower;
    }

    ExtendedReal partial = kSmallPowers[rest % 8];
    int64_t bits = rest / 8;
    for (int i = 0; bits != 0; ++i, bits >>= 1) {
        if (bits & 1)
            partial *= kLargePowers[i];
    }
    return start * partial;
}

// Scale: takes the digits read; judges the scale t, then scales M by one
// rounded multiply or divide.
static ExtendedReal ScaleSignificand(const DecimalReading *reading)
{
    int64_t scale = reading->pointPosition + reading->exponent;
    if (scale >= kOverflowScale)
        return kOverflowValue;
    if (scale <= kUnderflowScale)
        return 0.0L;

    int64_t keptDigits =
        reading->significantCount < kMaxSignificantDigits ? reading->significantCount : kMaxSignificantDigits;
    int64_t power = scale - keptDigits;
    ExtendedReal significand = static_cast<ExtendedReal>(static_cast<int64_t>(reading->significand));
    if (power > 0)
        return significand * PowerOfTen(power);
    if (power < 0)
        return significand / PowerOfTen(-power);
    return significand;
}

// Magnitude: takes the text after the blanks and the sign; digits, then the
// exponent, then the scale, stopping early when there is no digit or only
// zeros.
static ExtendedReal ReadDecimalMagnitude(DecimalReading *reading)
{
    ReadDigitsAndPoint(reading);
    if (!reading->anyDigit)
        return 0.0L; // no digits: nothing more is looked at
    ReadExponent(reading);
    if (reading->significantCount == 0)
        return 0.0L; // only zeros, whatever the exponent
    return ScaleSignificand(reading);
}

// The dispatcher: takes the whole text; the blanks, then either the radix
// reader or the sign and the decimal magnitude.
ExtendedReal ReadNumber(const char *text, size_t length)
{
    DecimalReading reading = {};
    reading.text = reinterpret_cast<const unsigned char *>(text);
    reading.length = text ? length : 0;

    SkipBlanks(&reading);

    // A "&" right after the blanks begins a radix form; behind a sign it does not.
    if (!AtEnd(&reading) && Peek(&reading) == '&')
        return ReadRadixNumber(text + reading.next, reading.length - reading.next);

    ReadSign(&reading);
    ExtendedReal magnitude = ReadDecimalMagnitude(&reading);

    // The sign goes on last, so "-0" and "-" give negative zero.
    return reading.negative ? -magnitude : magnitude;
}
