// Bounded text helpers for fixed-size character arrays, and shell quoting.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

// Copies at most nSize - 1 characters of pszSrc and always terminates.
// Returns the length of the copy.
size_t UPDATE_StrCopy(char *pszDst, size_t nSize, std::string_view src);

// Appends src to the NUL-terminated text in pszDst, cut at the buffer's end.
size_t UPDATE_StrAppend(char *pszDst, size_t nSize, std::string_view src);

// snprintf that never overruns: cut at the limit, always terminated.
// Returns the length actually stored.
size_t UPDATE_StrFormat(char *pszDst, size_t nSize, const char *pszFmt, ...)
    __attribute__((format(printf, 3, 4)));
size_t UPDATE_StrFormatV(char *pszDst, size_t nSize, const char *pszFmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

// Appends a formatted piece to the text already in pszDst.
size_t UPDATE_StrAppendFormat(char *pszDst, size_t nSize, const char *pszFmt, ...)
    __attribute__((format(printf, 3, 4)));

template <size_t N>
size_t UPDATE_StrCopy(char (&szDst)[N], std::string_view src)
{
    return UPDATE_StrCopy(szDst, N, src);
}
template <size_t N>
size_t UPDATE_StrAppend(char (&szDst)[N], std::string_view src)
{
    return UPDATE_StrAppend(szDst, N, src);
}

// One shell word: the value in single quotes, each ' written as '\''.
// Any byte sequence comes back as exactly one word for /bin/sh.
std::string UPDATE_ShellQuote(std::string_view value);

// Quotes value into a fixed buffer. Returns 0, or -1 if the quoted word does
// not fit (nothing partial is left behind: the buffer is emptied).
int UPDATE_ShellQuoteTo(char *pszDst, size_t nSize, std::string_view value);

// True when the text holds a blank or a tab (such values cannot pass through
// the argument-vector runner as one word).
bool UPDATE_HasBlank(std::string_view value);
