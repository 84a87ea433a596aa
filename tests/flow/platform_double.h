// A recording stand-in for the platform, linked into the native tests in place
// of KERNEL32, ole32, desk.cpl and the memory functions. Every call is written
// to one list; what each call returns is set beforehand. Tests use it through
// the PlatformDoubleTest fixture, which starts every test from a clean double.
#ifndef DESKPULSE_PLATFORM_DOUBLE_H
#define DESKPULSE_PLATFORM_DOUBLE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "../../src/applet/platform.h"

// ReleaseMemory of a block that AllocateMemory never gave, or gave back already.
const uint64_t kForeignBlock = UINT64_MAX;

struct PlatformCall {
    std::string name; // "Sleep", "CPlApplet", "CoInitialize", ...
    bool onWorker;    // made from inside the worker's start routine
    // The call's arguments. AllocateMemory: the size, then the block given
    // (its allocation's number, 0 for null). ReleaseMemory: the block's
    // number, 0 for null or kForeignBlock.
    uint64_t arguments[4];
    uint16_t controlWord; // the x87 control word at the time of the call
    CPLINFO appletInfoThen;
    std::u16string startText; // CPL_STARTWPARMSW: the text lParam2 points at
    bool threadIdPlace;       // CreateThread: given a place for the thread id
};

struct PlatformBehaviour {
    const char *commandLine = "deskpulse.exe";
    bool createThreadFails = false;
    // The AllocateMemory calls, numbered from 1 in the order they come, that
    // give null; every other one gets its block.
    std::set<uint64_t> failingAllocations;
    int32_t initResult = 1;   // what CPL_INIT returns
    int32_t inquireLData = 0; // what CPL_INQUIRE stores in lData
};

// The calls since the last ResetPlatformDouble, in order.
extern std::vector<PlatformCall> platformCalls;
extern PlatformBehaviour platformBehaviour;

// Forgets every call, restores the default behaviour and frees what the
// program left allocated.
void ResetPlatformDouble(void);
// The numbers of the blocks handed out and not yet released.
std::set<uint64_t> OutstandingBlocks(void);

class PlatformDoubleTest : public testing::Test {
protected:
    void SetUp() override { ResetPlatformDouble(); }

    // Whatever the test did, every block the program took it gave back.
    void TearDown() override
    {
        EXPECT_EQ(OutstandingBlocks(), std::set<uint64_t>()) << "blocks from AllocateMemory never released";
        ResetPlatformDouble();
    }
};

#endif
