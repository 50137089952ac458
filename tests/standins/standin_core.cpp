// stand-in for libtandrel.dll.  it reads the host's command line itself, as the real core
// does, and is steered by the words in it:
//   hand-back           writes a count of 3 and hands back an argument array
//   hand-back-no-count  hands back an array and leaves the count alone
//   demo                shows what it got in a message box and on standard error,
//                       then completes
//   error-modes         records the thread's error mode while it is being loaded, and
//                       the thread's and the process's modes when it is called
//   anything else       completes at once (returns null)
// every call is appended to standin-core.log beside the dll.  the build makes variants
// that export only one of the two entry points, or that import a dll of their own.
#include "append_line.h"

#include <cstdint>
#include <cstdio>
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

static bool asked(const wchar_t* word)
{
    return std::wcsstr(GetCommandLineW(), word) != nullptr;
}

#ifndef STANDIN_CORE_FREE_ONLY
constexpr UINT DEMO_BOX_MS = 8000;

static BOOL CALLBACK close_if_box(HWND window, LPARAM)
{
    wchar_t window_class[16] = {};
    GetClassNameW(window, window_class, 16);
    if (std::wcscmp(window_class, L"#32770") == 0) {
        PostMessageW(window, WM_CLOSE, 0, 0);
    }
    return TRUE;
}

static void CALLBACK close_demo_box(HWND, UINT, UINT_PTR, DWORD)
{
    EnumThreadWindows(GetCurrentThreadId(), close_if_box, 0);
}

// the demo may run on a headless X server, where nobody can click the box: what the core
// got goes to standard error as well, and the box closes by itself after a few seconds
// (a thread timer's callback runs in the box's own message loop)
static void show_demo_box()
{
    const std::wstring command_line = GetCommandLineW();
    std::fprintf(stderr, "stand-in core: ran inside zenthaHost.exe, command line: %ls\n",
                 command_line.c_str());
    std::fflush(stderr);
    const std::wstring text = L"The native core ran inside zenthaHost.exe.\n\nCommand line:\n" +
                              command_line + L"\n\n(This box closes by itself in " +
                              std::to_wstring(DEMO_BOX_MS / 1000) + L" s.)";
    const UINT_PTR timer = SetTimer(nullptr, 0, DEMO_BOX_MS, close_demo_box);
    MessageBoxW(nullptr, text.c_str(), L"libtandrel (stand-in)", MB_OK | MB_ICONINFORMATION);
    KillTimer(nullptr, timer);
}
#endif

static wchar_t* handed_back[4];
[[maybe_unused]] static int frees = 0;

#ifndef STANDIN_CORE_FREE_ONLY
extern "C" __declspec(dllexport) void* WINAPI tandrel_core_main_args(std::int32_t* count)
{
    record(L"main count=" + std::to_wstring(*count) + L" command=" + GetCommandLineW());
    if (asked(L"error-modes")) {
        record(L"called thread-error-mode=" + std::to_wstring(GetThreadErrorMode()) +
               L" process-error-mode=" + std::to_wstring(GetErrorMode()));
    }
#ifdef STANDIN_CORE_WITH_DEPENDENCY
    record(L"dependency answer=" + std::to_wstring(standin_dependency_answer()));
#endif
    if (asked(L"hand-back-no-count")) {
        handed_back[0] = const_cast<wchar_t*>(L"zenthaHost-ui");
        return static_cast<void*>(handed_back);
    }
    if (asked(L"hand-back")) {
        handed_back[0] = const_cast<wchar_t*>(L"zenthaHost-ui");
        handed_back[1] = const_cast<wchar_t*>(L"--connect");
        handed_back[2] = const_cast<wchar_t*>(L"42");
        *count = 3;
        return static_cast<void*>(handed_back);
    }
    if (asked(L"demo")) {
        show_demo_box();
    }
    return nullptr;
}
#endif

#ifndef STANDIN_CORE_MAIN_ONLY
extern "C" __declspec(dllexport) void WINAPI free_c_args(void* args, std::int32_t count)
{
    ++frees;
    record(L"free ours=" + std::to_wstring(args == static_cast<void*>(handed_back)) + L" count=" +
           std::to_wstring(count) + L" frees=" + std::to_wstring(frees));
}
#endif

// records the loading thread's error mode when asked, and tells an unload by the host
// (FreeLibrary) from the end of the process
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH && asked(L"error-modes")) {
        record(L"loading thread-error-mode=" + std::to_wstring(GetThreadErrorMode()));
    }
    if (reason == DLL_PROCESS_DETACH) {
        record(reserved == nullptr ? L"unloaded" : L"unloaded at process exit");
    }
    return TRUE;
}
