/* The stand-in display applet: a desk.cpl for Wine, which ships none.
 *
 * It exports CPlApplet by its plain name, does as little as an applet may, and
 * records every call it gets, so that the end-to-end tests and
 * build-support/run.sh can see what deskpulse.exe sent, from which thread and
 * when. It must never sit beside deskpulse.exe: it stays in its own build
 * folder and Wine finds it there through WINEPATH.
 *
 * Set from outside by environment variables, all read once when the DLL is
 * loaded (a number is decimal with an optional sign, or hexadecimal behind
 * 0x; a value that is not a number counts as unset):
 *
 *   DESKPULSE_STANDIN_LOG          where the record goes: a Windows path, or a
 *                                  Unix path through Z: (Z:\tmp\record.txt).
 *                                  The file is created if missing and appended
 *                                  to. Unset or empty: standard error.
 *   DESKPULSE_STANDIN_INIT_RESULT  what CPL_INIT returns, any int32; default 1.
 *   DESKPULSE_STANDIN_LDATA        the lData that CPL_INQUIRE stores, any
 *                                  int32; default 0x5EED.
 *   DESKPULSE_STANDIN_START_MS     how long CPL_STARTWPARMSW takes, in ms;
 *                                  default 0. "never": it never returns.
 *   DESKPULSE_STANDIN_STOP_MS      how long CPL_STOP takes, in ms; default 0.
 *   DESKPULSE_STANDIN_START_FAULT  1: CPL_STARTWPARMSW writes through a null
 *                                  pointer (an access violation on the
 *                                  caller's thread) instead of returning.
 *   DESKPULSE_STANDIN_START_EXIT   a code: CPL_STARTWPARMSW ends the whole
 *                                  process with ExitProcess(code) instead of
 *                                  returning. START_FAULT wins over it.
 *
 * CPL_INQUIRE fills the CPLINFO at lParam2 with idIcon 100, idName 101,
 * idInfo 102 and the lData above, and returns 0. CPL_STARTWPARMSW returns 1
 * (handled) after its wait, CPL_STOP 0 after its own, CPL_GETCOUNT 1; every
 * other message returns 0 at once.
 *
 * The start call's settings are tried in this order: fault, exit, never,
 * then the wait. The load line names start_fault= and start_exit= only when
 * they are set.
 *
 * The record: one line per event, each written whole with one WriteFile
 * (unbuffered: the line is with the system at once, so nothing is lost when
 * the process ends abruptly), in the order the events happened. Every line
 * begins with the time since the DLL was loaded (ms, to the microsecond), the
 * thread id, and "main" for the thread that loaded the DLL (the process's main
 * thread) or "other", then the event and its details as key=value fields:
 *
 *       0.259 ms  thread 0x0000011c main   load    pid=0x00000168 init_result=1 ldata=0x00005eed start_ms=0 stop_ms=0 log=file dll="Z:\...\desk.cpl" exe="Z:\...\deskpulse.exe" cmdline="deskpulse.exe 500"
 *     649.796 ms  thread 0x00000710 other  attach
 *     650.804 ms  thread 0x00000710 other  call    CPL_INIT (1) hwnd=0x00000000 lParam1=0x00000000 lParam2=0x00000000
 *     650.817 ms  thread 0x00000710 other  return  CPL_INIT (1) result=1 (0x00000001)
 *     650.825 ms  thread 0x00000710 other  call    CPL_INQUIRE (3) hwnd=0x00000000 lParam1=0x00000000 lParam2=0x00402008
 *     650.833 ms  thread 0x00000710 other  return  CPL_INQUIRE (3) result=0 (0x00000000) idIcon=100 idName=101 idInfo=102 lData=0x00005eed
 *     650.841 ms  thread 0x00000710 other  call    CPL_STARTWPARMSW (10) hwnd=0x00000000 lParam1=0x00000000 lParam2=0x00e70ef0 text="3" units=0033,0000
 *     650.849 ms  thread 0x00000710 other  return  CPL_STARTWPARMSW (10) result=1 (0x00000001)
 *     650.891 ms  thread 0x00000710 other  leave
 *    1650.587 ms  thread 0x0000011c main   call    CPL_STOP (6) hwnd=0x00000000 lParam1=0x00000000 lParam2=0x00005eed
 *    1650.651 ms  thread 0x0000011c main   return  CPL_STOP (6) result=0 (0x00000000)
 *    1650.660 ms  thread 0x0000011c main   call    CPL_EXIT (7) hwnd=0x00000000 lParam1=0x00000000 lParam2=0x00000000
 *    1650.667 ms  thread 0x0000011c main   return  CPL_EXIT (7) result=0 (0x00000000)
 *    1651.004 ms  thread 0x0000011c main   detach  reason=process-exit
 *
 * Events: load and detach (DLL_PROCESS_ATTACH and _DETACH; reason=process-exit
 * when the process is ending, reason=unload on FreeLibrary); attach and leave
 * (DLL_THREAD_ATTACH and _DETACH: a thread begins or ends); call (on entry to
 * CPlApplet, before any waiting) and return (just before CPlApplet returns;
 * none for a call still running when the process ended). Calls and returns
 * name the message and give its code; unknown codes are named UNKNOWN.
 * Numbers are hexadecimal behind 0x, else decimal. dll= and exe= are the
 * module paths as they are; cmdline= (what GetCommandLineA gives, at most
 * 1024 bytes) and text= (the start text up to its wide null, at most 256 code
 * units) are escaped: \" and \\ for quote and backslash, \xHH for a byte and
 * \uXXXX for a code unit outside printable ASCII. units= are the start text's
 * code units in hex, the terminating 0000 included (text and units end in
 * "..." when cut short); text=(null) for a null pointer.
 * tests/support/record.py reads records and shows them for people. The record
 * is written by tests/support/applet_record.c, which the adapter over a real
 * applet (tests/realapplet) shares.
 */
#include <string.h>

#include "applet_record.h"

/* What the environment set; see the header. */
static LONG initResult = 1;
static LONG lDataToStore = 0x5EED;
static DWORD startMilliseconds = 0;
static int startNeverReturns = 0;
static int startFaults = 0;
static int startExits = 0;
static UINT startExitCode = 0;
static DWORD stopMilliseconds = 0;

static void ReadSettings(void)
{
    char raw[64];
    LONG value;
    if (ReadSetting("DESKPULSE_STANDIN_INIT_RESULT", &value, raw, sizeof raw))
        initResult = value;
    if (ReadSetting("DESKPULSE_STANDIN_LDATA", &value, raw, sizeof raw))
        lDataToStore = value;
    if (ReadSetting("DESKPULSE_STANDIN_START_MS", &value, raw, sizeof raw))
        startMilliseconds = (DWORD)value;
    else if (GetEnvironmentVariableA("DESKPULSE_STANDIN_START_MS", raw, sizeof raw) > 0 && strcmp(raw, "never") == 0)
        startNeverReturns = 1;
    if (ReadSetting("DESKPULSE_STANDIN_STOP_MS", &value, raw, sizeof raw))
        stopMilliseconds = (DWORD)value;
    if (ReadSetting("DESKPULSE_STANDIN_START_FAULT", &value, raw, sizeof raw))
        startFaults = value != 0;
    if (ReadSetting("DESKPULSE_STANDIN_START_EXIT", &value, raw, sizeof raw)) {
        startExits = 1;
        startExitCode = (UINT)value;
    }
}

static void RecordLoad(HMODULE self)
{
    Line details;
    details.length = 0;
    Append(&details, "pid=0x%08lx init_result=%ld ldata=0x%08lx", (unsigned long)GetCurrentProcessId(),
           (long)initResult, (unsigned long)(uint32_t)lDataToStore);
    if (startNeverReturns)
        Append(&details, " start_ms=never");
    else
        Append(&details, " start_ms=%lu", (unsigned long)startMilliseconds);
    Append(&details, " stop_ms=%lu", (unsigned long)stopMilliseconds);
    if (startFaults)
        Append(&details, " start_fault=1");
    if (startExits)
        Append(&details, " start_exit=%lu", (unsigned long)startExitCode);
    AppendProcess(&details, self);
    details.text[details.length] = '\0';
    Record(1, "load", details.text);
}

static void Hold(DWORD milliseconds)
{
    if (milliseconds > 0)
        Sleep(milliseconds);
}

__declspec(dllexport) LONG WINAPI CPlApplet(HWND hwndCPl, UINT uMsg, LPARAM lParam1, LPARAM lParam2)
{
    RecordCall("call", hwndCPl, uMsg, lParam1, lParam2);

    LONG result = 0;
    switch (uMsg) {
    case CPL_INIT:
        result = initResult;
        break;
    case CPL_GETCOUNT:
        result = 1;
        break;
    case CPL_INQUIRE:
        if (lParam2 != 0) {
            CPLINFO *info = (CPLINFO *)lParam2;
            info->idIcon = 100;
            info->idName = 101;
            info->idInfo = 102;
            __atomic_store_n(&info->lData, lDataToStore, __ATOMIC_RELAXED);
        }
        break;
    case CPL_STARTWPARMSW:
        if (startFaults) {
            /* The store cannot be optimised away through a volatile pointer. */
            volatile LONG *nowhere = 0;
            *nowhere = 1;
        }
        if (startExits)
            ExitProcess(startExitCode);
        if (startNeverReturns)
            for (;;)
                Sleep(INFINITE);
        Hold(startMilliseconds);
        result = 1;
        break;
    case CPL_STOP:
        Hold(stopMilliseconds);
        break;
    default:
        break;
    }

    RecordResult("return", uMsg, lParam2, result);
    return result;
}

BOOL WINAPI DllMain(HMODULE self, DWORD reason, void *reserved)
{
    if (reason == DLL_PROCESS_ATTACH) {
        RecordBegin("DESKPULSE_STANDIN_LOG");
        ReadSettings();
        RecordLoad(self);
    } else {
        RecordNotice(reason, reserved);
    }
    return 1;
}
