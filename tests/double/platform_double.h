// A recording stand-in for the platform, linked into the native tests in place
// of KERNEL32, ole32, desk.cpl and the C runtime's allocator. Every call is
// written to one list; what each call returns is set beforehand.
#ifndef DESKPULSE_PLATFORM_DOUBLE_H
#define DESKPULSE_PLATFORM_DOUBLE_H

#include <cstdint>
#include <string>
#include <vector>

#include "../../src/applet/platform.h"

struct PlatformCall {
    std::string name;     // "Sleep", "CPlApplet", "CoInitialize", ...
    bool onWorker;        // made from inside the worker's start routine
    uint64_t arguments[4];
    uint16_t controlWord; // the x87 control word at the time of the call
    CPLINFO appletInfoThen;
    std::u16string startText; // CPL_STARTWPARMSW: the text lParam2 points at
};

struct PlatformBehaviour {
    const char *commandLine;
    bool createThreadFails;
    bool allocationFails;
    int32_t initResult;   // what CPL_INIT returns
    int32_t inquireLData; // what CPL_INQUIRE stores in lData
};

// The calls since the last ResetPlatformDouble, in order.
extern std::vector<PlatformCall> platformCalls;
extern PlatformBehaviour platformBehaviour;
// Blocks handed out by AllocateMemory and not yet released.
extern int outstandingAllocations;

void ResetPlatformDouble(void);

#endif
