// Test main: refuses to run outside the sandbox, whose process 1 is our own
// init. The updater's routines signal process 1 and run shell commands.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

bool InSandbox()
{
    char exe[512] = {};
    ssize_t n = readlink("/proc/1/exe", exe, sizeof(exe) - 1);
    if (n <= 0) {
        return false;
    }
    const char *base = strrchr(exe, '/');
    base = base != nullptr ? base + 1 : exe;
    const char *flag = getenv("UPDATE_SANDBOX");
    return strcmp(base, "update-nsrun") == 0 && flag != nullptr && getpid() != 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (!InSandbox()) {
        fprintf(stderr, "refusing to run: not inside the update sandbox (run through update-nsrun or ctest)\n");
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
