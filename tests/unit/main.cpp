// Test main: refuses to run outside the sandbox, whose process 1 is our own
// init. The updater's routines signal process 1 and run shell commands.
#include <cstdio>
#include <gtest/gtest.h>

#include "in_sandbox.h"

int main(int argc, char **argv)
{
    if (!UpdateInSandbox()) {
        fprintf(stderr, "refusing to run: not inside the update sandbox (run through update-nsrun or ctest)\n");
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
