// Runs the argument reader over a list of cases and prints what it gives, one
// line per case, for the differential test to hold against the exact model.
//
// Input (a file named by the first argument, or standard input): one case a
// line, a kind letter, a blank, then the text as hex digits.
//   N <hex>   ReadNumber on the text    -> "<raw> <hexfloat> <delay>"
//   R <hex>   ReadRadixNumber on it     -> "<raw> <hexfloat>"
//   C <hex>   a command line: FindCommandTail, CommandTail, then ReadNumber on
//             the tail                  -> "<offset> <tailhex> <raw> <hexfloat> <delay>"
// <raw> is the sign-and-exponent word and the significand, "ssss:mmmm...";
// an empty text or tail is written "-".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../../../src/applet/delay.h"
#include "../../../src/args/args.h"
#include "../exact_copy.h"
#include "../extended_bits.h"
#include "../x87_control.h"
#include "../../support/hex_digit.h"

// Output is buffered in large blocks: a run prints millions of lines.
static const size_t kOutputBufferSize = 1 << 20;

// Reads one line into *line (without its end); false at the end of the input.
static bool ReadLine(FILE *input, std::string *line)
{
    line->clear();
    int c = getc(input);
    if (c == EOF)
        return false;
    while (c != EOF && c != '\n') {
        if (c != '\r')
            line->push_back(static_cast<char>(c));
        c = getc(input);
    }
    return true;
}

// Decodes the hex digits after the kind letter; false on a malformed line.
static bool DecodeHex(const std::string &line, std::string *bytes)
{
    bytes->clear();
    size_t at = 1;
    while (at < line.size() && line[at] == ' ')
        ++at;
    if (at < line.size() && line[at] == '-' && at + 1 == line.size())
        return true;
    for (; at + 1 < line.size(); at += 2) {
        int high = HexValue(line[at]), low = HexValue(line[at + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes->push_back(static_cast<char>(high * 16 + low));
    }
    return at == line.size();
}

static void PrintHex(FILE *output, const char *bytes, size_t length)
{
    if (length == 0) {
        fputc('-', output);
        return;
    }
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < length; ++i) {
        unsigned char byte = static_cast<unsigned char>(bytes[i]);
        fputc(kDigits[byte >> 4], output);
        fputc(kDigits[byte & 15], output);
    }
}

static void PrintValue(FILE *output, ExtendedReal value)
{
    ExtendedBits bits = BitsOf(value);
    fprintf(output, "%04x:%016llx %s", bits.signAndExponent, static_cast<unsigned long long>(bits.significand),
            HexFloat(value).c_str());
}

static bool RunCase(FILE *output, char kind, const std::string &bytes)
{
    if (kind == 'N') {
        ExtendedReal value = ReadNumber(ExactCopy(bytes).get(), bytes.size());
        PrintValue(output, value);
        fprintf(output, " %lu\n", static_cast<unsigned long>(DelayFromNumber(value)));
    } else if (kind == 'R') {
        ExtendedReal value = ReadRadixNumber(ExactCopy(bytes).get(), bytes.size());
        PrintValue(output, value);
        fputc('\n', output);
    } else if (kind == 'C') {
        // The command line is zero-terminated, as the platform gives it.
        std::string commandLine = bytes;
        const char *position = FindCommandTail(commandLine.c_str());
        ArgumentText tail = CommandTail();
        ExtendedReal value = ReadNumber(tail.bytes, tail.length);
        fprintf(output, "%ld ", static_cast<long>(position - commandLine.c_str()));
        PrintHex(output, tail.bytes, tail.length);
        fputc(' ', output);
        PrintValue(output, value);
        fprintf(output, " %lu\n", static_cast<unsigned long>(DelayFromNumber(value)));
        ReleaseArgumentText(tail);
        // The remembered position points into this command line: reset it.
        FindCommandTail("");
    } else {
        return false;
    }
    return true;
}

int main(int argc, char **argv)
{
    // Start as a Windows main thread starts (the C runtime may have reset the
    // word before main), then set the arithmetic the way the program's
    // start-up does before it reads anything: the reader gets extended
    // precision only from that call.
    LoadWindowsStartControlWord();
    SetExtendedArithmetic();
    if (CurrentControlWord() != kWantedExtendedWord) {
        fprintf(stderr, "reader_driver: after SetExtendedArithmetic\n  wanted control word %s\n  got    %s\n",
                DescribeControlWord(kWantedExtendedWord).c_str(), DescribeControlWord(CurrentControlWord()).c_str());
        return 2;
    }

    FILE *input = stdin;
    if (argc > 1 && strcmp(argv[1], "-") != 0) {
        input = fopen(argv[1], "rb");
        if (input == nullptr) {
            fprintf(stderr, "reader_driver: cannot open %s\n", argv[1]);
            return 2;
        }
    }
    FILE *output = stdout;
    setvbuf(output, nullptr, _IOFBF, kOutputBufferSize);

    std::string line, bytes;
    unsigned long lineNumber = 0;
    while (ReadLine(input, &line)) {
        ++lineNumber;
        if (line.empty())
            continue;
        if (!DecodeHex(line, &bytes) || !RunCase(output, line[0], bytes)) {
            fprintf(stderr, "reader_driver: malformed case on line %lu\n", lineNumber);
            return 2;
        }
    }
    fflush(output);
    if (input != stdin)
        fclose(input);
    return 0;
}
