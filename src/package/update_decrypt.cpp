#include "package/update_decrypt.h"

// Placeholder until the hand-off is built: an encrypted package is refused
// before anything of it is written.
int UPDATE_DecryptBin(const char *pszBinFile, uint32_t ulFileNum, const UPDATE_FILE_STRUCT_S *pstFileStruct,
                      const char *pszImageIdent)
{
    (void)pszBinFile;
    (void)ulFileNum;
    (void)pstFileStruct;
    (void)pszImageIdent;
    return -1;
}
