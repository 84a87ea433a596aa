// The program's start-up, flow and worker against the recording double: the
// exact order of the calls that make the program's protocol (COM, the command
// line, Sleep, CreateThread, the applet, ExitProcess), their threads and what
// each carried, and what the flow does when the platform fails it. How the
// program gets its memory is its own business: the protocol transcripts leave
// memory out, and the memory cases check where blocks are taken and given back
// and what the run does without them, not their sizes.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "../../src/applet/program.h"
#include "../../src/args/args.h"
#include "../reader/x87_control.h"
#include "platform_double.h"

namespace {

typedef std::vector<std::string> Transcript;

std::string Hex(uint64_t value)
{
    char text[24];
    snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string Block(uint64_t number)
{
    if (number == 0)
        return "null";
    if (number == kForeignBlock)
        return "a block it never got";
    return "block " + std::to_string(number);
}

// One line per call, "main" or "worker", the name, then what matters of it.
std::string Describe(const PlatformCall &call)
{
    std::string line = std::string(call.onWorker ? "worker " : "main ") + call.name;
    const uint64_t *a = call.arguments;
    if (call.name == "Sleep" || call.name == "ExitProcess") {
        line += " " + std::to_string(a[0]);
    } else if (call.name == "AllocateMemory") {
        line += " gives " + Block(a[1]);
    } else if (call.name == "ReleaseMemory") {
        line += " " + Block(a[0]);
    } else if (call.name == "CoInitialize") {
        line += a[0] == 0 ? " null" : " non-null";
    } else if (call.name == "CreateThread") {
        line += " security " + std::to_string(a[0]) + " stack " + std::to_string(a[1]) + " argument " +
            std::to_string(a[2]) + " flags " + std::to_string(a[3]) +
            (call.threadIdPlace ? " with a place for the thread id" : " without a place for the thread id");
    } else if (call.name == "CPlApplet") {
        line += " hwnd " + (a[0] == 0 ? std::string("null") : Hex(a[0])) + " msg " + std::to_string(a[1]) + " " +
            std::to_string(a[2]) + " ";
        if (a[1] == CPL_INQUIRE && a[3] == reinterpret_cast<uintptr_t>(&appletInfo))
            line += "&appletInfo";
        else if (a[1] == CPL_STARTWPARMSW)
            line += "text \"" + std::string(call.startText.begin(), call.startText.end()) + "\"";
        else
            line += std::to_string(static_cast<int64_t>(a[3]));
    }
    return line;
}

bool IsMemoryCall(const PlatformCall &call)
{
    return call.name == "AllocateMemory" || call.name == "ReleaseMemory";
}

// Every call, memory included.
Transcript Recorded(void)
{
    Transcript lines;
    for (const PlatformCall &call : platformCalls)
        lines.push_back(Describe(call));
    return lines;
}

// The protocol: every call but the memory ones.
Transcript Protocol(void)
{
    Transcript lines;
    for (const PlatformCall &call : platformCalls)
        if (!IsMemoryCall(call))
            lines.push_back(Describe(call));
    return lines;
}

// What the tests expect of the program, from the test side's one list of its
// facts (tests/support/program_facts.py, handed over by CMake): the text the
// applet is started with, and the main thread's hold as a transcript shows it.
const std::string kStartText = DESKPULSE_TEST_START_TEXT;
const std::string kHoldLine = "main Sleep " + std::to_string(DESKPULSE_TEST_HOLD_MS);

// EXPECT_TRANSCRIPT(got, wanted): the same calls in the same order. A failure
// shows both transcripts a line each, marking the first line that differs,
// and says so when that line is the hold.
testing::AssertionResult SameTranscript(const char *gotExpression, const char *, const Transcript &got,
                                        const Transcript &wanted)
{
    if (got == wanted)
        return testing::AssertionSuccess();
    size_t first = 0;
    while (first < got.size() && first < wanted.size() && got[first] == wanted[first])
        ++first;
    testing::AssertionResult failure = testing::AssertionFailure();
    failure << gotExpression << " differs from the wanted transcript at line " << first + 1;
    if (first < wanted.size() && wanted[first].compare(0, kHoldLine.size(), kHoldLine) == 0)
        failure << ", the hold of HOLD_MS = " << DESKPULSE_TEST_HOLD_MS << " ms (tests/support/program_facts.py)";
    failure << "\n  wanted:";
    for (size_t i = 0; i < wanted.size(); ++i)
        failure << "\n  " << (i == first ? "> " : "  ") << wanted[i];
    failure << "\n  got:";
    for (size_t i = 0; i < got.size(); ++i)
        failure << "\n  " << (i == first ? "> " : "  ") << got[i];
    return failure;
}

#define EXPECT_TRANSCRIPT(got, wanted) EXPECT_PRED_FORMAT2(SameTranscript, got, wanted)

// The pieces of a whole run's transcript that the tables vary: the memory of
// the argument copy, the delay, the worker's calls and the lData that CPL_STOP
// carries.
const std::string kCreateThread =
    "main CreateThread security 0 stack 0 argument 0 flags 0 with a place for the thread id";

// The worker's protocol, opening the applet with startText.
Transcript WorkerOpensTheApplet(const std::string &startText)
{
    return {
        "worker CoInitialize null",
        "worker CPlApplet hwnd null msg 1 0 0",
        "worker CPlApplet hwnd null msg 3 0 &appletInfo",
        "worker CPlApplet hwnd null msg 10 0 text \"" + startText + "\"",
        "worker CoUninitialize",
    };
}

// The same with its memory: the start text's block (its allocation's number,
// 0 when it gives null) taken before the first applet call and given back
// after the last one.
Transcript WorkerOpensTheAppletWithMemory(uint64_t block, const std::string &startText)
{
    return {
        "worker CoInitialize null",
        "worker AllocateMemory gives " + Block(block),
        "worker CPlApplet hwnd null msg 1 0 0",
        "worker CPlApplet hwnd null msg 3 0 &appletInfo",
        "worker CPlApplet hwnd null msg 10 0 text \"" + startText + "\"",
        "worker ReleaseMemory " + Block(block),
        "worker CoUninitialize",
    };
}

const Transcript kWorkerStopsAfterInit = {
    "worker CoInitialize null",
    "worker CPlApplet hwnd null msg 1 0 0",
    "worker CoUninitialize",
};

Transcript WholeRun(const Transcript &argumentCopy, uint64_t delay, const Transcript &worker, int64_t stopLData)
{
    Transcript lines = {"main CoInitialize null", "main GetCommandLineA"};
    lines.insert(lines.end(), argumentCopy.begin(), argumentCopy.end());
    lines.push_back("main Sleep " + std::to_string(delay));
    lines.push_back(kCreateThread);
    lines.insert(lines.end(), worker.begin(), worker.end());
    Transcript end = {
        kHoldLine,
        "main CPlApplet hwnd null msg 6 0 " + std::to_string(stopLData),
        "main CPlApplet hwnd null msg 7 0 0",
        "main CoUninitialize",
        "main ExitProcess 0",
    };
    lines.insert(lines.end(), end.begin(), end.end());
    return lines;
}

class ProgramFlow : public PlatformDoubleTest {
protected:
    // Start-up to ExitProcess (which the double records and returns from).
    // appletInfo is left dirty and the x87 unit as Windows hands it over, so
    // the start-up has to do its part. Gives the protocol; Recorded() has
    // the memory calls too.
    Transcript RunWholeProgram(void)
    {
        appletInfo = CPLINFO{9, 9, 9, 9};
        LoadWindowsStartControlWord();
        StartProgram();
        SetExtendedArithmetic();
        return Protocol();
    }
};

TEST_F(ProgramFlow, TypicalRunMakesEveryCallInOrder)
{
    platformBehaviour.commandLine = "deskpulse.exe 500";
    platformBehaviour.inquireLData = 77;
    const Transcript expected = {
        "main CoInitialize null",
        "main GetCommandLineA",
        "main Sleep 501",
        kCreateThread,
        "worker CoInitialize null",
        "worker CPlApplet hwnd null msg 1 0 0",
        "worker CPlApplet hwnd null msg 3 0 &appletInfo",
        "worker CPlApplet hwnd null msg 10 0 text \"" + kStartText + "\"",
        "worker CoUninitialize",
        kHoldLine,
        "main CPlApplet hwnd null msg 6 0 77",
        "main CPlApplet hwnd null msg 7 0 0",
        "main CoUninitialize",
        "main ExitProcess 0",
    };
    EXPECT_TRANSCRIPT(RunWholeProgram(), expected);
}

TEST_F(ProgramFlow, StartUpPreparesBeforeTheFirstWait)
{
    // Each call with the x87 control word and appletInfo as they were then.
    // COM comes first, before the command line is looked at, while the x87
    // unit is still as Windows left it; by the delay's Sleep, appletInfo is
    // zero and the arithmetic extended. (The double runs the worker on the
    // main thread, so the worker's calls see the main thread's word.)
    platformBehaviour.commandLine = "deskpulse.exe";
    platformBehaviour.inquireLData = 77;
    RunWholeProgram();
    Transcript got;
    for (const PlatformCall &call : platformCalls) {
        if (IsMemoryCall(call))
            continue;
        const CPLINFO &info = call.appletInfoThen;
        got.push_back(Describe(call) + " | x87 " + Hex(call.controlWord) + " | appletInfo " +
                      std::to_string(info.idIcon) + " " + std::to_string(info.idName) + " " +
                      std::to_string(info.idInfo) + " " + std::to_string(info.lData));
    }
    const std::string start = " | x87 " + Hex(kWindowsStartWord);
    const std::string extended = " | x87 " + Hex(kWantedExtendedWord);
    const std::string dirty = " | appletInfo 9 9 9 9";
    const std::string zero = " | appletInfo 0 0 0 0";
    const std::string filled = " | appletInfo 101 102 103 77";
    const Transcript expected = {
        "main CoInitialize null" + start + dirty,
        "main GetCommandLineA" + start + dirty,
        "main Sleep 1" + extended + zero,
        kCreateThread + extended + zero,
        "worker CoInitialize null" + extended + zero,
        "worker CPlApplet hwnd null msg 1 0 0" + extended + zero,
        "worker CPlApplet hwnd null msg 3 0 &appletInfo" + extended + zero,
        "worker CPlApplet hwnd null msg 10 0 text \"" + kStartText + "\"" + extended + filled,
        "worker CoUninitialize" + extended + filled,
        kHoldLine + extended + filled,
        "main CPlApplet hwnd null msg 6 0 77" + extended + filled,
        "main CPlApplet hwnd null msg 7 0 0" + extended + filled,
        "main CoUninitialize" + extended + filled,
        "main ExitProcess 0" + extended + filled,
    };
    EXPECT_TRANSCRIPT(got, expected);
}

struct DelayCase {
    const char *commandLine;
    uint64_t sleep;
};

void PrintTo(const DelayCase &c, std::ostream *out)
{
    *out << "command line " << testing::PrintToString(std::string(c.commandLine));
}

class DelayFromCommandLine : public ProgramFlow, public testing::WithParamInterface<DelayCase> { };

// The command line is read once, at start-up, by the real reader.
TEST_P(DelayFromCommandLine, IsTheNumberPlusOneRounded)
{
    const DelayCase &c = GetParam();
    platformBehaviour.commandLine = c.commandLine;
    EXPECT_TRANSCRIPT(RunWholeProgram(), WholeRun({}, c.sleep, WorkerOpensTheApplet(kStartText), 0));
}

INSTANTIATE_TEST_SUITE_P(ProgramFlow, DelayFromCommandLine,
                         testing::Values(DelayCase{"deskpulse.exe", 1}, DelayCase{"deskpulse.exe 0.5", 2},
                                         DelayCase{"deskpulse.exe 1.5", 2}, DelayCase{"deskpulse.exe 2.5", 4},
                                         DelayCase{"deskpulse.exe -0.5", 0}, DelayCase{"deskpulse.exe -1", 0},
                                         DelayCase{"deskpulse.exe -2", 0},
                                         DelayCase{"deskpulse.exe 4294967293", 4294967294u},
                                         DelayCase{"deskpulse.exe 4294967295", 4294967294u},
                                         DelayCase{"\"C:\\Program Files\\deskpulse.exe\"\t&HFFFF&", 65536},
                                         DelayCase{"deskpulse.exe &HFFFF", 0}, DelayCase{"deskpulse.exe 1e3", 1001}));

TEST_F(ProgramFlow, WorkerThatCannotStartStillHoldsAndCloses)
{
    platformBehaviour.commandLine = "deskpulse.exe 5";
    platformBehaviour.createThreadFails = true;
    const Transcript expected = {
        "main CoInitialize null",
        "main GetCommandLineA",
        "main Sleep 6",
        kCreateThread,
        kHoldLine,
        "main CPlApplet hwnd null msg 6 0 0",
        "main CPlApplet hwnd null msg 7 0 0",
        "main CoUninitialize",
        "main ExitProcess 0",
    };
    EXPECT_TRANSCRIPT(RunWholeProgram(), expected);
}

struct InitCase {
    int32_t initResult;
    bool goesOn; // on to CPL_INQUIRE and CPL_STARTWPARMSW
};

void PrintTo(const InitCase &c, std::ostream *out)
{
    *out << "CPL_INIT result " << c.initResult;
}

class InitResult : public ProgramFlow, public testing::WithParamInterface<InitCase> { };

// Only 0 stops the worker; then lData stays 0 for CPL_STOP.
TEST_P(InitResult, DecidesWhetherTheWorkerGoesOn)
{
    const InitCase &c = GetParam();
    platformBehaviour.commandLine = "deskpulse.exe 5";
    platformBehaviour.initResult = c.initResult;
    platformBehaviour.inquireLData = -5;
    Transcript worker = c.goesOn ? WorkerOpensTheApplet(kStartText) : kWorkerStopsAfterInit;
    EXPECT_TRANSCRIPT(RunWholeProgram(), WholeRun({}, 6, worker, c.goesOn ? -5 : 0));
}

INSTANTIATE_TEST_SUITE_P(ProgramFlow, InitResult,
                         testing::Values(InitCase{0, false}, InitCase{1, true}, InitCase{-1, true},
                                         InitCase{INT32_MIN, true}, InitCase{12345, true}));

struct MemoryCase {
    const char *commandLine;
    std::set<uint64_t> failingAllocations;
    Transcript argumentCopy;
    uint64_t sleep;
    uint64_t startBlock;   // the worker's allocation; 0: none had
    std::string startText; // what the applet is started with
};

void PrintTo(const MemoryCase &c, std::ostream *out)
{
    *out << "command line " << testing::PrintToString(std::string(c.commandLine)) << ", failing allocations "
         << testing::PrintToString(c.failingAllocations);
}

class NoMemory : public ProgramFlow, public testing::WithParamInterface<MemoryCase> { };

// The main thread's copy of the argument text, given back before the delay.
const Transcript kArgumentCopy = {"main AllocateMemory gives block 1", "main ReleaseMemory block 1"};

// Without memory for the start text, the applet gets the empty text; without
// memory for the argument copy, the delay is 1 ms. Either way the run goes on.
// The whole transcript, memory calls included.
TEST_P(NoMemory, GivesEmptyTextsAndTheRunGoesOn)
{
    const MemoryCase &c = GetParam();
    platformBehaviour.commandLine = c.commandLine;
    platformBehaviour.failingAllocations = c.failingAllocations;
    platformBehaviour.inquireLData = 77;
    RunWholeProgram();
    EXPECT_TRANSCRIPT(Recorded(),
                      WholeRun(c.argumentCopy, c.sleep, WorkerOpensTheAppletWithMemory(c.startBlock, c.startText), 77));
}

INSTANTIATE_TEST_SUITE_P(
    ProgramFlow, NoMemory,
    testing::Values(MemoryCase{"deskpulse.exe 500", {}, kArgumentCopy, 501, 2, kStartText},
                    MemoryCase{"deskpulse.exe 500", {1}, {"main AllocateMemory gives null"}, 1, 2, kStartText},
                    MemoryCase{"deskpulse.exe 500", {2}, kArgumentCopy, 501, 0, ""},
                    MemoryCase{"deskpulse.exe 500", {1, 2}, {"main AllocateMemory gives null"}, 1, 0, ""},
                    // No argument: nothing to copy, so the first allocation is the worker's.
                    MemoryCase{"deskpulse.exe", {1}, {}, 1, 0, ""}));

TEST_F(ProgramFlow, WorkerPassesItsStartArgumentAsOwner)
{
    // Started by hand with an owner of its own, every applet call carries it.
    AppletWorker(reinterpret_cast<void *>(0x4242));
    const Transcript expected = {
        "main CoInitialize null",
        "main CPlApplet hwnd 0x4242 msg 1 0 0",
        "main CPlApplet hwnd 0x4242 msg 3 0 &appletInfo",
        "main CPlApplet hwnd 0x4242 msg 10 0 text \"" + kStartText + "\"",
        "main CoUninitialize",
    };
    EXPECT_TRANSCRIPT(Protocol(), expected);
}

} // namespace
