// The memory of the test programs that do not record the platform: the C
// library's heap, so that the sanitizers see every block the reader takes.
#include "../../src/args/memory.h"

#include <cstdlib>

void *AllocateMemory(size_t size)
{
    return malloc(size);
}

void ReleaseMemory(void *block)
{
    free(block);
}
