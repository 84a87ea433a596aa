// EXPECT_SAME_BITS(got, wanted): the two extended reals have the same bits, so
// the sign of zero counts. A failure prints both as hex floats, with their raw
// sign-and-exponent word and significand.
#ifndef DESKPULSE_EXPECT_SAME_BITS_H
#define DESKPULSE_EXPECT_SAME_BITS_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "extended_bits.h"

inline std::string HexFloatAndRawBits(ExtendedReal value)
{
    ExtendedBits bits = BitsOf(value);
    char raw[32];
    snprintf(raw, sizeof raw, "%04x:%016llx", bits.signAndExponent, static_cast<unsigned long long>(bits.significand));
    return HexFloat(value) + " (" + raw + ")";
}

inline testing::AssertionResult SameBitsAs(const char *gotExpression, const char *wantedExpression, ExtendedReal got,
                                           ExtendedReal wanted)
{
    if (SameBits(got, wanted))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << gotExpression << " differs in its bits from " << wantedExpression
                                       << "\n  wanted " << HexFloatAndRawBits(wanted) << "\n  got    "
                                       << HexFloatAndRawBits(got);
}

#define EXPECT_SAME_BITS(got, wanted) EXPECT_PRED_FORMAT2(SameBitsAs, got, wanted)

#endif
