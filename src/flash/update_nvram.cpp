#include "flash/update_nvram.h"

// Placeholders until the environment rewrite is built: no device needs it yet,
// and a rewrite asked for anyway fails rather than touch the environment.
int UPDATE_NeedUpdateEnv(void)
{
    return 0;
}

int UPDATE_UpdateEnvCrc(void)
{
    return -1;
}
