#include "crypt/aes_decrypt.h"

#include <cstdio>

int AES_DecryptMain(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    fprintf(stderr, "update: the aes_decrypt applet is not available in this build\n");
    return 1;
}
