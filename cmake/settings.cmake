# Build-time settings shared by the updater and the package builder.
set(UPDATE_BOARD_ID 9 CACHE STRING "Board profile selected at start")
set(UPDATE_TOOL_VERSION "v2.01" CACHE STRING "The updater's own version, the first line of its usage")
set(UPDATE_FTP_USER "admin" CACHE STRING "Default FTP user")
set(UPDATE_FTP_PASSWORD "tqzvw" CACHE STRING "Default FTP password")
set(UPDATE_DIGEST_START_BYTE 0x5A CACHE STRING "First byte of the folded package digest")
set(UPDATE_DIGEST_ADDEND 0x3C CACHE STRING "Addend of the folded package digest")
set(UPDATE_DRBG_PERS_DECRYPT "nvr_rsa_dec" CACHE STRING "DRBG personalization of the signature check (11 bytes)")
set(UPDATE_DRBG_PERS_ENCRYPT "nvr_rsa_enc" CACHE STRING "DRBG personalization of the signing side (11 bytes)")
set(UPDATE_SAMPLE_POS_START 0x37 CACHE STRING "Start value of the 8-bit decryption sample position")
set(UPDATE_KEY_FILL_BYTE 0xA5 CACHE STRING "Fill byte of the decryption key")

set(UPDATE_SETTINGS_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/update_settings.h.in ${UPDATE_SETTINGS_DIR}/update_settings.h @ONLY)
