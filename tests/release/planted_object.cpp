// An object that the product does not have, planted in a link of the
// product's own objects (sbom_planted_fixture): the bill of materials read
// from that link must name it, the compiler's helper for its 64-bit
// division, __udivdi3 from libgcc, and user32.dll, which it calls through
// an import library the product does not link. Nothing calls it; the
// fixture is linked without dropping unused sections, so it stays.
extern "C" __declspec(dllimport) int __stdcall MessageBeep(unsigned int type);

unsigned long long PlantedQuotient(unsigned long long dividend, unsigned long long divisor)
{
    MessageBeep(0);
    return dividend / divisor;
}
