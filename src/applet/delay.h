// Turning the number read from the command line into the delay in milliseconds.
#ifndef DESKPULSE_DELAY_H
#define DESKPULSE_DELAY_H

#include "../args/args.h"

// The longest delay: the next 32-bit value, 0xFFFFFFFF, would mean "forever"
// to Sleep.
const uint32_t kLongestDelay = 4294967294u;

// The number plus one, rounded to an integer with ties to even, clamped into
// 0 .. kLongestDelay.
uint32_t DelayFromNumber(ExtendedReal number);

#endif
