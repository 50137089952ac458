// a dll that the dependency variant of the stand-in core imports; it writes down where
// it was loaded from, so a test can tell which copy the loader picked
#include "append_line.h"

extern "C" __declspec(dllexport) int standin_dependency_answer()
{
    return 42;
}

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        wchar_t path[MAX_PATH * 4];
        const DWORD length = GetModuleFileNameW(self, path, MAX_PATH * 4);
        append_line(directory_of_module(self) + L"standin-dependency.log",
                    L"dependency loaded from " + std::wstring(path, length));
    }
    return TRUE;
}
