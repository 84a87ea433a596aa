/* The value of one hexadecimal digit, either case, or -1 for any other
 * character: for the test programs that read bytes given as hex digits
 * (launcher.c, the reader's differential driver). C and C++ alike. */
#ifndef DESKPULSE_HEX_DIGIT_H
#define DESKPULSE_HEX_DIGIT_H

static inline int HexValue(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

#endif
