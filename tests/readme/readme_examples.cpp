// Checks the delay examples of the user's README.txt against the program's own
// argument reading. The table follows its heading line "The program gets ...";
// each row gives the argument as the program gets it, the number read, the
// wait, and where cmd.exe needs the argument typed otherwise, what to type.
// Every row's argument is fed through the command-line search, the number
// reader and the delay conversion, and must give the number and the wait the
// row promises; the typed form, read as a cmd.exe prompt reads it, must hand
// the program that very argument. Runs on the target, under the main thread's
// arithmetic settings of the program.
#include "../../src/applet/delay.h"
#include "../../src/args/args.h"
#include "../reader/extended_bits.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static const char kProgramName[] = "deskpulse.exe";
// The table's heading line begins with this, after the indent of its rows.
static const char kHeading[] = "The program gets";
// Rows are indented; the first line after the heading that is not ends the
// table.
static const char kIndent[] = "  ";
static const char kWaitUnit[] = " ms";
// What the argument and number columns say when the command line has none.
static const char kNoArgument[] = "(none)";
// Columns are parted by at least this many spaces; an argument may hold one.
static const char kColumnGap[] = "  ";

struct ExampleRow {
    std::string argument;
    std::string number;
    std::string wait;
    std::string typed;  // empty when the argument is typed as it stands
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

static bool StartsWith(const std::string &text, const char *head)
{
    return text.compare(0, strlen(head), head) == 0;
}

// The columns of a trimmed row, split at every run of two or more spaces.
static std::vector<std::string> SplitColumns(const std::string &text)
{
    std::vector<std::string> columns;
    size_t at = 0;
    while (at < text.size()) {
        size_t gap = text.find(kColumnGap, at);
        columns.push_back(text.substr(at, gap == std::string::npos ? std::string::npos : gap - at));
        if (gap == std::string::npos)
            break;
        at = text.find_first_not_of(' ', gap);
    }
    return columns;
}

// Splits a row of the table into its columns; false when it has not three or
// four of them or its wait is not in ms.
static bool ParseRow(const std::string &line, ExampleRow *row)
{
    std::vector<std::string> columns = SplitColumns(Trim(line));
    if (columns.size() < 3 || columns.size() > 4 || !EndsWith(columns[2], kWaitUnit))
        return false;
    row->argument = columns[0] == kNoArgument ? "" : columns[0];
    row->number = columns[1];
    row->wait = Trim(columns[2].substr(0, columns[2].size() - strlen(kWaitUnit)));
    row->typed = columns.size() == 4 ? columns[3] : "";
    return !row->wait.empty();
}

// What a cmd.exe prompt hands the program for TYPED after "deskpulse.exe ":
// outside double quotes a caret drops itself and keeps the next character,
// and an "&", "|", "<" or ">" ends the program's command (*whole is then
// false, as for a caret at the very end, which asks for another line);
// inside double quotes every character stands, the quotes too.
static std::string AtPrompt(const std::string &typed, bool *whole)
{
    std::string handed;
    bool quoted = false;
    *whole = true;
    for (size_t at = 0; at < typed.size(); ++at) {
        char c = typed[at];
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && c == '^') {
            if (++at == typed.size()) {
                *whole = false;
                break;
            }
            c = typed[at];
        } else if (!quoted && strchr("&|<>", c) != nullptr) {
            *whole = false;
            break;
        }
        handed += c;
    }
    return handed;
}

// The typed column against the argument: typed as shown, or as the argument
// stands when the column is empty, a prompt must hand the program exactly
// the argument; and a typed form must differ from the argument, which would
// otherwise be typed as it stands.
static bool CheckTyped(const ExampleRow &row, int lineNumber)
{
    const std::string &typed = row.typed.empty() ? row.argument : row.typed;
    bool whole = true;
    std::string handed = AtPrompt(typed, &whole);
    if (!whole || handed != row.argument) {
        printf("line %d: typed at a cmd.exe prompt, \"%s %s\" hands the program \"%s\"%s\n"
               "    wanted \"%s\"%s\n",
               lineNumber, kProgramName, typed.c_str(), handed.c_str(),
               whole ? "" : " and the rest of the line goes elsewhere", row.argument.c_str(),
               row.typed.empty() ? "; the row needs its typed form" : "");
        return false;
    }
    if (!row.typed.empty() && row.typed == row.argument) {
        printf("line %d: the typed form \"%s\" is the argument itself; wanted the column left empty\n", lineNumber,
               row.typed.c_str());
        return false;
    }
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
    bool inTable = false;
    int rows = 0;
    int lineNumber = 0;
    char buffer[1024];
    while (fgets(buffer, sizeof buffer, file) != nullptr) {
        ++lineNumber;
        std::string line = buffer;
        if (!inTable) {
            inTable = StartsWith(line, kIndent) && StartsWith(Trim(line), kHeading);
            continue;
        }
        if (Trim(line).empty())
            continue;
        if (!StartsWith(line, kIndent))
            break;
        ExampleRow row;
        if (!ParseRow(line, &row)) {
            printf("line %d: wanted a row \"ARGUMENT  NUMBER  WAIT ms  [TYPED]\", got: %s", lineNumber, buffer);
            allGood = false;
            continue;
        }
        ++rows;
        allGood = CheckRow(row, lineNumber) && allGood;
        allGood = CheckTyped(row, lineNumber) && allGood;
    }
    fclose(file);

    // A README whose table could not be found at all must not pass.
    if (rows == 0) {
        printf("wanted a table headed \"%s%s ...\" with rows \"%sARGUMENT  NUMBER  WAIT ms  [TYPED]\" in %s, "
               "found none\n",
               kIndent, kHeading, kIndent, argv[1]);
        return 1;
    }
    printf("%d example rows checked\n", rows);
    return allGood ? 0 : 1;
}
