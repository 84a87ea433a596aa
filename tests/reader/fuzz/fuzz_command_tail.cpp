// Fuzz target: finding the argument text in a command line and copying it.
// The command line is zero-terminated, as the platform gives it; the input is
// copied into such a buffer (a zero byte inside it ends the line early).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_checks.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    SetExtendedArithmetic();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *line = static_cast<char *>(malloc(size + 1));
    if (line == nullptr)
        abort();
    if (size)
        memcpy(line, data, size);
    line[size] = '\0';
    size_t length = strlen(line);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(line);

    const char *position = FindCommandTail(line);
    FUZZ_CHECK(position >= line && position <= line + length, "the argument text is a suffix of the command line");
    size_t offset = static_cast<size_t>(position - line);
    FUZZ_CHECK(offset == length || bytes[offset] != ' ', "the argument text never begins with a space");

    if (length > 0 && bytes[0] == '"') {
        const char *close = strchr(line + 1, '"');
        if (close == nullptr)
            FUZZ_CHECK(offset == length, "a name without its closing quote leaves no argument text");
        else
            FUZZ_CHECK(position > close, "the argument text begins after the closing quote");
        for (size_t i = close ? static_cast<size_t>(close - line) + 1 : length; i < offset; ++i)
            FUZZ_CHECK(bytes[i] == ' ', "only spaces lie between the quote and the argument text");
    } else if (length > 0) {
        // The name runs over bytes above 0x20 (its first byte is any byte),
        // then only spaces are skipped.
        size_t end = bytes[0] == ' ' ? 0 : 1;
        while (end < length && bytes[end] > ' ')
            ++end;
        FUZZ_CHECK(offset >= end, "the argument text begins after the program name");
        for (size_t i = end; i < offset; ++i)
            FUZZ_CHECK(bytes[i] == ' ', "only spaces lie between the name and the argument text");
    }

    ArgumentText tail = CommandTail();
    FUZZ_CHECK(tail.bytes != nullptr, "the argument text is never null");
    FUZZ_CHECK(tail.length == length - offset, "the argument text runs to the end of the command line");
    FUZZ_CHECK(memcmp(tail.bytes, position, tail.length) == 0, "the argument text is a copy of the tail");
    FUZZ_CHECK(tail.bytes[tail.length] == '\0', "the copy is zero-terminated");
    if (tail.length > 0)
        FUZZ_CHECK(tail.bytes != position, "the argument text is a new string");

    ExtendedReal value = ReadNumber(tail.bytes, tail.length);
    FUZZ_CHECK(IsFinite(value), "the number of the argument text is finite");
    ReleaseArgumentText(tail);

    // The remembered position points into this buffer: point it elsewhere first.
    FindCommandTail("");
    free(line);
    return 0;
}
