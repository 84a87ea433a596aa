// The delay conversion. It runs in the extended format the start-up set, so
// x + 1 and its rounding are each one x87 operation to nearest, ties to even.
#include "delay.h"

#include <cmath>

uint32_t DelayFromNumber(ExtendedReal number)
{
    ExtendedReal sum = number + 1.0L;

    // Out of range, clamped: a sum that rounds below 0 must not wrap into a
    // wait of days, nor -1 into 0xFFFFFFFF, which Sleep takes as forever; a sum
    // beyond the range must not wrap round to a short wait.
    if (!(sum > 0.5L))
        return 0; // rounds to 0 or below; 0.5 itself rounds to even 0
    if (sum >= 4294967294.5L)
        return kLongestDelay; // 4294967294.5 itself rounds to even 4294967294

    // rintl rounds in the current mode, which the start-up set to nearest-even.
    return static_cast<uint32_t>(rintl(sum));
}
