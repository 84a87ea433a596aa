// Linked by the executable's own lld rule, with the product's compile flags:
// code that needs the compiler's helpers from libgcc. 32-bit x86 has no
// 64-bit division, so GCC calls __udivdi3, __umoddi3, __divdi3 and __moddi3
// for it; and a function whose frame is larger than a page (4 KiB) first
// touches its stack a page at a time through ___chkstk_ms. Without libgcc on
// the link each of these is an unresolved symbol.
//
// Prints one line per result and ends with exit code 0 when all are right,
// 1 otherwise.
#include <cstdint>

#include <windows.h>

namespace {

// The operands, made by hand so that every result is known: the dividends
// are kDivisor × quotient + kRemainder, the unsigned one above 2^63 so that
// its top bit counts. Volatile, so that the compiler divides at run time.
volatile uint64_t unsignedDividend = 0xFEDCBA9EF80A3D6Dull; // 0x100000007 × 0xFEDCBA98 + 0x12345
volatile int64_t signedDividend = -0x7EDCBA9B780A3D6Dll;    // −(0x100000007 × 0x7EDCBA98 + 0x12345)
volatile uint64_t unsignedDivisor = 0x100000007ull;
volatile int64_t signedDivisor = 0x100000007ll;

void Write(const char *text)
{
    DWORD length = 0;
    while (text[length] != '\0')
        ++length;
    DWORD written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, nullptr);
}

void WriteHex(uint64_t value)
{
    char digits[19] = "0x";
    for (int i = 0; i < 16; ++i)
        digits[2 + i] = "0123456789abcdef"[(value >> (60 - 4 * i)) & 0xF];
    digits[18] = '\0';
    Write(digits);
}

// Fills and sums a 5 KiB frame: 20 rounds of the bytes 0 to 255 sum to
// 20 × 32640 = 652800.
__attribute__((noinline)) uint32_t SumOfLargeFrame(void)
{
    volatile uint8_t bytes[5 * 1024];
    for (uint32_t i = 0; i < sizeof bytes; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < sizeof bytes; ++i)
        sum += bytes[i];
    return sum;
}

bool Check(const char *what, uint64_t wanted, uint64_t got)
{
    Write(wanted == got ? "ok   " : "FAIL ");
    Write(what);
    Write(": wanted ");
    WriteHex(wanted);
    Write(", got ");
    WriteHex(got);
    Write("\r\n");
    return wanted == got;
}

} // namespace

// Named as the entry point by the fixture's link; like the program's own,
// it realigns the stack that Windows hands over.
extern "C" __attribute__((force_align_arg_pointer, noreturn)) void HelperFixtureEntry(void)
{
    // C++ division truncates toward zero, and the remainder has the sign of
    // the dividend.
    bool right = Check("unsigned 64-bit quotient (__udivdi3)", 0xFEDCBA98, unsignedDividend / unsignedDivisor);
    right &= Check("unsigned 64-bit remainder (__umoddi3)", 0x12345, unsignedDividend % unsignedDivisor);
    right &= Check("signed 64-bit quotient (__divdi3)", static_cast<uint64_t>(-0x7EDCBA98ll),
                   static_cast<uint64_t>(signedDividend / signedDivisor));
    right &= Check("signed 64-bit remainder (__moddi3)", static_cast<uint64_t>(-0x12345ll),
                   static_cast<uint64_t>(signedDividend % signedDivisor));
    right &= Check("sum over a 5 KiB frame (___chkstk_ms)", 652800, SumOfLargeFrame());
    ExitProcess(right ? 0 : 1);
}
