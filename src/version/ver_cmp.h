// The public-version grammar and the comparison of two public versions.
#pragma once

#include <cstdint>

#define VER_FORM_SHORT 0
#define VER_FORM_LONG 1

// L/C kind of a version: which of the "L" and "C" segments it carries.
#define VER_LC_NONE 0
#define VER_LC_L 1 // an "L" segment, with or without "C"
#define VER_LC_C 2 // a "C" segment without "L"

#define VER_TYPE_LEN_SHORT 5
#define VER_TYPE_LEN_LONG 6
#define VER_VALUE_LEN 9

// A position past the end of the version reads as its end, and is stored as
// a terminator where it is copied: a field then reads shorter as a text.
struct VER_FIELDS_S {
    char szType[VER_TYPE_LEN_LONG + 1]; // type code, then customer code or "000"
    char szValue[VER_VALUE_LEN + 1];    // order digit, main, patch, L number, customer build
    int32_t lLC;                        // VER_LC_*
    char szLNumber[3];                  // the L number when lLC is VER_LC_L
    int32_t lForm;                      // VER_FORM_*
};

// 1 valid, 0 invalid (pstFields is then not to be read).
int VER_ParseVersion(const char *pszVer, VER_FIELDS_S *pstFields);

// 1 the image version is newer; 0 equal, or one of them is invalid; -1
// older, of another type, refused by the board's L limit, or an argument
// missing. Either version ending in "T" counts as newer.
int VER_CompareVersion(const char *pszImageVer, const char *pszBoardVer);
