/* A program that only ends, with the exit code held in a variable that
 * starts as nonzero: the footprint check must report the file bytes of its
 * writable data, as it would for a release that got such a variable. */
#include <windows.h>

unsigned int fixtureExitCode = 7;

void FixtureEntry(void)
{
    ExitProcess(fixtureExitCode);
}
