// The program's start-up, flow and worker against the recording double: the
// exact order of every platform call, what each carried, and what the flow
// does when the platform fails it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../src/applet/program.h"
#include "../../src/args/args.h"
#include "platform_double.h"

namespace {

// The Windows main thread's start value: 53-bit precision.
const uint16_t kWindowsStartControlWord = 0x027F;

// One line per call, "main" or "worker", the name, then what matters of it.
std::string Describe(const PlatformCall &call)
{
    std::string line = std::string(call.onWorker ? "worker " : "main ") + call.name;
    if (call.name == "Sleep" || call.name == "ExitProcess" || call.name == "AllocateMemory" ||
        call.name == "ReleaseMemory") {
        line += " " + std::to_string(call.arguments[0]);
    } else if (call.name == "CoInitialize") {
        line += call.arguments[0] == 0 ? " null" : " non-null";
    } else if (call.name == "CreateThread") {
        line += " security " + std::to_string(call.arguments[0]) + " stack " + std::to_string(call.arguments[1]) +
                " argument " + std::to_string(call.arguments[2]) + " flags " + std::to_string(call.arguments[3]);
    } else if (call.name == "CPlApplet") {
        uint64_t appletInfoAddress = reinterpret_cast<uintptr_t>(&appletInfo);
        line += " hwnd " + std::to_string(call.arguments[0]) + " msg " + std::to_string(call.arguments[1]) + " " +
                std::to_string(call.arguments[2]) + " " +
                (call.arguments[1] == CPL_INQUIRE && call.arguments[3] == appletInfoAddress
                     ? std::string("&appletInfo")
                     : call.arguments[1] == CPL_STARTWPARMSW
                           ? "text \"" + std::string(call.startText.begin(), call.startText.end()) + "\""
                           : std::to_string(static_cast<int64_t>(call.arguments[3])));
    }
    return line;
}

std::vector<std::string> RunWholeProgram(void)
{
    // Leave appletInfo dirty and the x87 unit as Windows hands it over, so the
    // start-up has to do its part.
    appletInfo = CPLINFO{9, 9, 9, 9};
    uint16_t startWord = kWindowsStartControlWord;
    __asm__ __volatile__("fldcw %0" : : "m"(startWord));

    StartProgram();

    SetExtendedArithmetic();
    std::vector<std::string> lines;
    for (const PlatformCall &call : platformCalls)
        lines.push_back(Describe(call));
    return lines;
}

TEST(ProgramFlow, TypicalRunMakesEveryCallInOrder)
{
    ResetPlatformDouble();
    platformBehaviour.commandLine = "deskpulse.exe 500";
    platformBehaviour.inquireLData = 77;
    const std::vector<std::string> expected = {
        "main CoInitialize null",
        "main GetCommandLineA",
        "main AllocateMemory 4",
        "main ReleaseMemory 1",
        "main Sleep 501",
        "main CreateThread security 0 stack 0 argument 0 flags 0",
        "worker CoInitialize null",
        "worker AllocateMemory 4",
        "worker CPlApplet hwnd 0 msg 1 0 0",
        "worker CPlApplet hwnd 0 msg 3 0 &appletInfo",
        "worker CPlApplet hwnd 0 msg 10 0 text \"3\"",
        "worker ReleaseMemory 1",
        "worker CoUninitialize",
        "main Sleep 1000",
        "main CPlApplet hwnd 0 msg 6 0 77",
        "main CPlApplet hwnd 0 msg 7 0 0",
        "main CoUninitialize",
        "main ExitProcess 0",
    };
    EXPECT_EQ(RunWholeProgram(), expected);
    EXPECT_EQ(outstandingAllocations, 0);
}

TEST(ProgramFlow, StartUpPreparesBeforeTheFirstWait)
{
    ResetPlatformDouble();
    platformBehaviour.commandLine = "deskpulse.exe";
    RunWholeProgram();
    ASSERT_GE(platformCalls.size(), 3u);

    // COM comes first, before the command line is looked at, while the x87
    // unit is still as Windows left it.
    EXPECT_EQ(platformCalls[0].name, "CoInitialize");
    EXPECT_EQ(platformCalls[0].controlWord, kWindowsStartControlWord);
    EXPECT_EQ(platformCalls[1].name, "GetCommandLineA");

    // By the delay's Sleep, appletInfo is zero and the arithmetic extended.
    const PlatformCall &firstSleep = platformCalls[2];
    EXPECT_EQ(firstSleep.name, "Sleep");
    EXPECT_EQ(firstSleep.arguments[0], 1u);
    EXPECT_EQ(firstSleep.controlWord, kExtendedControlWord);
    EXPECT_EQ(firstSleep.appletInfoThen.idIcon, 0);
    EXPECT_EQ(firstSleep.appletInfoThen.idName, 0);
    EXPECT_EQ(firstSleep.appletInfoThen.idInfo, 0);
    EXPECT_EQ(firstSleep.appletInfoThen.lData, 0);
}

TEST(ProgramFlow, DelayIsTheNumberPlusOneRounded)
{
    ResetPlatformDouble();
    // The command line is read once, at start-up, by the real reader.
    const struct {
        const char *commandLine;
        uint64_t sleep;
    } cases[] = {
        {"deskpulse.exe", 1},
        {"deskpulse.exe 0.5", 2},
        {"deskpulse.exe 1.5", 2},
        {"deskpulse.exe 2.5", 4},
        {"deskpulse.exe -0.5", 0},
        {"deskpulse.exe -1", 0},
        {"deskpulse.exe -2", 0},
        {"deskpulse.exe 4294967293", 4294967294u},
        {"deskpulse.exe 4294967295", 4294967294u},
        {"\"C:\\Program Files\\deskpulse.exe\"\t&HFFFF&", 65536},
        {"deskpulse.exe &HFFFF", 0},
        {"deskpulse.exe 1e3", 1001},
    };
    for (const auto &c : cases) {
        ResetPlatformDouble();
        platformBehaviour.commandLine = c.commandLine;
        RunWholeProgram();
        const PlatformCall *firstSleep = nullptr;
        for (const PlatformCall &call : platformCalls) {
            if (call.name == "Sleep") {
                firstSleep = &call;
                break;
            }
        }
        ASSERT_NE(firstSleep, nullptr) << "command line " << c.commandLine;
        EXPECT_EQ(firstSleep->arguments[0], c.sleep) << "command line " << c.commandLine;
    }
}

TEST(ProgramFlow, WorkerThatCannotStartStillHoldsAndCloses)
{
    ResetPlatformDouble();
    platformBehaviour.commandLine = "deskpulse.exe 5";
    platformBehaviour.createThreadFails = true;
    const std::vector<std::string> expected = {
        "main CoInitialize null",
        "main GetCommandLineA",
        "main AllocateMemory 2",
        "main ReleaseMemory 1",
        "main Sleep 6",
        "main CreateThread security 0 stack 0 argument 0 flags 0",
        "main Sleep 1000",
        "main CPlApplet hwnd 0 msg 6 0 0",
        "main CPlApplet hwnd 0 msg 7 0 0",
        "main CoUninitialize",
        "main ExitProcess 0",
    };
    EXPECT_EQ(RunWholeProgram(), expected);
}

TEST(ProgramFlow, InitResultDecidesWhetherTheWorkerGoesOn)
{
    ResetPlatformDouble();
    const struct {
        int32_t initResult;
        bool goesOn;
    } cases[] = {{0, false}, {1, true}, {-1, true}, {INT32_MIN, true}, {12345, true}};
    for (const auto &c : cases) {
        ResetPlatformDouble();
        platformBehaviour.initResult = c.initResult;
        platformBehaviour.inquireLData = -5;
        std::vector<std::string> lines = RunWholeProgram();

        std::vector<std::string> workerApplet;
        for (const std::string &line : lines) {
            if (line.rfind("worker CPlApplet", 0) == 0)
                workerApplet.push_back(line);
        }
        std::vector<std::string> expected = {"worker CPlApplet hwnd 0 msg 1 0 0"};
        if (c.goesOn) {
            expected.push_back("worker CPlApplet hwnd 0 msg 3 0 &appletInfo");
            expected.push_back("worker CPlApplet hwnd 0 msg 10 0 text \"3\"");
        }
        EXPECT_EQ(workerApplet, expected) << "CPL_INIT result " << c.initResult;
        EXPECT_EQ(lines[lines.size() - 4], c.goesOn ? "main CPlApplet hwnd 0 msg 6 0 -5" : "main CPlApplet hwnd 0 msg 6 0 0")
            << "CPL_INIT result " << c.initResult;
        EXPECT_EQ(lines.back(), "main ExitProcess 0");
        EXPECT_EQ(outstandingAllocations, 0);
    }
}

TEST(ProgramFlow, StartTextCopyThatFailsGivesAnEmptyText)
{
    ResetPlatformDouble();
    platformBehaviour.allocationFails = true;
    std::vector<std::string> lines = RunWholeProgram();
    const std::vector<std::string> expected = {
        "worker AllocateMemory 4",
        "worker CPlApplet hwnd 0 msg 1 0 0",
        "worker CPlApplet hwnd 0 msg 3 0 &appletInfo",
        "worker CPlApplet hwnd 0 msg 10 0 text \"\"",
        "worker ReleaseMemory 0",
    };
    std::vector<std::string> worker;
    for (const std::string &line : lines) {
        if (line.rfind("worker ", 0) == 0 && line.find("CoInit") == std::string::npos &&
            line.find("CoUninit") == std::string::npos)
            worker.push_back(line);
    }
    EXPECT_EQ(worker, expected);
    EXPECT_EQ(lines.back(), "main ExitProcess 0");
}

TEST(ProgramFlow, WorkerPassesItsStartArgumentAsOwner)
{
    ResetPlatformDouble();
    // Started by hand with an owner of its own, every applet call carries it.
    AppletWorker(reinterpret_cast<void *>(0x4242));
    int appletCalls = 0;
    for (const PlatformCall &call : platformCalls) {
        if (call.name == "CPlApplet") {
            ++appletCalls;
            EXPECT_EQ(call.arguments[0], 0x4242u) << Describe(call);
        }
    }
    EXPECT_EQ(appletCalls, 3);
}

} // namespace
