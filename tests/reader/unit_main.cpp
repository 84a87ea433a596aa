// Test entry: the arithmetic is set up as the program's start-up sets it (a
// Windows main thread would otherwise run at 53-bit precision).
#include <gtest/gtest.h>

#include "../../src/args/args.h"

int main(int argc, char **argv)
{
    SetExtendedArithmetic();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
