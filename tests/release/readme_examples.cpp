// Checks the delay examples of the user's README.txt against the program's own
// argument reading: every table row "deskpulse.exe ARG  NUMBER  WAIT ms" is
// fed through the command-line search, the number reader and the delay
// conversion, and must give the number and the wait the row promises. Runs
// on the target, under the main thread's arithmetic settings of the program.
#include "../../src/applet/delay.h"
#include "../../src/args/args.h"
#include "../unit/extended_bits.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// A row is a line that begins with blanks and this name, and ends in " ms".
static const char kProgramName[] = "deskpulse.exe";
static const char kWaitUnit[] = " ms";
// What the number column says when the command line has no argument.
static const char kNoNumber[] = "(none)";
// Columns are parted by at least this many spaces; an argument may hold one.
static const char kColumnGap[] = "  ";

struct ExampleRow {
    std::string argument;
    std::string number;
    std::string wait;
};

static std::string Trim(const std::string &text)
{
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return "";
    size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

static bool EndsWith(const std::string &text, const char *tail)
{
    size_t length = strlen(tail);
    return text.size() >= length && text.compare(text.size() - length, length, tail) == 0;
}

// Splits a row into its three columns; false when the line is no row or is
// malformed (*malformed tells which).
static bool ParseRow(const std::string &line, ExampleRow *row, bool *malformed)
{
    *malformed = false;
    std::string text = Trim(line);
    if (line.empty() || (line[0] != ' ' && line[0] != '\t'))
        return false;
    if (text.compare(0, strlen(kProgramName), kProgramName) != 0 || !EndsWith(text, kWaitUnit))
        return false;
    std::string rest = text.substr(strlen(kProgramName));
    *malformed = true;

    // The argument begins after exactly one space and runs to the first gap;
    // two or more spaces right after the name mean no argument.
    size_t argumentEnd = 0;
    if (rest.compare(0, 2, kColumnGap) == 0) {
        row->argument = "";
        argumentEnd = 0;
    } else if (rest.size() > 1 && rest[0] == ' ') {
        argumentEnd = rest.find(kColumnGap, 1);
        if (argumentEnd == std::string::npos)
            return false;
        row->argument = rest.substr(1, argumentEnd - 1);
    } else {
        return false;
    }

    std::string columns = Trim(rest.substr(argumentEnd));
    size_t numberEnd = columns.find(' ');
    if (numberEnd == std::string::npos)
        return false;
    row->number = columns.substr(0, numberEnd);
    row->wait = Trim(columns.substr(numberEnd, columns.size() - numberEnd - strlen(kWaitUnit)));
    if (row->number.empty() || row->wait.empty())
        return false;
    *malformed = false;
    return true;
}

// Parses a whole decimal column; false when it is not one number. "(none)" is
// the +0 of an empty text; "-0" keeps its sign.
static bool ParseColumn(const std::string &column, long double *value)
{
    if (column == kNoNumber) {
        *value = 0;
        return true;
    }
    char *end = nullptr;
    double parsed = strtod(column.c_str(), &end);
    *value = parsed;
    return end != column.c_str() && *end == '\0';
}

// One row through the same steps the program takes; prints and returns false
// when the reader disagrees with the row.
static bool CheckRow(const ExampleRow &row, int lineNumber)
{
    long double wantedNumber = 0, wantedWait = 0;
    if (!ParseColumn(row.number, &wantedNumber) || !ParseColumn(row.wait, &wantedWait)) {
        printf("line %d: cannot read the number \"%s\" or the wait \"%s\"\n", lineNumber, row.number.c_str(),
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
               lineNumber, commandLine.c_str(), row.number.c_str(), HexFloat(wantedNumber).c_str(), row.wait.c_str(),
               HexFloat(number).c_str(), static_cast<unsigned long>(wait));
        return false;
    }
    return true;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        printf("usage: readme_examples README.txt\n");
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
    int lineNumber = 0;
    char buffer[1024];
    while (fgets(buffer, sizeof buffer, file) != nullptr) {
        ++lineNumber;
        ExampleRow row;
        bool malformed = false;
        if (ParseRow(buffer, &row, &malformed)) {
            ++rows;
            allGood = CheckRow(row, lineNumber) && allGood;
        } else if (malformed) {
            printf("line %d looks like an example row but has not three columns: %s", lineNumber, buffer);
            allGood = false;
        }
    }
    fclose(file);

    // A README whose table could not be found at all must not pass.
    if (rows == 0) {
        printf("wanted example rows \"  %s ARG  NUMBER  WAIT ms\" in %s, found none\n", kProgramName, argv[1]);
        return 1;
    }
    printf("%d example rows checked\n", rows);
    return allGood ? 0 : 1;
}
