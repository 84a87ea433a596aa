// Finding the argument text behind the program name, and copying it.
// Only the space is skipped between the name and the argument text; tabs and
// other control bytes are left for the number reader to judge.
#include "args.h"
#include "memory.h"

#include <cstring>

// The text CommandTail gives when there is none: a lone NUL, never written.
static char emptyText[1];

// Where the argument text begins; set once at start-up, never changed after.
// Null before that, which CommandTail takes as no argument text. Both start
// as zero, so the executable keeps them in .bss, with nothing in the file.
static const char *argumentPosition;

static const unsigned char *SkipSpaces(const unsigned char *at)
{
    while (*at == ' ')
        ++at;
    return at;
}

const char *FindCommandTail(const char *commandLine)
{
    const unsigned char *at = reinterpret_cast<const unsigned char *>(commandLine ? commandLine : emptyText);

    if (*at == '"') {
        // A quoted name runs to the next quote; backslashes mean nothing.
        ++at;
        while (*at != '\0' && *at != '"')
            ++at;
        if (*at == '"')
            at = SkipSpaces(at + 1);
    } else if (*at == ' ') {
        // An empty program name.
        at = SkipSpaces(at);
    } else if (*at != '\0') {
        // The first byte is the name's, whatever it is; then every byte above
        // 0x20. A space ends the name and is skipped; any other byte of 0x20 or
        // less ends it and begins the argument text.
        ++at;
        while (*at > ' ')
            ++at;
        if (*at == ' ')
            at = SkipSpaces(at);
    }

    argumentPosition = reinterpret_cast<const char *>(at);
    return argumentPosition;
}

ArgumentText CommandTail(void)
{
    ArgumentText text = {emptyText, 0};
    size_t length = argumentPosition != nullptr ? strlen(argumentPosition) : 0;
    if (length == 0)
        return text;

    char *copy = static_cast<char *>(AllocateMemory(length + 1));
    if (copy == nullptr)
        return text;
    memcpy(copy, argumentPosition, length + 1);
    text.bytes = copy;
    text.length = length;
    return text;
}

void ReleaseArgumentText(ArgumentText text)
{
    if (text.bytes != emptyText)
        ReleaseMemory(text.bytes);
}
