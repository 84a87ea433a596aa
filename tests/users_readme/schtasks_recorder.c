/* A recorder in the place of schtasks.exe, for running the users' README
 * command lines through a real cmd.exe: it shows what cmd.exe hands the task
 * scheduler (the quotes, the "&" and the spaces of /tr) without creating or
 * running any task.
 *
 * Built as schtasks.exe, alone in its build folder, so that a cmd.exe whose
 * PATH begins with that folder runs it for the bare name "schtasks". It
 * appends the command line it was started with, exactly as GetCommandLineA
 * gives it, as one line ending in CR LF, to the file named by the environment
 * variable DESKPULSE_RECORDER_LOG (a Windows path, or a Unix path through Z:,
 * created if missing), and exits 0, as schtasks does when it succeeds.
 *
 * The line goes out in a single WriteFile on a handle opened for appending
 * only, so that lines from recorders running at the same time never overwrite
 * one another. When the variable is unset or empty, or the line cannot be
 * written whole, the recorder exits 1 instead, so that a lost record shows as
 * a failed command rather than as a task scheduler that was never called.
 */
#include <windows.h>

static const char kLogVariable[] = "DESKPULSE_RECORDER_LOG";

/* The name of the log, from the environment; NULL when unset or empty. */
static char *LogPath(HANDLE heap)
{
    DWORD size = GetEnvironmentVariableA(kLogVariable, NULL, 0);
    if (size <= 1)
        return NULL;
    char *path = HeapAlloc(heap, 0, size);
    if (path == NULL)
        return NULL;
    DWORD length = GetEnvironmentVariableA(kLogVariable, path, size);
    if (length == 0 || length >= size)
        return NULL;
    return path;
}

int main(void)
{
    HANDLE heap = GetProcessHeap();
    char *path = LogPath(heap);
    if (path == NULL)
        return 1;

    const char *commandLine = GetCommandLineA();
    size_t length = lstrlenA(commandLine);
    char *line = HeapAlloc(heap, 0, length + 2);
    if (line == NULL)
        return 1;
    CopyMemory(line, commandLine, length);
    line[length] = '\r';
    line[length + 1] = '\n';

    HANDLE log = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, NULL);
    if (log == INVALID_HANDLE_VALUE)
        return 1;
    DWORD written = 0;
    BOOL wrote = WriteFile(log, line, (DWORD)(length + 2), &written, NULL);
    CloseHandle(log);
    return wrote && written == length + 2 ? 0 : 1;
}
