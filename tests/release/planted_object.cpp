// An object that the product does not have, planted in a link of the
// product's own objects (sbom_planted_fixture): the bill of materials read
// from that link must name it, and the compiler's helper for its 64-bit
// division, __udivdi3 from libgcc. Nothing calls it; the fixture is linked
// without dropping unused sections, so it stays.
unsigned long long PlantedQuotient(unsigned long long dividend, unsigned long long divisor)
{
    return dividend / divisor;
}
