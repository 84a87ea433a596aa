/* Starts a program with an exact raw command line and passes its exit code on.
 *
 *   launcher.exe [--timeout-ms N] [--wide] APPLICATION hex:BYTES
 *
 * APPLICATION is the Windows path of the program (Z:\... for a Unix path),
 * given to CreateProcessA as the application name, so the command line need
 * not name it at all. BYTES is the command line, two hex digits a byte
 * ("hex:" alone is the empty command line); the child's GetCommandLineA gives
 * exactly these bytes, tabs, quotes and control bytes included, because no
 * shell, C runtime or Wine argument quoting ever sees them.
 *
 * With --wide, BYTES are UTF-8 and the child is started by CreateProcessW
 * with that text as UTF-16, as Explorer, the task scheduler and PowerShell
 * start programs: the child's GetCommandLineW gives the text, and its
 * GetCommandLineA the system's conversion of it to the ANSI code page,
 * characters that page lacks mapped to a "best fit" or to "?".
 *
 * The launcher waits for the child (at most N ms when --timeout-ms is given;
 * then it ends the child), prints "exit code: <decimal> (0x<hex>)" on
 * standard output and returns the child's exit code. Its own failures print a
 * line beginning "launcher:" on standard error and return 0xE2E1 (usage),
 * 0xE2E2 (the child could not be started) or 0xE2E3 (time-out).
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <windows.h>

enum { kUsage = 0xE2E1, kNotStarted = 0xE2E2, kTimedOut = 0xE2E3 };

static int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static int Usage(const char *why)
{
    fprintf(stderr, "launcher: %s\nusage: launcher.exe [--timeout-ms N] [--wide] APPLICATION hex:BYTES\n", why);
    return kUsage;
}

int main(int argc, char **argv)
{
    DWORD timeout = INFINITE;
    int next = 1;
    if (next + 1 < argc && strcmp(argv[next], "--timeout-ms") == 0) {
        char *end;
        unsigned long value = strtoul(argv[next + 1], &end, 10);
        if (*argv[next + 1] == '\0' || *end != '\0' || value >= INFINITE)
            return Usage("bad time-out");
        timeout = (DWORD)value;
        next += 2;
    }
    int wide = 0;
    if (next < argc && strcmp(argv[next], "--wide") == 0) {
        wide = 1;
        next += 1;
    }
    if (argc - next != 2)
        return Usage("wrong number of arguments");
    const char *application = argv[next];
    const char *hex = argv[next + 1];
    if (strncmp(hex, "hex:", 4) != 0)
        return Usage("the command line must be given as hex:BYTES");
    hex += 4;
    size_t digits = strlen(hex);
    if (digits % 2 != 0)
        return Usage("odd number of hex digits");

    /* CreateProcessA may write to the command line: give it its own copy. */
    char *commandLine = malloc(digits / 2 + 1);
    if (commandLine == NULL)
        return Usage("no memory");
    for (size_t i = 0; i < digits / 2; ++i) {
        int high = HexValue(hex[2 * i]), low = HexValue(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return Usage("bad hex digit");
        if (high == 0 && low == 0)
            return Usage("a command line cannot hold a zero byte");
        commandLine[i] = (char)(high * 16 + low);
    }
    commandLine[digits / 2] = '\0';

    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child;
    memset(&child, 0, sizeof child);
    BOOL started;
    if (wide) {
        /* The application path is ASCII (a Z:\ path of the tests'); the command
         * line must be valid UTF-8. */
        int appLength = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, application, -1, NULL, 0);
        int lineLength = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, commandLine, -1, NULL, 0);
        if (appLength == 0 || lineLength == 0)
            return Usage("with --wide, the application and the command line must be UTF-8");
        WCHAR *wideApplication = malloc(sizeof(WCHAR) * (size_t)appLength);
        WCHAR *wideLine = malloc(sizeof(WCHAR) * (size_t)lineLength);
        if (wideApplication == NULL || wideLine == NULL)
            return Usage("no memory");
        MultiByteToWideChar(CP_UTF8, 0, application, -1, wideApplication, appLength);
        MultiByteToWideChar(CP_UTF8, 0, commandLine, -1, wideLine, lineLength);
        STARTUPINFOW wideStartup;
        memset(&wideStartup, 0, sizeof wideStartup);
        wideStartup.cb = sizeof wideStartup;
        started = CreateProcessW(wideApplication, wideLine, NULL, NULL, 0, 0, NULL, NULL, &wideStartup, &child);
        free(wideApplication);
        free(wideLine);
    } else {
        started = CreateProcessA(application, commandLine, NULL, NULL, 0, 0, NULL, NULL, &startup, &child);
    }
    if (!started) {
        fprintf(stderr, "launcher: CreateProcess%s failed for %s, error %lu\n", wide ? "W" : "A", application,
                (unsigned long)GetLastError());
        return kNotStarted;
    }
    CloseHandle(child.hThread);

    if (WaitForSingleObject(child.hProcess, timeout) != WAIT_OBJECT_0) {
        TerminateProcess(child.hProcess, kTimedOut);
        WaitForSingleObject(child.hProcess, 5000);
        fprintf(stderr, "launcher: the child did not end within %lu ms and was ended\n", (unsigned long)timeout);
        CloseHandle(child.hProcess);
        return kTimedOut;
    }
    DWORD exitCode = 0;
    if (!GetExitCodeProcess(child.hProcess, &exitCode)) {
        fprintf(stderr, "launcher: GetExitCodeProcess failed, error %lu\n", (unsigned long)GetLastError());
        CloseHandle(child.hProcess);
        return kNotStarted;
    }
    CloseHandle(child.hProcess);
    printf("exit code: %lu (0x%08lx)\n", (unsigned long)exitCode, (unsigned long)exitCode);
    fflush(stdout);
    free(commandLine);
    return (int)exitCode;
}
