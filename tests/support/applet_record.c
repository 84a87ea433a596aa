/* The record of the test applets, and their DllMain; applet_record.h
 * describes the lines. */
#include "applet_record.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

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

const char *MessageName(UINT message)
{
    switch (message) {
    case CPL_INIT:
        return "CPL_INIT";
    case CPL_GETCOUNT:
        return "CPL_GETCOUNT";
    case CPL_INQUIRE:
        return "CPL_INQUIRE";
    case CPL_SELECT:
        return "CPL_SELECT";
    case CPL_DBLCLK:
        return "CPL_DBLCLK";
    case CPL_STOP:
        return "CPL_STOP";
    case CPL_EXIT:
        return "CPL_EXIT";
    case CPL_NEWINQUIRE:
        return "CPL_NEWINQUIRE";
    case CPL_STARTWPARMSA:
        return "CPL_STARTWPARMSA";
    case CPL_STARTWPARMSW:
        return "CPL_STARTWPARMSW";
    case CPL_SETUP:
        return "CPL_SETUP";
    default:
        return "UNKNOWN";
    }
}

void Append(Line *line, const char *format, ...)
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

/* At DLL_PROCESS_ATTACH, before any other call: starts the clock, takes the
 * calling thread as the main one and opens the file that the environment
 * variable logVariable names (a Windows path, or a Unix one through Z:; made
 * if missing, appended to). Without it the record goes to standard error. */
static void RecordBegin(const char *logVariable)
{
    QueryPerformanceFrequency(&ticksPerSecond);
    QueryPerformanceCounter(&loadTime);
    loadingThread = GetCurrentThreadId();

    char path[1024];
    DWORD length = GetEnvironmentVariableA(logVariable, path, sizeof path);
    if (length > 0 && length < sizeof path)
        record = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, 0, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, 0);
}

uint64_t RecordMicroseconds(void)
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    uint64_t ticks = (uint64_t)(now.QuadPart - loadTime.QuadPart);
    uint64_t frequency = ticksPerSecond.QuadPart > 0 ? (uint64_t)ticksPerSecond.QuadPart : 1;
    return ticks / frequency * 1000000u + ticks % frequency * 1000000u / frequency;
}

/* The time is taken under the lock, so the lines are in time order. */
void Record(int patient, const char *event, const char *details)
{
    int locked = TakeLock(patient);
    uint64_t micro = RecordMicroseconds();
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

/* The DLL's thread and process notices other than the process attach:
 * attach, leave and detach lines. */
static void RecordNotice(DWORD reason, void *reserved)
{
    switch (reason) {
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
}

int ReadSetting(const char *name, LONG *value, char *raw, DWORD rawSize)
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
            if (*at >= '0' && *at <= '9')
                digit = (unsigned)(*at - '0');
            else if (*at >= 'a' && *at <= 'f')
                digit = (unsigned)(*at - 'a' + 10);
            else if (*at >= 'A' && *at <= 'F')
                digit = (unsigned)(*at - 'A' + 10);
            else
                return 0;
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
    *value = (LONG)(negative ? 0u - result : result);
    return 1;
}

/* One byte or code unit of a quoted field: \" and \\ for quote and
 * backslash, printable ASCII as it is, anything else by its number in
 * otherFormat (\xHH for a byte, \uXXXX for a code unit). */
static void AppendEscaped(Line *line, unsigned unit, const char *otherFormat)
{
    if (unit == '"' || unit == '\\')
        Append(line, "\\%c", (char)unit);
    else if (unit >= 0x20 && unit < 0x7F)
        Append(line, "%c", (char)unit);
    else
        Append(line, otherFormat, unit);
}

/* " log=file|stderr dll="..." exe="..." cmdline="..."" for the load line. */
static void AppendProcess(Line *line, HMODULE self)
{
    char dll[512], exe[512];
    DWORD n = GetModuleFileNameA(self, dll, sizeof dll);
    dll[n < sizeof dll ? n : 0] = '\0';
    n = GetModuleFileNameA(0, exe, sizeof exe);
    exe[n < sizeof exe ? n : 0] = '\0';

    Append(line, " log=%s dll=\"%s\" exe=\"%s\" cmdline=\"", record != INVALID_HANDLE_VALUE ? "file" : "stderr", dll,
           exe);
    const unsigned char *commandLine = (const unsigned char *)GetCommandLineA();
    for (size_t i = 0; commandLine != 0 && commandLine[i] != 0 && i < 1024; ++i)
        AppendEscaped(line, commandLine[i], "\\x%02x");
    Append(line, "\"");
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
    for (size_t i = 0; i < count; ++i)
        AppendEscaped(line, text[i], "\\u%04x");
    Append(line, "%s\" units=", whole ? "" : "...");
    for (size_t i = 0; i < count; ++i)
        Append(line, "%s%04x", i ? "," : "", (unsigned)text[i]);
    Append(line, whole ? "%s0000" : ",...", count ? "," : "");
}

void RecordCall(const char *event, HWND hwndCPl, UINT uMsg, LPARAM lParam1, LPARAM lParam2)
{
    Line line;
    line.length = 0;
    Append(&line, "%s (%lu) hwnd=0x%08lx lParam1=0x%08lx lParam2=0x%08lx", MessageName(uMsg), (unsigned long)uMsg,
           (unsigned long)(uintptr_t)hwndCPl, (unsigned long)lParam1, (unsigned long)lParam2);
    if (uMsg == CPL_STARTWPARMSW)
        AppendStartText(&line, (const WCHAR *)lParam2);
    line.text[line.length] = '\0';
    Record(1, event, line.text);
}

void RecordResult(const char *event, UINT uMsg, LPARAM lParam2, LONG result)
{
    Line line;
    line.length = 0;
    Append(&line, "%s (%lu) result=%ld (0x%08lx)", MessageName(uMsg), (unsigned long)uMsg, (long)result,
           (unsigned long)(uint32_t)result);
    if (uMsg == CPL_INQUIRE && lParam2 != 0) {
        const CPLINFO *info = (const CPLINFO *)lParam2;
        Append(&line, " idIcon=%ld idName=%ld idInfo=%ld lData=0x%08lx", (long)info->idIcon, (long)info->idName,
               (long)info->idInfo, (unsigned long)(uint32_t)info->lData);
    }
    line.text[line.length] = '\0';
    Record(1, event, line.text);
}

BOOL WINAPI DllMain(HMODULE self, DWORD reason, void *reserved)
{
    if (reason == DLL_PROCESS_ATTACH) {
        RecordBegin(kRecordVariable);
        ReadAppletSettings();
        Line details;
        details.length = 0;
        Append(&details, "pid=0x%08lx", (unsigned long)GetCurrentProcessId());
        AppendAppletSettings(&details);
        AppendProcess(&details, self);
        Record(1, "load", details.text);
    } else {
        RecordNotice(reason, reserved);
    }
    return 1;
}
