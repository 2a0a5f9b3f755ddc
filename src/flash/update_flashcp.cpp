#include "flash/update_flashcp.h"

#include <cstdio>

int UPDATE_FlashcpMain(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    fprintf(stderr, "update: the flashcp applet is not available in this build\n");
    return 1;
}
