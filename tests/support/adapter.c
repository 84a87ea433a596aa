/* The adapter display applet: a desk.cpl over one of Wine's own applets.
 *
 * Wine ships no desk.cpl, but it ships real control-panel applets (joy.cpl,
 * appwiz.cpl, inetcpl.cpl). This DLL is named desk.cpl, stays in its own build
 * folder and is found by deskpulse.exe through WINEPATH, like the stand-in
 * (standin.c). At its first call it loads the real applet from the system
 * folder; it forwards every message to it and records each call with its
 * thread and time, what the real applet answered and what went back, in the
 * record of every test applet (applet_record.h), so that tests read facts.
 *
 * Those applets predate CPL_STARTWPARMSW: they answer it with 0 and show
 * nothing. With opening on (the default), the adapter then sends the real
 * applet CPL_DBLCLK for the same applet with the lData that CPL_INQUIRE gave,
 * as a control panel does, and returns 1 once that returns. The applet's
 * dialog so runs inside the start call, on the caller's thread, and does not
 * return while it is open. With opening off, the adapter only forwards.
 *
 * Set from outside by environment variables, read once when the DLL is loaded:
 *
 *   DESKPULSE_ADAPTER_LOG     where the record goes, as DESKPULSE_STANDIN_LOG
 *                             for the stand-in; unset: standard error.
 *   DESKPULSE_ADAPTER_APPLET  the real applet's file name in the system
 *                             folder; default joy.cpl.
 *   DESKPULSE_ADAPTER_OPEN    1 (default): open as above; 0: forward only.
 *
 * The record has the stand-in's events (load, attach, call, return, leave,
 * detach) and three of its own:
 *
 *       0.080 ms  thread 0x00000104 main   load    pid=0x00000100 applet="joy.cpl" open=1 unix_us=1718000000123456 log=file dll="Z:\...\desk.cpl" exe="Z:\...\deskpulse.exe" cmdline="deskpulse.exe 500"
 *     523.101 ms  thread 0x00000128 other  call    CPL_INIT (1) hwnd=0x00000000 lParam1=0x00000000 lParam2=0x00000000
 *     531.630 ms  thread 0x00000128 other  real    applet="C:\windows\system32\joy.cpl" module=0x7d9f0000
 *     531.700 ms  thread 0x00000128 other  answer  CPL_INIT (1) result=1 (0x00000001)
 *     531.702 ms  thread 0x00000128 other  return  CPL_INIT (1) result=1 (0x00000001)
 *     ...
 *     531.760 ms  thread 0x00000128 other  call    CPL_STARTWPARMSW (10) hwnd=0x00000000 lParam1=0x00000000 lParam2=0x00e70ef0 text="3" units=0033,0000
 *     531.770 ms  thread 0x00000128 other  answer  CPL_STARTWPARMSW (10) result=0 (0x00000000)
 *     531.775 ms  thread 0x00000128 other  send    CPL_DBLCLK (5) hwnd=0x00000000 lParam1=0x00000000 lParam2=0x00000000
 *
 *   real    the real applet loaded (module=) or not (error=, the system's
 *           error code; every call then returns 0 and has no answer line).
 *   answer  what the real applet returned for a message, before the return
 *           line of the call it was forwarded from (or of the adapter's own
 *           CPL_DBLCLK); with CPLINFO's fields after CPL_INQUIRE.
 *   send    a message of the adapter's own to the real applet: the CPL_DBLCLK.
 *
 * unix_us= in the load line is the wall-clock time at the load, in
 * microseconds since 1970 (UTC), so that what is seen outside the process,
 * such as its windows on the display, can be put on the record's time axis.
 */
#include <string.h>

#include "applet_record.h"

/* What the environment set; see the header. */
static char appletName[260] = "joy.cpl";
static LONG openDialog = 1;

/* The real applet: loaded once, by whichever call comes first. */
static volatile long loadState; /* 0 not yet, 1 loading, 2 done */
static APPLET_PROC realApplet;

/* The lData that the real applet gave in CPL_INQUIRE, for the CPL_DBLCLK. */
static volatile LONG inquiredLData;

void ReadAppletSettings(void)
{
    char raw[sizeof appletName];
    LONG value;
    DWORD length = GetEnvironmentVariableA("DESKPULSE_ADAPTER_APPLET", raw, sizeof raw);
    if (length > 0 && length < sizeof raw)
        memcpy(appletName, raw, length + 1);
    if (ReadSetting("DESKPULSE_ADAPTER_OPEN", &value, raw, sizeof raw))
        openDialog = value != 0;
}

void AppendAppletSettings(Line *line)
{
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    uint64_t since1601 = ((uint64_t)now.dwHighDateTime << 32 | now.dwLowDateTime) / 10u; /* microseconds */
    uint64_t atLoad = since1601 - UINT64_C(11644473600000000) - RecordMicroseconds();
    Append(line, " applet=\"%s\" open=%d unix_us=%lu%06lu", appletName, (int)openDialog,
           (unsigned long)(atLoad / 1000000u), (unsigned long)(atLoad % 1000000u));
}

static void LoadRealApplet(void)
{
    long expected = 0;
    if (!__atomic_compare_exchange_n(&loadState, &expected, 1, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        while (__atomic_load_n(&loadState, __ATOMIC_ACQUIRE) != 2)
            Sleep(1);
        return;
    }
    char path[600];
    unsigned length = GetSystemDirectoryA(path, 300);
    if (length == 0 || length >= 300)
        length = 0;
    path[length] = '\0';
    strcat(path, "\\");
    strcat(path, appletName);

    Line line;
    line.length = 0;
    Append(&line, "applet=\"%s\"", path);
    HMODULE module = LoadLibraryA(path);
    APPLET_PROC entry = module != 0 ? (APPLET_PROC)GetProcAddress(module, "CPlApplet") : 0;
    if (entry != 0)
        Append(&line, " module=0x%08lx", (unsigned long)(uintptr_t)module);
    else
        Append(&line, " error=%lu", (unsigned long)GetLastError());
    line.text[line.length] = '\0';
    Record(1, "real", line.text);
    realApplet = entry;
    __atomic_store_n(&loadState, 2, __ATOMIC_RELEASE);
}

static LONG Forward(HWND hwndCPl, UINT uMsg, LPARAM lParam1, LPARAM lParam2)
{
    if (realApplet == 0)
        return 0;
    LONG result = realApplet(hwndCPl, uMsg, lParam1, lParam2);
    RecordResult("answer", uMsg, lParam2, result);
    return result;
}

__declspec(dllexport) LONG WINAPI CPlApplet(HWND hwndCPl, UINT uMsg, LPARAM lParam1, LPARAM lParam2)
{
    RecordCall("call", hwndCPl, uMsg, lParam1, lParam2);
    LoadRealApplet();

    LONG result = Forward(hwndCPl, uMsg, lParam1, lParam2);
    if (uMsg == CPL_INQUIRE && lParam2 != 0)
        __atomic_store_n(&inquiredLData, ((const CPLINFO *)lParam2)->lData, __ATOMIC_RELAXED);
    if (uMsg == CPL_STARTWPARMSW && result == 0 && openDialog && realApplet != 0) {
        /* Not handled: open the applet as a control panel would. */
        LPARAM lData = (LPARAM)(uint32_t)__atomic_load_n(&inquiredLData, __ATOMIC_RELAXED);
        RecordCall("send", hwndCPl, CPL_DBLCLK, lParam1, lData);
        Forward(hwndCPl, CPL_DBLCLK, lParam1, lData);
        result = 1;
    }

    RecordResult("return", uMsg, lParam2, result);
    return result;
}

const char kRecordVariable[] = "DESKPULSE_ADAPTER_LOG";
