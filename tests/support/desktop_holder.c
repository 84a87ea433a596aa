/* Holds a prefix's default desktop for as long as its wineserver runs.
 *
 *   desktop_holder.exe READY
 *
 * Loading user32 connects the process to WinSta0\Default; GetDesktopWindow
 * brings up the desktop (Wine's explorer.exe /desktop) and waits for it.
 * Then the holder creates the file READY (a Windows path, Z:\... for a Unix
 * one) and waits until it is ended (wine.sh down: wineserver -k).
 *
 * Wine closes a desktop soon after its last other user has ended (here about
 * 2.5 s), and the next window in the prefix starts explorer.exe /desktop again
 * and waits for it. deskpulse.exe's first window is COM's hidden one, made by
 * CoInitialize on the main thread after desk.cpl's load and before the delay,
 * so that wait falls inside the stand-in's times: on a loaded machine 0.3 to
 * 1.3 s. With the holder, the desktop is up before the first test and stays
 * up between runs.
 */
#include <windows.h>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show)
{
    (void)instance;
    (void)previous;
    (void)show;
    if (GetDesktopWindow() == NULL || commandLine[0] == '\0')
        return 1;
    HANDLE ready = CreateFileA(commandLine, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (ready == INVALID_HANDLE_VALUE)
        return 2;
    CloseHandle(ready);
    Sleep(INFINITE);
    return 0;
}
