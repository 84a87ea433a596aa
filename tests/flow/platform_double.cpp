// The recording double of the platform. CreateThread runs the start routine at
// once, on the calling thread, marking its calls as the worker's: the order of
// every call is then fixed and can be compared whole.
#include "platform_double.h"

#include <cstdlib>
#include <map>

#include "../../src/applet/program.h"
#include "../../src/args/args.h"

std::vector<PlatformCall> platformCalls;
PlatformBehaviour platformBehaviour;

static bool insideWorker;
static uint64_t allocationsSoFar;
static std::map<void *, uint64_t> liveBlocks; // block -> its allocation's number

void ResetPlatformDouble(void)
{
    platformCalls.clear();
    platformBehaviour = PlatformBehaviour{};
    insideWorker = false;
    allocationsSoFar = 0;
    for (const auto &block : liveBlocks)
        free(block.first);
    liveBlocks.clear();
}

std::set<uint64_t> OutstandingBlocks(void)
{
    std::set<uint64_t> numbers;
    for (const auto &block : liveBlocks)
        numbers.insert(block.second);
    return numbers;
}

static PlatformCall &Record(const char *name, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0)
{
    PlatformCall call{};
    call.name = name;
    call.onWorker = insideWorker;
    call.arguments[0] = a;
    call.arguments[1] = b;
    call.arguments[2] = c;
    call.arguments[3] = d;
    call.controlWord = CurrentControlWord();
    call.appletInfoThen = appletInfo;
    platformCalls.push_back(call);
    return platformCalls.back();
}

extern "C" {

void WINAPI Sleep(DWORD milliseconds)
{
    Record("Sleep", milliseconds);
}

HANDLE WINAPI CreateThread(void *security, size_t stackSize, ThreadStartRoutine start, void *startArgument,
                           DWORD creationFlags, DWORD *threadId)
{
    PlatformCall &call = Record("CreateThread", reinterpret_cast<uintptr_t>(security), stackSize,
                                reinterpret_cast<uintptr_t>(startArgument), creationFlags);
    // Windows 95, 98 and Me create no thread without a place for its id.
    call.threadIdPlace = threadId != nullptr;
    if (platformBehaviour.createThreadFails)
        return nullptr;
    if (start != AppletWorker)
        Record("CreateThread: unexpected start routine");
    if (threadId != nullptr)
        *threadId = 2;
    insideWorker = true;
    start(startArgument);
    insideWorker = false;
    return reinterpret_cast<HANDLE>(0x1234);
}

void WINAPI ExitProcess(uint32_t exitCode)
{
    Record("ExitProcess", exitCode);
}

const char *WINAPI GetCommandLineA(void)
{
    Record("GetCommandLineA");
    return platformBehaviour.commandLine;
}

HRESULT WINAPI CoInitialize(void *reserved)
{
    Record("CoInitialize", reinterpret_cast<uintptr_t>(reserved));
    return 0;
}

void WINAPI CoUninitialize(void)
{
    Record("CoUninitialize");
}

int32_t WINAPI CPlApplet(HWND hwndCPl, uint32_t uMsg, LPARAM lParam1, LPARAM lParam2)
{
    PlatformCall &call = Record("CPlApplet", reinterpret_cast<uintptr_t>(hwndCPl), uMsg, static_cast<uint64_t>(lParam1),
                                static_cast<uint64_t>(lParam2));
    switch (uMsg) {
    case CPL_INIT:
        return platformBehaviour.initResult;
    case CPL_INQUIRE: {
        CPLINFO *info = reinterpret_cast<CPLINFO *>(lParam2);
        info->idIcon = 101;
        info->idName = 102;
        info->idInfo = 103;
        info->lData = platformBehaviour.inquireLData;
        return 0;
    }
    case CPL_STARTWPARMSW: {
        const char16_t *text = reinterpret_cast<const char16_t *>(lParam2);
        for (int i = 0; text[i] != 0 && i < 16; ++i)
            call.startText.push_back(text[i]);
        return 1;
    }
    default:
        return 0;
    }
}

} // extern "C"

void *AllocateMemory(size_t size)
{
    uint64_t number = ++allocationsSoFar;
    bool fails = platformBehaviour.failingAllocations.count(number) != 0;
    void *block = fails ? nullptr : malloc(size);
    if (block != nullptr)
        liveBlocks[block] = number;
    Record("AllocateMemory", size, block != nullptr ? number : 0);
    return block;
}

void ReleaseMemory(void *block)
{
    if (block == nullptr) {
        Record("ReleaseMemory", 0);
        return;
    }
    auto live = liveBlocks.find(block);
    if (live == liveBlocks.end()) {
        // Not ours to free: the record shows it, and the test fails on it.
        Record("ReleaseMemory", kForeignBlock);
        return;
    }
    Record("ReleaseMemory", live->second);
    liveBlocks.erase(live);
    free(block);
}
