// Reading the delay from the command line: finding the argument text behind
// the program name and reading the number at its start. Bytes in, an extended
// real out; nothing here knows about Windows.
#ifndef DESKPULSE_ARGS_H
#define DESKPULSE_ARGS_H

#include <cfloat>
#include <cstddef>
#include <cstdint>

// Every number is read and scaled in the x87 80-bit extended format, which
// holds every signed 64-bit integer exactly. This is the one place where the
// program relies on long double being that format.
static_assert(LDBL_MANT_DIG == 64, "long double must be the x87 extended real (64-bit significand)");
static_assert(LDBL_MAX_EXP == 16384 && LDBL_MIN_EXP == -16381, "long double must have a 15-bit exponent");
typedef long double ExtendedReal;

// The argument text: a byte string with its length, copied from the command
// line and owned by whoever asked for it. Bytes are compared as unsigned.
struct ArgumentText {
    char *bytes;
    size_t length;
};

// Finds where the argument text begins in a zero-terminated command line,
// remembers that position for CommandTail and returns it.
const char *FindCommandTail(const char *commandLine);

// Copies the argument text from the remembered position into memory from
// AllocateMemory. Gives the empty text when there is none or when no memory
// can be had for the copy.
ArgumentText CommandTail(void);
void ReleaseArgumentText(ArgumentText text);

// Reads the number at the start of the text; never looks past length bytes.
// A text without a number reads as zero; a null text is the empty text,
// whatever the length.
ExtendedReal ReadNumber(const char *text, size_t length);

// Reads a radix number ("&H1F4", "&O17", "&B101", with suffixes); ampersand
// points at the "&" and count includes it. A text that holds no valid radix
// number reads as 0, and so does a null one, whatever the count.
ExtendedReal ReadRadixNumber(const char *ampersand, size_t count);

// Sets the calling thread's x87 unit to what the reader's arithmetic assumes:
// 64-bit significand, round to nearest with ties to even, all exceptions
// masked (so overflow gives infinity and underflow is gradual).
void SetExtendedArithmetic(void);

// The x87 control word that SetExtendedArithmetic loads: exception masks
// 0x3F, reserved bit 0x40, precision control 11 (64 bits), rounding 00.
const uint16_t kExtendedControlWord = 0x037F;
uint16_t CurrentControlWord(void);

// Loads an x87 control word into the calling thread's unit (fldcw).
inline void LoadControlWord(uint16_t controlWord)
{
    __asm__ __volatile__("fldcw %0" : : "m"(controlWord));
}

#endif
