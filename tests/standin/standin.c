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
 *
 * CPL_INQUIRE fills the CPLINFO at lParam2 with idIcon 100, idName 101,
 * idInfo 102 and the lData above, and returns 0. CPL_STARTWPARMSW returns 1
 * (handled) after its wait, CPL_STOP 0 after its own, CPL_GETCOUNT 1; every
 * other message returns 0 at once.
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
 * "..." when cut short); text=(null) for a null pointer. tests/e2e/record.py reads records
 * and shows them for people.
 */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* The Win32 names this file uses, declared here. */
#define WINAPI __stdcall
typedef void *HANDLE;
typedef void *HMODULE;
typedef int BOOL;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uintptr_t LPARAM;
typedef struct Window *HWND;
typedef uint16_t WCHAR;
typedef struct {
    int64_t QuadPart;
} LARGE_INTEGER;

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3
#define STD_ERROR_HANDLE ((DWORD)-12)
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define FILE_APPEND_DATA 0x0004
#define FILE_SHARE_READ 0x0001
#define FILE_SHARE_WRITE 0x0002
#define OPEN_ALWAYS 4
#define FILE_ATTRIBUTE_NORMAL 0x80
#define INFINITE 0xFFFFFFFFu

DWORD WINAPI GetCurrentThreadId(void);
DWORD WINAPI GetCurrentProcessId(void);
BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER *count);
BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER *frequency);
void WINAPI Sleep(DWORD milliseconds);
DWORD WINAPI GetEnvironmentVariableA(const char *name, char *buffer, DWORD size);
DWORD WINAPI GetModuleFileNameA(HMODULE module, char *buffer, DWORD size);
const char *WINAPI GetCommandLineA(void);
HANDLE WINAPI GetStdHandle(DWORD which);
HANDLE WINAPI CreateFileA(const char *name, DWORD access, DWORD share, void *security, DWORD disposition,
                          DWORD flags, HANDLE templateFile);
BOOL WINAPI WriteFile(HANDLE file, const void *buffer, DWORD count, DWORD *written, void *overlapped);

/* The applet messages. */
enum {
    CPL_INIT = 1,
    CPL_GETCOUNT = 2,
    CPL_INQUIRE = 3,
    CPL_SELECT = 4,
    CPL_DBLCLK = 5,
    CPL_STOP = 6,
    CPL_EXIT = 7,
    CPL_NEWINQUIRE = 8,
    CPL_STARTWPARMSA = 9,
    CPL_STARTWPARMSW = 10,
    CPL_SETUP = 200,
};

typedef struct {
    int32_t idIcon;
    int32_t idName;
    int32_t idInfo;
    int32_t lData;
} CPLINFO;

/* What the environment set; see the header. */
static int32_t initResult = 1;
static int32_t lDataToStore = 0x5EED;
static DWORD startMilliseconds = 0;
static int startNeverReturns = 0;
static DWORD stopMilliseconds = 0;

static DWORD loadingThread;
static LARGE_INTEGER loadTime;
static LARGE_INTEGER ticksPerSecond;
static HANDLE record = INVALID_HANDLE_VALUE;

/* One writer at a time, so that lines stay whole and in time order. A spin
 * lock needs nothing from the platform; the process end may kill a thread
 * that holds it, so the detach line gives up waiting after a while. */
static volatile long recordLock;

static int TakeLock(int patient)
{
    for (unsigned tries = 0; __atomic_exchange_n(&recordLock, 1, __ATOMIC_ACQUIRE) != 0; ++tries) {
        if (!patient && tries > 200)
            return 0;
        Sleep(tries < 50 ? 0 : 1);
    }
    return 1;
}

static void DropLock(void)
{
    __atomic_store_n(&recordLock, 0, __ATOMIC_RELEASE);
}

static const char *MessageName(uint32_t message)
{
    switch (message) {
    case CPL_INIT: return "CPL_INIT";
    case CPL_GETCOUNT: return "CPL_GETCOUNT";
    case CPL_INQUIRE: return "CPL_INQUIRE";
    case CPL_SELECT: return "CPL_SELECT";
    case CPL_DBLCLK: return "CPL_DBLCLK";
    case CPL_STOP: return "CPL_STOP";
    case CPL_EXIT: return "CPL_EXIT";
    case CPL_NEWINQUIRE: return "CPL_NEWINQUIRE";
    case CPL_STARTWPARMSA: return "CPL_STARTWPARMSA";
    case CPL_STARTWPARMSW: return "CPL_STARTWPARMSW";
    case CPL_SETUP: return "CPL_SETUP";
    default: return "UNKNOWN";
    }
}

/* Appends to a line buffer; a line that would not fit is cut short. */
typedef struct {
    char text[8192];
    size_t length;
} Line;

static void Append(Line *line, const char *format, ...)
{
    size_t room = sizeof line->text - 1 - line->length; /* one kept for the line feed */
    if (room < 2)
        return;
    va_list arguments;
    va_start(arguments, format);
    int count = vsnprintf(line->text + line->length, room, format, arguments);
    va_end(arguments);
    if (count >= 0 && (size_t)count < room)
        line->length += (size_t)count;
    else
        line->length += room - 1; /* cut short: room - 1 bytes were written in every C runtime */
    line->text[line->length] = '\0';
}

/* Writes one record line: time, thread and the event text. The time is taken
 * under the lock, so the lines are in time order. */
static void Record(int patient, const char *event, const char *details)
{
    int locked = TakeLock(patient);
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    uint64_t ticks = (uint64_t)(now.QuadPart - loadTime.QuadPart);
    uint64_t frequency = ticksPerSecond.QuadPart > 0 ? (uint64_t)ticksPerSecond.QuadPart : 1;
    uint64_t micro = ticks / frequency * 1000000u + ticks % frequency * 1000000u / frequency;
    DWORD thread = GetCurrentThreadId();

    Line line;
    line.length = 0;
    Append(&line, "%8lu.%03u ms  thread 0x%08lx %-5s  %-7s %s", (unsigned long)(micro / 1000u),
           (unsigned)(micro % 1000u), (unsigned long)thread, thread == loadingThread ? "main" : "other", event,
           details);
    while (line.length > 0 && line.text[line.length - 1] == ' ')
        --line.length;
    line.text[line.length++] = '\n';

    HANDLE target = record != INVALID_HANDLE_VALUE ? record : GetStdHandle(STD_ERROR_HANDLE);
    DWORD written;
    if (target != INVALID_HANDLE_VALUE && target != 0)
        WriteFile(target, line.text, (DWORD)line.length, &written, 0);
    if (locked)
        DropLock();
}

/* Reads an int32 setting: decimal with an optional sign, or 0x hexadecimal.
 * Gives 0 when the variable is unset or holds no number. */
static int ReadSetting(const char *name, int32_t *value, char *raw, DWORD rawSize)
{
    DWORD length = GetEnvironmentVariableA(name, raw, rawSize);
    if (length == 0 || length >= rawSize)
        return 0;
    const char *at = raw;
    int negative = 0;
    if (*at == '-' || *at == '+')
        negative = *at++ == '-';
    uint32_t result = 0;
    int digits = 0;
    if (at[0] == '0' && (at[1] == 'x' || at[1] == 'X')) {
        for (at += 2; *at; ++at, ++digits) {
            unsigned digit;
            if (*at >= '0' && *at <= '9') digit = (unsigned)(*at - '0');
            else if (*at >= 'a' && *at <= 'f') digit = (unsigned)(*at - 'a' + 10);
            else if (*at >= 'A' && *at <= 'F') digit = (unsigned)(*at - 'A' + 10);
            else return 0;
            result = result * 16u + digit;
        }
    } else {
        for (; *at; ++at, ++digits) {
            if (*at < '0' || *at > '9')
                return 0;
            result = result * 10u + (unsigned)(*at - '0');
        }
    }
    if (digits == 0)
        return 0;
    *value = (int32_t)(negative ? 0u - result : result);
    return 1;
}

static void ReadSettings(void)
{
    char raw[64];
    int32_t value;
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

    char path[1024];
    DWORD length = GetEnvironmentVariableA("DESKPULSE_STANDIN_LOG", path, sizeof path);
    if (length > 0 && length < sizeof path)
        record = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, 0, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, 0);
}

static void RecordLoad(HMODULE self)
{
    char dll[512], exe[512];
    DWORD n = GetModuleFileNameA(self, dll, sizeof dll);
    dll[n < sizeof dll ? n : 0] = '\0';
    n = GetModuleFileNameA(0, exe, sizeof exe);
    exe[n < sizeof exe ? n : 0] = '\0';

    Line details;
    details.length = 0;
    Append(&details, "pid=0x%08lx init_result=%ld ldata=0x%08lx", (unsigned long)GetCurrentProcessId(),
           (long)initResult, (unsigned long)(uint32_t)lDataToStore);
    if (startNeverReturns)
        Append(&details, " start_ms=never");
    else
        Append(&details, " start_ms=%lu", (unsigned long)startMilliseconds);
    Append(&details, " stop_ms=%lu log=%s dll=\"%s\" exe=\"%s\" cmdline=\"", (unsigned long)stopMilliseconds,
           record != INVALID_HANDLE_VALUE ? "file" : "stderr", dll, exe);
    const unsigned char *commandLine = (const unsigned char *)GetCommandLineA();
    for (size_t i = 0; commandLine != 0 && commandLine[i] != 0 && i < 1024; ++i) {
        unsigned char byte = commandLine[i];
        if (byte == '"' || byte == '\\')
            Append(&details, "\\%c", (char)byte);
        else if (byte >= 0x20 && byte < 0x7F)
            Append(&details, "%c", (char)byte);
        else
            Append(&details, "\\x%02x", (unsigned)byte);
    }
    Append(&details, "\"");
    details.text[details.length] = '\0';
    Record(1, "load", details.text);
}

/* The start text, as text and as code units; reads up to its wide null. */
static void AppendStartText(Line *line, const WCHAR *text)
{
    if (text == 0) {
        Append(line, " text=(null)");
        return;
    }
    enum { kMostUnits = 256 };
    size_t count = 0;
    while (count < kMostUnits && text[count] != 0)
        ++count;
    int whole = count < kMostUnits;

    Append(line, " text=\"");
    for (size_t i = 0; i < count; ++i) {
        WCHAR unit = text[i];
        if (unit == '"' || unit == '\\')
            Append(line, "\\%c", (char)unit);
        else if (unit >= 0x20 && unit < 0x7F)
            Append(line, "%c", (char)unit);
        else
            Append(line, "\\u%04x", (unsigned)unit);
    }
    Append(line, "%s\" units=", whole ? "" : "...");
    for (size_t i = 0; i < count; ++i)
        Append(line, "%s%04x", i ? "," : "", (unsigned)text[i]);
    Append(line, whole ? "%s0000" : ",...", count ? "," : "");
}

static void Hold(DWORD milliseconds)
{
    if (milliseconds > 0)
        Sleep(milliseconds);
}

__declspec(dllexport) LONG WINAPI CPlApplet(HWND hwndCPl, uint32_t uMsg, LPARAM lParam1, LPARAM lParam2)
{
    const char *name = MessageName(uMsg);
    Line line;
    line.length = 0;
    Append(&line, "%s (%lu) hwnd=0x%08lx lParam1=0x%08lx lParam2=0x%08lx", name, (unsigned long)uMsg,
           (unsigned long)(uintptr_t)hwndCPl, (unsigned long)lParam1, (unsigned long)lParam2);
    if (uMsg == CPL_STARTWPARMSW)
        AppendStartText(&line, (const WCHAR *)lParam2);
    line.text[line.length] = '\0';
    Record(1, "call", line.text);

    LONG result = 0;
    line.length = 0;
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

    Append(&line, "%s (%lu) result=%ld (0x%08lx)", name, (unsigned long)uMsg, (long)result,
           (unsigned long)(uint32_t)result);
    if (uMsg == CPL_INQUIRE && lParam2 != 0) {
        const CPLINFO *info = (const CPLINFO *)lParam2;
        Append(&line, " idIcon=%ld idName=%ld idInfo=%ld lData=0x%08lx", (long)info->idIcon, (long)info->idName,
               (long)info->idInfo, (unsigned long)(uint32_t)info->lData);
    }
    line.text[line.length] = '\0';
    Record(1, "return", line.text);
    return result;
}

BOOL WINAPI DllMain(HMODULE self, DWORD reason, void *reserved)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        QueryPerformanceFrequency(&ticksPerSecond);
        QueryPerformanceCounter(&loadTime);
        loadingThread = GetCurrentThreadId();
        ReadSettings();
        RecordLoad(self);
        break;
    case DLL_THREAD_ATTACH:
        Record(1, "attach", "");
        break;
    case DLL_THREAD_DETACH:
        Record(1, "leave", "");
        break;
    case DLL_PROCESS_DETACH:
        /* Not patient: a thread that the process end killed may hold the lock. */
        Record(0, "detach", reserved != 0 ? "reason=process-exit" : "reason=unload");
        break;
    }
    return 1;
}
