/* zentha-update-session: saying things, memory and the names built of it */
#include "session_tool.h"

#include <ntsecapi.h>
#include <stdarg.h>
#include <stdio.h>

/* a line on the standard error, in utf-8; writes to a handle that is not there fail
   quietly, as they should: a gui program is often given none */
void say(const wchar_t *format, ...)
{
    wchar_t line[4096];
    va_list arguments; /* NOLINT(cppcoreguidelines-init-variables): va_start is its start */
    va_start(arguments, format);
    /* cut short rather than overrun: room is kept for the line's end */
    int length = _vsnwprintf_s(line, sizeof line / sizeof line[0] - 2, _TRUNCATE, format, arguments);
    va_end(arguments);
    if (length < 0) {
        length = (int)wcslen(line);
    }
    line[length] = L'\r';
    line[length + 1] = L'\n';
    char bytes[3 * 4096];
    const int size = WideCharToMultiByte(CP_UTF8, 0, line, length + 2, bytes, sizeof bytes, NULL, NULL);
    DWORD written = 0;
    const HANDLE error_output = GetStdHandle(STD_ERROR_HANDLE);
    if (size > 0 && error_output != NULL && error_output != INVALID_HANDLE_VALUE) {
        WriteFile(error_output, bytes, (DWORD)size, &written, NULL);
    }
}

/* a path as a user writes it: a drive's path without the \\?\ form that the file
   functions are given */
const wchar_t *plain(const wchar_t *path)
{
    return wcsncmp(path, L"\\\\?\\", 4) == 0 && path[4] != L'\0' && path[5] == L':' ? path + 4 : path;
}

void *allocate(size_t bytes)
{
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes);
}

void release(void *block)
{
    if (block != NULL) {
        HeapFree(GetProcessHeap(), 0, block);
    }
}

/* a new string of a, b and c, which may be empty; NULL when out of memory */
wchar_t *joined(const wchar_t *a, const wchar_t *b, const wchar_t *c)
{
    wchar_t *text = allocate((wcslen(a) + wcslen(b) + wcslen(c) + 1) * sizeof *text);
    if (text != NULL) {
        wcscat(wcscat(wcscat(text, a), b), c);
    }
    return text;
}

BOOL before(ULONGLONG deadline)
{
    return GetTickCount64() < deadline;
}

/* digits of random hex, from the system's generator: a name that nobody can guess and make
   first */
BOOL random_hex(wchar_t *text, size_t digits)
{
    BYTE bytes[32];
    if (digits > 2 * sizeof bytes || !RtlGenRandom(bytes, (ULONG)((digits + 1) / 2))) {
        return FALSE;
    }
    for (size_t i = 0; i < digits; ++i) {
        text[i] = L"0123456789abcdef"[(bytes[i / 2] >> (i % 2 == 0 ? 4 : 0)) & 0xF];
    }
    text[digits] = L'\0';
    return TRUE;
}
