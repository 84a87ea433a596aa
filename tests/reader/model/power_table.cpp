// Prints the reader's powers-of-ten table as it was compiled, one entry a
// line: "small <i> <value>" for 10^i and "large <i> <raw>" for 10^(8 x 2^i),
// <raw> being the sign-and-exponent word and the significand, "ssss:mmmm...".
// check_power_table.py holds each against the exact power.
#include <cinttypes>
#include <cstdio>

#include "../../../src/args/power_tables.h"
#include "../extended_bits.h"

int main(void)
{
    for (unsigned i = 0; i < sizeof kSmallPowers / sizeof kSmallPowers[0]; ++i)
        printf("small %u %" PRIu32 "\n", i, kSmallPowers[i]);
    for (unsigned i = 0; i < sizeof kLargePowers / sizeof kLargePowers[0]; ++i) {
        ExtendedBits bits = BitsOf(kLargePowers[i]);
        printf("large %u %04x:%016" PRIx64 "\n", i, bits.signAndExponent, bits.significand);
    }
    return 0;
}
