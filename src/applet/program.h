// The life of the process: start-up, the main flow, the applet worker.
#ifndef DESKPULSE_PROGRAM_H
#define DESKPULSE_PROGRAM_H

#include "platform.h"

// The one record the two threads share: the applet fills it during the
// worker's CPL_INQUIRE; the main thread reads its lData after the hold.
extern CPLINFO appletInfo;

// How long the main thread lets the applet run before closing it.
const DWORD kHoldMilliseconds = 1000;

// Start-up, RunProgram and the end; calls ExitProcess and so, on the target,
// never returns.
void StartProgram(void);

int32_t RunProgram(void);
DWORD WINAPI AppletWorker(void *ownerWindow);

#endif
