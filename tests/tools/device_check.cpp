// Reads and checks a package the way the updater does on a device whose
// root holds /.pub_key: device_check ROOT_DIR (holding .pub_key and
// Program.bin). Prints each result; exit status 0 when all pass.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "package/update_integrity.h"
#include "package/update_package.h"
#include "in_sandbox.h"

int main(int argc, char **argv)
{
    UpdateRequireConfined("device_check");
    if (argc != 2 || chroot(argv[1]) != 0 || chdir("/") != 0) {
        std::fprintf(stderr, "usage: device_check ROOT_DIR (as root)\n");
        return 2;
    }
    char szHead[UPDATE_HEAD_TEXT_SIZE] = {};
    char szCompat[UPDATE_COMPAT_SIZE] = {};
    unsigned char aucDigSig[UPDATE_DIGSIG_SIZE] = {};
    int head = UPDATE_GetImageHead(3, "", "", "", "", "", "/Program.bin", szHead, szCompat, aucDigSig);
    UPDATE_FILE_STRUCT_S *pstTable = UPDATE_GetFileStruct("/Program.bin");
    UPDATE_HEAD_FIELDS_S stFields;
    UPDATE_SplitHead(szHead, &stFields);
    int crc = UPDATE_CheckCrc(stFields.ulCrc, "/Program.bin");
    int sig = UPDATE_CheckDigSig("/Program.bin", aucDigSig);
    std::printf("head=%d table=%u crc=%d sig=%d\n", head, pstTable != nullptr ? g_ulSubImageNum : 0, crc, sig);
    std::free(pstTable);
    std::fflush(stdout);
    // No exit handlers: the leak checker would look for /proc inside the root.
    _exit(head == 0 && pstTable != nullptr && crc == 0 && sig == 0 ? 0 : 1);
}
