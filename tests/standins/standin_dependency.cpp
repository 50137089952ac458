// a dll that the dependency variant of the stand-in core imports; it writes down where
// it was loaded from, so a test can tell which copy the loader picked
#include <windows.h>

#include <string>

extern "C" __declspec(dllexport) int standin_dependency_answer()
{
    return 42;
}

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        wchar_t path[MAX_PATH * 4];
        const DWORD length = GetModuleFileNameW(self, path, MAX_PATH * 4);
        const std::wstring own(path, length);
        const std::wstring line = L"dependency loaded from " + own + L"\n";
        const std::wstring log = own.substr(0, own.find_last_of(L"\\/") + 1) +
                                 L"standin-dependency.log";
        HANDLE file = CreateFileW(log.c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(file, line.data(), static_cast<DWORD>(line.size() * sizeof(wchar_t)),
                      &written, nullptr);
            CloseHandle(file);
        }
    }
    return TRUE;
}
