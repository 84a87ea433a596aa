/* The record that the test applets keep: the stand-in desk.cpl
 * (tests/standin/standin.c) and the adapter over a real applet
 * (tests/realapplet/adapter.c) write the same lines, so that
 * tests/support/record.py reads both. standin.c describes the lines with an
 * example; in short, every line is
 *
 *     <ms since load, to the microsecond> ms  thread 0x<id> main|other  <event> <details>
 *
 * written whole with one unbuffered WriteFile, in the order the events
 * happened. "main" is the thread that loaded the DLL.
 */
#ifndef DESKPULSE_APPLET_RECORD_H
#define DESKPULSE_APPLET_RECORD_H

#include <stddef.h>
#include <stdint.h>

#include <windows.h>
#include <cpl.h>

/* A line being put together; a line that would not fit is cut short. */
typedef struct {
    char text[8192];
    size_t length;
} Line;

void Append(Line *line, const char *format, ...);

/* At DLL_PROCESS_ATTACH, before any other call: starts the clock, takes the
 * calling thread as the main one and opens the file that the environment
 * variable logVariable names (a Windows path, or a Unix one through Z:; made
 * if missing, appended to). Without it the record goes to standard error. */
void RecordBegin(const char *logVariable);

/* Microseconds since RecordBegin. */
uint64_t RecordMicroseconds(void);

/* Writes one line: time, thread, event and details. Not patient: gives up
 * waiting for the lock after a while (a thread that the process end killed
 * may hold it) and writes anyway. */
void Record(int patient, const char *event, const char *details);

/* The DLL's thread and process notices other than the process attach:
 * attach, leave and detach lines. */
void RecordNotice(DWORD reason, void *reserved);

/* " log=file|stderr dll="..." exe="..." cmdline="..."" for the load line. */
void AppendProcess(Line *line, HMODULE self);

/* A call as it came in ("call" line) and as it goes back ("return" line,
 * with the CPLINFO fields after CPL_INQUIRE); CPL_STARTWPARMSW's start text
 * is shown. */
void RecordCall(const char *event, HWND hwndCPl, UINT uMsg, LPARAM lParam1, LPARAM lParam2);
void RecordResult(const char *event, UINT uMsg, LPARAM lParam2, LONG result);

const char *MessageName(UINT message);

/* Reads an int32 setting: decimal with an optional sign, or 0x hexadecimal.
 * Gives 0 when the variable is unset or holds no number; raw gets the text. */
int ReadSetting(const char *name, LONG *value, char *raw, DWORD rawSize);

#endif
