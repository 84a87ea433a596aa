// Program flow and the applet worker. The main thread waits the delay, starts
// the worker, holds for kHoldMilliseconds and closes the applet; the worker
// opens the applet and starts it. They share appletInfo alone, handed over by
// time.
#include "program.h"

#include "../args/args.h"
#include "delay.h"

#include <cstring>

// Aligned to its 32-bit fields so that lData is stored and loaded whole.
alignas(4) CPLINFO appletInfo;

// The start text the applet is opened with: "3" asks the Display applet to
// open on its page 3, counted from 0 (the display settings). When no memory can
// be had for the worker's copy, the applet gets the empty text instead.
static const WCHAR kStartText[] = u"3";
static const WCHAR kEmptyStartText[] = u"";

DWORD WINAPI AppletWorker(void *ownerWindow)
{
    HWND owner = static_cast<HWND>(ownerWindow);
    CoInitialize(nullptr);

    WCHAR *startText = static_cast<WCHAR *>(AllocateMemory(sizeof kStartText));
    if (startText != nullptr)
        memcpy(startText, kStartText, sizeof kStartText);
    const WCHAR *textForApplet = startText != nullptr ? startText : kEmptyStartText;

    if (CPlApplet(owner, CPL_INIT, 0, 0) != 0) {
        CPlApplet(owner, CPL_INQUIRE, 0, reinterpret_cast<LPARAM>(&appletInfo));
        // May not return before the process ends; the text must stay valid.
        CPlApplet(owner, CPL_STARTWPARMSW, 0, reinterpret_cast<LPARAM>(textForApplet));
    }

    ReleaseMemory(startText);
    CoUninitialize();
    return 0;
}

int32_t RunProgram(void)
{
    ArgumentText text = CommandTail();
    ExtendedReal number = ReadNumber(text.bytes, text.length);
    ReleaseArgumentText(text);
    Sleep(DelayFromNumber(number));

    // Neither the outcome nor the handle is used: the end of the process
    // ends the worker wherever it is.
    DWORD threadId;
    CreateThread(nullptr, 0, AppletWorker, nullptr, 0, &threadId);

    Sleep(kHoldMilliseconds);

    // One 32-bit load: 0, or whatever the applet stored, never a mixture.
    int32_t lData = __atomic_load_n(&appletInfo.lData, __ATOMIC_RELAXED);
    CPlApplet(nullptr, CPL_STOP, 0, lData);
    CPlApplet(nullptr, CPL_EXIT, 0, 0);
    return 0;
}

void StartProgram(void)
{
    CoInitialize(nullptr);
    FindCommandTail(GetCommandLineA());
    memset(&appletInfo, 0, sizeof appletInfo);
    SetExtendedArithmetic();

    int32_t exitCode = RunProgram();

    CoUninitialize();
    ExitProcess(static_cast<uint32_t>(exitCode));
}
