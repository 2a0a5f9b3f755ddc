// Runs the decryption hand-off on a package inside the simulated device, as
// the pipeline does: table read from the package, update log open.
//
//   decrypt_drive PACKAGE IDENT
//
// Prints "result=%d" last.
#include <cstdio>
#include <cstdlib>

#include "base/update_log.h"
#include "flash/update_board.h"
#include "package/update_decrypt.h"
#include "package/update_package.h"
#include "in_sandbox.h"

int main(int argc, char **argv)
{
    UpdateRequireConfined("decrypt_drive");
    if (argc != 3 || UPDATE_SelectBoardProfile(&g_pstBoardProfile) != 0) {
        fprintf(stderr, "decrypt_drive: usage or board\n");
        return 99;
    }
    UPDATE_OpenLog();
    UPDATE_FILE_STRUCT_S *pstTable = UPDATE_GetFileStruct(argv[1]);
    int rc = pstTable == nullptr ? 98 : UPDATE_DecryptBin(argv[1], g_ulSubImageNum, pstTable, argv[2]);
    free(pstTable);
    printf("result=%d\n", rc);
    fflush(stdout);
    UPDATE_CloseLog();
    return rc == 0 ? 0 : 1;
}
