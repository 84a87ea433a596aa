// What every fuzz target checks, whatever the input: reading the bits of an
// extended real, and a check that stops the run with a message when it fails.
#ifndef DESKPULSE_FUZZ_CHECKS_H
#define DESKPULSE_FUZZ_CHECKS_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../../../src/args/args.h"
#include "../exact_copy.h"
#include "../extended_bits.h"

// The largest integer the radix reader can give and the smallest: a signed
// 64-bit value, exact in the extended real.
const ExtendedReal kLargestRadixValue = 0x1.fffffffffffffffep+62L; // 2^63 - 1
const ExtendedReal kSmallestRadixValue = -0x1p63L;

// Stops the run (libFuzzer saves the input) when the property fails.
#define FUZZ_CHECK(condition, what)                                                                                    \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            fprintf(stderr, "fuzz check failed: %s (%s, line %d)\n", what, #condition, __LINE__);                      \
            abort();                                                                                                   \
        }                                                                                                              \
    } while (0)

inline bool IsFinite(ExtendedReal value)
{
    return (BitsOf(value).signAndExponent & 0x7FFF) != 0x7FFF;
}

inline bool IsNegative(ExtendedReal value)
{
    return (BitsOf(value).signAndExponent & 0x8000) != 0;
}

inline bool IsZero(ExtendedReal value)
{
    return BitsOf(value).significand == 0 && (BitsOf(value).signAndExponent & 0x7FFF) == 0;
}

// A byte that can be a digit in some radix: 0-9, A-Z, a-z.
inline bool IsAnyDigit(unsigned char byte)
{
    return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
}

#endif
