/* The record that the test applets keep: the stand-in desk.cpl (standin.c)
 * and the adapter over a real applet (adapter.c) write the same lines, so
 * that record.py reads both. Every line is
 *
 *     <ms since load, to the microsecond> ms  thread 0x<id> main|other  <event> <details>
 *
 * One line per event, each written whole with one WriteFile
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
 *
 * The adapter adds events of its own (adapter.c describes them); each applet
 * adds its settings to the load line.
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

/* What each applet defines: the environment variable that names its
 * record's file, the reading of its settings from the environment (once,
 * when the DLL is loaded, after the record has begun) and their text in the
 * load line, after pid= (" name=value" each). DllMain is the record's: it
 * begins the record, has the settings read, writes the load line and then
 * the thread and process notices. */
extern const char kRecordVariable[];
void ReadAppletSettings(void);
void AppendAppletSettings(Line *line);

/* Microseconds since the record began, when the DLL was loaded. */
uint64_t RecordMicroseconds(void);

/* Writes one line: time, thread, event and details. Not patient: gives up
 * waiting for the lock after a while (a thread that the process end killed
 * may hold it) and writes anyway. */
void Record(int patient, const char *event, const char *details);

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
