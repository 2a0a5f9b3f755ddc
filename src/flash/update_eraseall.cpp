#include "flash/update_eraseall.h"

#include <cstdio>

int UPDATE_FlashEraseAllMain(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    fprintf(stderr, "update: the flash_eraseall applet is not available in this build\n");
    return 1;
}
