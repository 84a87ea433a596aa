// Bit-exact comparison and printing of extended reals for the tests: the sign
// of zero counts, and a value prints as the hex float literal that the tables
// are written in, so a failure shows what was wanted and what came.
#ifndef DESKPULSE_EXTENDED_BITS_H
#define DESKPULSE_EXTENDED_BITS_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "../../src/args/args.h"

struct ExtendedBits {
    uint64_t significand; // explicit integer bit at the top
    uint16_t signAndExponent;
};

inline ExtendedBits BitsOf(ExtendedReal value)
{
    unsigned char bytes[sizeof(ExtendedReal)] = {};
    memcpy(bytes, &value, sizeof value);
    ExtendedBits bits;
    memcpy(&bits.significand, bytes, 8);
    memcpy(&bits.signAndExponent, bytes + 8, 2);
    return bits;
}

inline bool SameBits(ExtendedReal a, ExtendedReal b)
{
    ExtendedBits x = BitsOf(a), y = BitsOf(b);
    return x.significand == y.significand && x.signAndExponent == y.signAndExponent;
}

// "0x1.<63 bits>p+E" for normal numbers, "0x<significand>p-16445" for
// denormals, "0x0p+0" for zero, each with its sign.
inline std::string HexFloat(ExtendedReal value)
{
    ExtendedBits bits = BitsOf(value);
    const char *sign = (bits.signAndExponent & 0x8000) ? "-" : "";
    int biased = bits.signAndExponent & 0x7FFF;
    char text[64];
    if (biased == 0x7FFF) {
        snprintf(text, sizeof text, "%s%s", sign, (bits.significand << 1) ? "nan" : "inf");
    } else if (biased == 0 && bits.significand == 0) {
        snprintf(text, sizeof text, "%s0x0p+0", sign);
    } else if (biased == 0) {
        snprintf(text, sizeof text, "%s0x%llxp-16445", sign, static_cast<unsigned long long>(bits.significand));
    } else {
        snprintf(text, sizeof text, "%s0x1.%016llxp%+d", sign, static_cast<unsigned long long>(bits.significand << 1),
                 biased - 16383);
    }
    return text;
}

#endif
