// Memory for the texts the program copies: the argument text, and the worker's
// start text. Whatever the program is linked with gives it: the system
// allocator in the executable, the recording double in the flow tests, the C
// library's heap in the other tests. The reader sees only these two names.
#ifndef DESKPULSE_MEMORY_H
#define DESKPULSE_MEMORY_H

#include <cstddef>

// A block of at least size bytes, or null when none can be had.
void *AllocateMemory(size_t size);
// Gives back a block from AllocateMemory; null is allowed and does nothing.
void ReleaseMemory(void *block);

#endif
