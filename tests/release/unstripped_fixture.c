/* A program that only ends, linked on purpose without stripping: the
 * footprint check must report the symbol table of one build of it and the
 * debug sections of another (compiled with -g), as it would for a release
 * whose link lost its -s. */
#include <windows.h>

void FixtureEntry(void)
{
    ExitProcess(0);
}
