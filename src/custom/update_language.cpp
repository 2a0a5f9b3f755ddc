#include "custom/update_language.h"

// Placeholder until the language configuration is built.
int UPDATE_LoadLanguageCfg(void)
{
    return -1;
}
