// The powers of ten that the decimal reader scales by. Every 10^j it needs is
// built from these in a fixed order (see PowerOfTen in read_number.cpp), so
// that a text gives the same bits on every machine.
#ifndef DESKPULSE_POWER_TABLES_H
#define DESKPULSE_POWER_TABLES_H

#include "args.h"

// kSmallPowers[i] is 10^i, i = 0 to 7: integers, each exact in 32 bits, so
// the first factor of every power is exact.
static const uint32_t kSmallPowers[8] = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000,
};

// kLargePowers[i] is 10^(8 x 2^i), i = 0 to 9: each the extended real nearest
// to the exact power, ties to even (10^8 and 10^16 are exact; the rest are
// rounded once, from the exact integer, never built from each other).
static const ExtendedReal kLargePowers[10] = {
    0x1.7d78400000000000p+26L,    // 10^8
    0x1.1c37937e08000000p+53L,    // 10^16
    0x1.3b8b5b5056e16b3cp+106L,   // 10^32
    0x1.84f03e93ff9f4daap+212L,   // 10^64
    0x1.27748f9301d319c0p+425L,   // 10^128
    0x1.54fdd7f73bf3bd1cp+850L,   // 10^256
    0x1.c633415d4c1d238ep+1700L,  // 10^512
    0x1.92eceb0d02ea182ep+3401L,  // 10^1024
    0x1.3d1676bb8a7abbcap+6803L,  // 10^2048
    0x1.88c0a40514412f36p+13606L, // 10^4096
};

// The largest power in the table: exponents beyond it start from it.
static const int64_t kLargestTablePower = 4096;

#endif
