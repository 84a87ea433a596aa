// The x87 control word, written from its fields, for the tests that set up or
// check the arithmetic of a thread. The field layout is the processor's:
//   bits 0-5    exception masks (invalid, denormal, zero divide, overflow,
//               underflow, precision); 1 = masked
//   bit 6       reserved; always reads as 1
//   bits 8-9    precision control: 00 24 bits, 10 53 bits, 11 64 bits
//   bits 10-11  rounding control: 00 nearest (ties to even), 01 down, 10 up,
//               11 toward zero
#ifndef DESKPULSE_X87_CONTROL_H
#define DESKPULSE_X87_CONTROL_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "../../src/args/args.h"

const uint16_t kAllExceptionsMasked = 0x3F << 0;
const uint16_t kReservedBit6 = 1 << 6;

const uint16_t kPrecisionField = 3 << 8;
const uint16_t kPrecision24Bits = 0 << 8;
const uint16_t kPrecision53Bits = 2 << 8;
const uint16_t kPrecision64Bits = 3 << 8;

const uint16_t kRoundingField = 3 << 10;
const uint16_t kRoundToNearest = 0 << 10;
const uint16_t kRoundDown = 1 << 10;
const uint16_t kRoundUp = 2 << 10;
const uint16_t kRoundTowardZero = 3 << 10;

// What the reader's arithmetic needs: everything masked, the full 64-bit
// significand, round to nearest.
const uint16_t kWantedExtendedWord = kAllExceptionsMasked | kReservedBit6 | kPrecision64Bits | kRoundToNearest;

// What a Windows main thread starts with: the same but 53-bit precision.
const uint16_t kWindowsStartWord = kAllExceptionsMasked | kReservedBit6 | kPrecision53Bits | kRoundToNearest;
static_assert(kWindowsStartWord == 0x027F, "a Windows main thread starts with the control word 0x027F");

// Puts the calling thread's x87 unit where Windows starts a main thread, so
// that only the program's own set-up can give the reader extended precision.
inline void LoadWindowsStartControlWord(void)
{
    LoadControlWord(kWindowsStartWord);
}

// "0x037f (masks 0x3f, precision 64 bits, rounding to nearest)", for failures.
inline std::string DescribeControlWord(uint16_t word)
{
    static const char *const kPrecisions[] = {"24 bits", "reserved", "53 bits", "64 bits"};
    static const char *const kRoundings[] = {"to nearest", "down", "up", "toward zero"};
    char text[96];
    snprintf(text, sizeof text, "0x%04x (masks 0x%02x, precision %s, rounding %s)", word, word & kAllExceptionsMasked,
             kPrecisions[(word & kPrecisionField) >> 8], kRoundings[(word & kRoundingField) >> 10]);
    return text;
}

#endif
