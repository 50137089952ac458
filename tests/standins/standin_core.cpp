// stand-in for libtandrel.dll.  it reads the host's command line itself, as the real core
// does, and is steered by the words in it:
//   hand-back           writes a count of 3 and hands back an argument array
//   hand-back-no-count  hands back an array and leaves the count alone
//   demo                shows what it got in a message box, then completes
//   anything else       completes at once (returns null)
// every call is appended to standin-core.log beside the dll.  the build makes variants
// that export only one of the two entry points, or that import a dll of their own.
#include "append_line.h"

#include <cstdint>
#include <cwchar>
#include <string>

#ifdef STANDIN_CORE_WITH_DEPENDENCY
extern "C" __declspec(dllimport) int standin_dependency_answer();
#endif

static HMODULE own_module()
{
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&own_module), &module);
    return module;
}

static void record(const std::wstring& line)
{
    append_line(directory_of_module(own_module()) + L"standin-core.log", line);
}

[[maybe_unused]] static bool asked(const wchar_t* word)
{
    return std::wcsstr(GetCommandLineW(), word) != nullptr;
}

static wchar_t* handed_back[4];
[[maybe_unused]] static int frees = 0;

#ifndef STANDIN_CORE_FREE_ONLY
extern "C" __declspec(dllexport) void* WINAPI tandrel_core_main_args(std::int32_t* count)
{
    record(L"main count=" + std::to_wstring(*count) + L" command=" + GetCommandLineW());
#ifdef STANDIN_CORE_WITH_DEPENDENCY
    record(L"dependency answer=" + std::to_wstring(standin_dependency_answer()));
#endif
    if (asked(L"hand-back-no-count")) {
        handed_back[0] = const_cast<wchar_t*>(L"zenthaHost-ui");
        return handed_back;
    }
    if (asked(L"hand-back")) {
        handed_back[0] = const_cast<wchar_t*>(L"zenthaHost-ui");
        handed_back[1] = const_cast<wchar_t*>(L"--connect");
        handed_back[2] = const_cast<wchar_t*>(L"42");
        *count = 3;
        return handed_back;
    }
    if (asked(L"demo")) {
        const std::wstring text = L"The native core ran inside zenthaHost.exe.\n\nCommand line:\n" +
                                  std::wstring(GetCommandLineW());
        MessageBoxW(nullptr, text.c_str(), L"libtandrel (stand-in)", MB_OK | MB_ICONINFORMATION);
    }
    return nullptr;
}
#endif

#ifndef STANDIN_CORE_MAIN_ONLY
extern "C" __declspec(dllexport) void WINAPI free_c_args(void* args, std::int32_t count)
{
    ++frees;
    record(L"free ours=" + std::to_wstring(args == handed_back) + L" count=" +
           std::to_wstring(count) + L" frees=" + std::to_wstring(frees));
}
#endif

// tells an unload by the host (FreeLibrary) from the end of the process
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_DETACH) {
        record(reserved == nullptr ? L"unloaded" : L"unloaded at process exit");
    }
    return TRUE;
}
