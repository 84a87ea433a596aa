// The x87 settings that the number reader and the delay conversion rely on.
// A Windows main thread starts with precision control at 53 bits (0x027F), so
// the start-up loads the extended control word before any arithmetic.
#include "args.h"

void SetExtendedArithmetic(void)
{
    LoadControlWord(kExtendedControlWord);
}

uint16_t CurrentControlWord(void)
{
    uint16_t controlWord;
    __asm__ __volatile__("fnstcw %0" : "=m"(controlWord));
    return controlWord;
}
