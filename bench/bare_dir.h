// the folder of a bare program (no c runtime), written into a buffer of its own: the
// module path cut after its last separator
#pragma once

#include <windows.h>

inline void bare_own_dir(wchar_t* buffer, DWORD capacity)
{
    const DWORD length = GetModuleFileNameW(nullptr, buffer, capacity);
    DWORD cut = 0;
    for (DWORD i = 0; i < length; ++i) {
        if (buffer[i] == L'\\' || buffer[i] == L'/') {
            cut = i + 1;
        }
    }
    buffer[cut] = 0;
}
