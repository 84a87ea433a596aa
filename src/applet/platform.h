// The few platform names the program uses, declared here by the program itself.
// The executable links the real ones (KERNEL32, ole32, desk.cpl and the system
// C runtime); the tests link a recording double in their place.
#ifndef DESKPULSE_PLATFORM_H
#define DESKPULSE_PLATFORM_H

#include <cstddef>
#include <cstdint>

#include "../args/memory.h" // AllocateMemory, ReleaseMemory

#if defined(_WIN32) && defined(__i386__)
#define WINAPI __stdcall // the platform's calling convention: the callee pops
#else
#define WINAPI // the native test build has one convention only
#endif

typedef struct OwnerWindow *HWND; // never dereferenced: only passed on
typedef void *HANDLE;
typedef intptr_t LPARAM; // 32 bits on the target
typedef uint32_t DWORD;
typedef char16_t WCHAR; // the platform's wide characters are UTF-16
typedef int32_t HRESULT;

typedef DWORD(WINAPI *ThreadStartRoutine)(void *startArgument);

// The applet information record that CPL_INQUIRE fills.
struct CPLINFO {
    int32_t idIcon;
    int32_t idName;
    int32_t idInfo;
    int32_t lData;
};

// The applet messages this program sends, and no others.
enum : uint32_t {
    CPL_INIT = 1,
    CPL_INQUIRE = 3,
    CPL_STOP = 6,
    CPL_EXIT = 7,
    CPL_STARTWPARMSW = 10,
};

extern "C" {
// KERNEL32
void WINAPI Sleep(DWORD milliseconds);
HANDLE WINAPI CreateThread(void *security, size_t stackSize, ThreadStartRoutine start, void *startArgument,
                           DWORD creationFlags, DWORD *threadId);
void WINAPI ExitProcess(uint32_t exitCode);
const char *WINAPI GetCommandLineA(void);

// ole32
HRESULT WINAPI CoInitialize(void *reserved);
void WINAPI CoUninitialize(void);

// desk.cpl, bound at load time by name
int32_t WINAPI CPlApplet(HWND hwndCPl, uint32_t uMsg, LPARAM lParam1, LPARAM lParam2);
}

#endif
