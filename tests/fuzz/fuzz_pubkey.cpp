// The public key file and the signature block: the first 512 bytes of the
// input are the block, the rest is /.pub_key.
#include "fuzz_support.h"
#include "package/update_integrity.h"
#include "package/update_package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t ulSize)
{
    // The block as the package reader holds it: zeros where the input ends.
    std::vector<unsigned char> sign(UPDATE_SIGN_SIZE, 0);
    memcpy(sign.data(), pData, std::min<size_t>(ulSize, UPDATE_SIGN_SIZE));
    const size_t ulKeyAt = std::min<size_t>(ulSize, UPDATE_SIGN_SIZE);
    fuzz::Serve(UPDATE_PUB_KEY_FILE,
                std::string_view(reinterpret_cast<const char *>(pData) + ulKeyAt, ulSize - ulKeyAt));
    unsigned char aucDigSig[UPDATE_DIGSIG_SIZE];
    memset(aucDigSig, 0xA5, sizeof(aucDigSig));
    int ret = rsa_decrypt(sign.data(), aucDigSig);
    fuzz::CheckCode(ret, {0, -1}, "rsa_decrypt");
    if (aucDigSig[UPDATE_DIGSIG_LEN] != 0xA5) {
        fuzz::Fail("signed digest written past its 32 bytes");
    }
    if (ret != 0) {
        for (size_t i = 0; i < UPDATE_DIGSIG_LEN; ++i) {
            if (aucDigSig[i] != 0xA5) {
                fuzz::Fail("a refused signature left a digest behind");
            }
        }
    }
    return 0;
}
