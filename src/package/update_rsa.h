// The entropy collector, DRBG and RSA context of one key operation, set up
// and released together.
#pragma once

#include <cstring>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/rsa.h>

struct UPDATE_RSA_SESSION_S {
    mbedtls_entropy_context stEntropy;
    mbedtls_ctr_drbg_context stDrbg;
    mbedtls_rsa_context stRsa;

    UPDATE_RSA_SESSION_S()
    {
        mbedtls_entropy_init(&stEntropy);
        mbedtls_ctr_drbg_init(&stDrbg);
        mbedtls_rsa_init(&stRsa, MBEDTLS_RSA_PKCS_V15, 0);
    }
    ~UPDATE_RSA_SESSION_S()
    {
        mbedtls_rsa_free(&stRsa);
        mbedtls_ctr_drbg_free(&stDrbg);
        mbedtls_entropy_free(&stEntropy);
    }
    UPDATE_RSA_SESSION_S(const UPDATE_RSA_SESSION_S &) = delete;
    UPDATE_RSA_SESSION_S &operator=(const UPDATE_RSA_SESSION_S &) = delete;

    // Seeds the DRBG from the entropy collector; mbed TLS's code or 0.
    int Seed(const char *pszPers)
    {
        return mbedtls_ctr_drbg_seed(&stDrbg, mbedtls_entropy_func, &stEntropy,
                                     reinterpret_cast<const unsigned char *>(pszPers), std::strlen(pszPers));
    }
};
