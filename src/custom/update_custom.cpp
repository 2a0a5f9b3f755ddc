#include "custom/update_custom.h"

// Placeholder until the OEM installation is built.
int UPDATE_LoadCustom(const char *pszZipFile)
{
    (void)pszZipFile;
    return -1;
}
