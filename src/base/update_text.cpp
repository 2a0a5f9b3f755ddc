/*
 * Fills caller-owned buffers with text cut to fit, and quotes values for the shell. The append
 * routines find the end of the present text and pass the remaining space to the copy or format
 * routine, which does the cutting and terminating.
 */
#include "base/update_text.h"

#include <cstdio>
#include <cstring>

size_t UPDATE_StrCopy(char *pszDst, size_t nSize, std::string_view src)
{
    if (pszDst == nullptr || nSize == 0) {
        return 0;
    }
    size_t n = src.size() < nSize - 1 ? src.size() : nSize - 1;
    // An empty view may carry a null data pointer, which memmove must not get even for zero bytes.
    if (n > 0) {
        std::memmove(pszDst, src.data(), n);
    }
    pszDst[n] = '\0';
    return n;
}

size_t UPDATE_StrAppend(char *pszDst, size_t nSize, std::string_view src)
{
    if (pszDst == nullptr || nSize == 0) {
        return 0;
    }
    // Stopping at nSize - 1 leaves room for the terminator even if the buffer holds none.
    size_t used = strnlen(pszDst, nSize - 1);
    return used + UPDATE_StrCopy(pszDst + used, nSize - used, src);
}

size_t UPDATE_StrFormatV(char *pszDst, size_t nSize, const char *pszFmt, va_list ap)
{
    if (pszDst == nullptr || nSize == 0) {
        return 0;
    }
    int n = vsnprintf(pszDst, nSize, pszFmt, ap);
    if (n < 0) {
        pszDst[0] = '\0';
        return 0;
    }
    // vsnprintf returns the uncut length: 10 characters into nSize 8 store 7, so 7 is returned.
    return static_cast<size_t>(n) < nSize ? static_cast<size_t>(n) : nSize - 1;
}

size_t UPDATE_StrFormat(char *pszDst, size_t nSize, const char *pszFmt, ...)
{
    va_list ap;
    va_start(ap, pszFmt);
    size_t n = UPDATE_StrFormatV(pszDst, nSize, pszFmt, ap);
    va_end(ap);
    return n;
}

size_t UPDATE_StrAppendFormat(char *pszDst, size_t nSize, const char *pszFmt, ...)
{
    if (pszDst == nullptr || nSize == 0) {
        return 0;
    }
    size_t used = strnlen(pszDst, nSize - 1);
    va_list ap;
    va_start(ap, pszFmt);
    size_t n = UPDATE_StrFormatV(pszDst + used, nSize - used, pszFmt, ap);
    va_end(ap);
    return used + n;
}

std::string UPDATE_ShellQuote(std::string_view value)
{
    std::string word;
    word.reserve(value.size() + 2);
    word.push_back('\'');
    for (char c : value) {
        if (c == '\'') {
            // Closes the quotes, adds an escaped quote and reopens them: a'b becomes 'a'\''b'.
            word.append("'\\''");
        } else {
            word.push_back(c);
        }
    }
    word.push_back('\'');
    return word;
}

int UPDATE_ShellQuoteTo(char *pszDst, size_t nSize, std::string_view value)
{
    std::string word = UPDATE_ShellQuote(value);
    if (pszDst == nullptr || nSize == 0) {
        return -1;
    }
    // A cut word would lose its closing quote, so it is refused whole.
    if (word.size() >= nSize) {
        pszDst[0] = '\0';
        return -1;
    }
    UPDATE_StrCopy(pszDst, nSize, word);
    return 0;
}

bool UPDATE_HasBlank(std::string_view value)
{
    return value.find_first_of(" \t") != std::string_view::npos;
}
