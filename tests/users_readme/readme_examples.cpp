// Checks the delay examples of the users' README.txt against the program's
// own argument reading, on the target, under the main thread's arithmetic
// settings of the program. The rows come from the one reader of the README
// (users_readme.py, through readme_examples.py), one a line:
//   LINE<tab>ARGUMENT as hex bytes, "-" for none<tab>NUMBER<tab>WAIT
// Every row's argument is fed through the command-line search, the number
// reader and the delay conversion, and must give the number and the wait the
// row promises.
#include "../../src/applet/delay.h"
#include "../../src/args/args.h"
#include "../reader/extended_bits.h"
#include "../support/hex_digit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static const char kProgramName[] = "deskpulse.exe";
// What the number column says when the command line has none.
static const char kNoArgument[] = "(none)";
// A row's line, ample for the longest argument the README shows.
enum { kMostRowBytes = 1024 };

struct ExampleRow {
    int line;
    std::string argument;
    std::string number;
    std::string wait;
};

// Reads one row; false when the line is not one.
static bool ParseRow(const char *text, ExampleRow *row)
{
    char hex[kMostRowBytes], number[64], wait[64];
    if (sscanf(text, "%d\t%1023[^\t]\t%63[^\t]\t%63[^\t\r\n]", &row->line, hex, number, wait) != 4)
        return false;
    row->argument.clear();
    if (strcmp(hex, "-") != 0) {
        size_t digits = strlen(hex);
        if (digits % 2 != 0)
            return false;
        for (size_t at = 0; at < digits; at += 2) {
            int high = HexValue(hex[at]), low = HexValue(hex[at + 1]);
            if (high < 0 || low < 0)
                return false;
            row->argument += static_cast<char>(high * 16 + low);
        }
    }
    row->number = number;
    row->wait = wait;
    return true;
}

// Parses a whole decimal column; false when it is not one number. "(none)" is
// the +0 of an empty text; "-0" keeps its sign.
static bool ParseColumn(const std::string &column, long double *value)
{
    if (column == kNoArgument) {
        *value = 0;
        return true;
    }
    char *end = nullptr;
    double parsed = strtod(column.c_str(), &end);
    *value = parsed;
    return end != column.c_str() && *end == '\0';
}

// One row's argument through the same steps the program takes; prints and
// returns false when the reader disagrees with the row.
static bool CheckRow(const ExampleRow &row)
{
    long double wantedNumber = 0, wantedWait = 0;
    if (!ParseColumn(row.number, &wantedNumber) || !ParseColumn(row.wait, &wantedWait)) {
        printf("line %d: cannot read the number \"%s\" or the wait \"%s\"\n", row.line, row.number.c_str(),
               row.wait.c_str());
        return false;
    }

    std::string commandLine = std::string(kProgramName) + (row.argument.empty() ? "" : " " + row.argument);
    FindCommandTail(commandLine.c_str());
    ArgumentText text = CommandTail();
    ExtendedReal number = ReadNumber(text.bytes, text.length);
    ReleaseArgumentText(text);
    uint32_t wait = DelayFromNumber(number);

    // The number must have the row's very bits: "-0" and "0" are told apart.
    if (!SameBits(number, wantedNumber) || static_cast<long double>(wait) != wantedWait) {
        printf("line %d: %s\n    wanted number %s (%s) and wait %s ms\n    got    number %s and wait %lu ms\n",
               row.line, commandLine.c_str(), row.number.c_str(), HexFloat(wantedNumber).c_str(), row.wait.c_str(),
               HexFloat(number).c_str(), static_cast<unsigned long>(wait));
        return false;
    }
    return true;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        printf("usage: readme_examples ROWS\n");
        return 2;
    }
    FILE *file = fopen(argv[1], "rb");
    if (file == nullptr) {
        printf("cannot open %s\n", argv[1]);
        return 2;
    }
    SetExtendedArithmetic();

    bool allGood = true;
    int rows = 0;
    char buffer[kMostRowBytes + 256];
    while (fgets(buffer, sizeof buffer, file) != nullptr) {
        ExampleRow row;
        if (!ParseRow(buffer, &row)) {
            printf("wanted a row \"LINE\tHEX\tNUMBER\tWAIT\", got: %s", buffer);
            allGood = false;
            continue;
        }
        ++rows;
        allGood = CheckRow(row) && allGood;
    }
    fclose(file);
    printf("%d example rows checked\n", rows);
    return allGood ? 0 : 1;
}
