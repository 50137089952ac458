// how the stand-ins write down what happened to them: one line per event, in utf-16,
// in a log beside their own file.  a writer has the log to itself while it appends (others
// wait their turn), so that processes racing each other never lose or mix a line
#pragma once

#include <windows.h>

#include <string>

inline std::wstring directory_of_module(HMODULE module)
{
    wchar_t path[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH * 4);
    const std::wstring own(path, length);
    return own.substr(0, own.find_last_of(L"\\/") + 1);
}

inline void append_line(const std::wstring& log, const std::wstring& line)
{
    const std::wstring text = line + L"\n";
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int tries = 0; tries < 1000 && file == INVALID_HANDLE_VALUE; ++tries) {
        file = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            if (GetLastError() != ERROR_SHARING_VIOLATION) {
                return;
            }
            Sleep(5);
        }
    }
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)), &written,
              nullptr);
    CloseHandle(file);
}
