// The process entry point of the Windows executable, and the memory the worker
// takes for its start text. There is no C runtime start-up: the program's own
// start-up is the first thing that runs once the loader has bound desk.cpl.
#include "../program.h"

#include <cstdlib>

void *AllocateMemory(size_t size)
{
    return malloc(size);
}

void ReleaseMemory(void *block)
{
    free(block);
}

// Named as the image's entry point by the link; Windows calls it with a stack
// aligned to 4 bytes only, so it realigns before anything else runs.
extern "C" __attribute__((force_align_arg_pointer, noreturn)) void DeskpulseEntry(void)
{
    StartProgram();
    // ExitProcess does not return.
    __builtin_unreachable();
}
