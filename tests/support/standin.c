/* The stand-in display applet: a desk.cpl for Wine, which ships none.
 *
 * It exports CPlApplet by its plain name, does as little as an applet may, and
 * records every call it gets, so that the end-to-end tests and
 * tools/run.sh can see what deskpulse.exe sent, from which thread and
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
 *   DESKPULSE_STANDIN_INIT_RESULT  what CPL_INIT returns, any int32.
 *   DESKPULSE_STANDIN_LDATA        the lData that CPL_INQUIRE stores, any
 *                                  int32.
 *   DESKPULSE_STANDIN_START_MS     how long CPL_STARTWPARMSW takes, in ms.
 *                                  "never": it never returns.
 *   DESKPULSE_STANDIN_STOP_MS      how long CPL_STOP takes, in ms.
 *   DESKPULSE_STANDIN_START_FAULT  1: CPL_STARTWPARMSW writes through a null
 *                                  pointer (an access violation on the
 *                                  caller's thread) instead of returning.
 *   DESKPULSE_STANDIN_START_EXIT   a code: CPL_STARTWPARMSW ends the whole
 *                                  process with ExitProcess(code) instead of
 *                                  returning. START_FAULT wins over it.
 *
 * The defaults of the first four are the STANDIN_ values of
 * tests/support/program_facts.py, which the tests expect; the build hands
 * them over as DESKPULSE_TEST_STANDIN_* definitions.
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
 * The record is the one every test applet keeps; applet_record.h describes
 * its lines, record.py reads them.
 */
#include <string.h>

#include "applet_record.h"

/* What the environment set; see the header. */
static LONG initResult = DESKPULSE_TEST_STANDIN_INIT_RESULT;
static LONG lDataToStore = DESKPULSE_TEST_STANDIN_LDATA;
static DWORD startMilliseconds = DESKPULSE_TEST_STANDIN_START_MS;
static int startNeverReturns = 0;
static int startFaults = 0;
static int startExits = 0;
static UINT startExitCode = 0;
static DWORD stopMilliseconds = DESKPULSE_TEST_STANDIN_STOP_MS;

void ReadAppletSettings(void)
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

void AppendAppletSettings(Line *line)
{
    Append(line, " init_result=%ld ldata=0x%08lx", (long)initResult, (unsigned long)(uint32_t)lDataToStore);
    if (startNeverReturns)
        Append(line, " start_ms=never");
    else
        Append(line, " start_ms=%lu", (unsigned long)startMilliseconds);
    Append(line, " stop_ms=%lu", (unsigned long)stopMilliseconds);
    if (startFaults)
        Append(line, " start_fault=1");
    if (startExits)
        Append(line, " start_exit=%lu", (unsigned long)startExitCode);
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

const char kRecordVariable[] = "DESKPULSE_STANDIN_LOG";
