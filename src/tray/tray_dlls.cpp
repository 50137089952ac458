#include "tray/tray.h"

#include <cstddef>

// user32 and shell32 serve the tray agent alone, and a program that merely imports user32
// starts slower, whatever it then does: the host's import table names neither, and the
// agent binds them itself when it starts.  its calls, written as plain calls, go through
// these slots: the compiler calls an imported function through the pointer named
// __imp_<function>, and the linker takes the definitions here in place of an import
// library's.  they are ordinary variables of the program, writable wherever a linker puts
// them, and each is written once, by bind_tray_dlls, before the agent's first call
extern "C" {
FARPROC __imp_AppendMenuW = nullptr;
FARPROC __imp_ChangeWindowMessageFilterEx = nullptr;
FARPROC __imp_CreatePopupMenu = nullptr;
FARPROC __imp_CreateWindowExW = nullptr;
FARPROC __imp_DefWindowProcW = nullptr;
FARPROC __imp_DestroyMenu = nullptr;
FARPROC __imp_DestroyWindow = nullptr;
FARPROC __imp_DispatchMessageW = nullptr;
FARPROC __imp_GetCursorPos = nullptr;
FARPROC __imp_GetMessageW = nullptr;
FARPROC __imp_KillTimer = nullptr;
FARPROC __imp_LoadIconW = nullptr;
FARPROC __imp_PostMessageW = nullptr;
FARPROC __imp_PostQuitMessage = nullptr;
FARPROC __imp_RegisterClassW = nullptr;
FARPROC __imp_RegisterWindowMessageW = nullptr;
FARPROC __imp_SetForegroundWindow = nullptr;
FARPROC __imp_SetTimer = nullptr;
FARPROC __imp_TrackPopupMenu = nullptr;
FARPROC __imp_TranslateMessage = nullptr;
FARPROC __imp_Shell_NotifyIconW = nullptr;
}

struct BoundFunction {
    FARPROC* slot;
    const char* name;
};

constexpr BoundFunction USER32_FUNCTIONS[] = {
    {&__imp_AppendMenuW, "AppendMenuW"},
    {&__imp_ChangeWindowMessageFilterEx, "ChangeWindowMessageFilterEx"},
    {&__imp_CreatePopupMenu, "CreatePopupMenu"},
    {&__imp_CreateWindowExW, "CreateWindowExW"},
    {&__imp_DefWindowProcW, "DefWindowProcW"},
    {&__imp_DestroyMenu, "DestroyMenu"},
    {&__imp_DestroyWindow, "DestroyWindow"},
    {&__imp_DispatchMessageW, "DispatchMessageW"},
    {&__imp_GetCursorPos, "GetCursorPos"},
    {&__imp_GetMessageW, "GetMessageW"},
    {&__imp_KillTimer, "KillTimer"},
    {&__imp_LoadIconW, "LoadIconW"},
    {&__imp_PostMessageW, "PostMessageW"},
    {&__imp_PostQuitMessage, "PostQuitMessage"},
    {&__imp_RegisterClassW, "RegisterClassW"},
    {&__imp_RegisterWindowMessageW, "RegisterWindowMessageW"},
    {&__imp_SetForegroundWindow, "SetForegroundWindow"},
    {&__imp_SetTimer, "SetTimer"},
    {&__imp_TrackPopupMenu, "TrackPopupMenu"},
    {&__imp_TranslateMessage, "TranslateMessage"},
};

constexpr BoundFunction SHELL32_FUNCTIONS[] = {
    {&__imp_Shell_NotifyIconW, "Shell_NotifyIconW"},
};

template <std::size_t count>
static bool bind_dll(const wchar_t* dll_name, const BoundFunction (&functions)[count])
{
    // from system32 alone, never the current directory or the search path; and never
    // freed: the agent calls into it until the process ends
    HMODULE dll = LoadLibraryExW(dll_name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dll == nullptr) {
        return false;
    }
    for (const BoundFunction& function : functions) {
        // a slot that holds an address already keeps it: binding twice changes nothing
        if (*function.slot == nullptr) {
            *function.slot = GetProcAddress(dll, function.name);
        }
        if (*function.slot == nullptr) {
            return false;
        }
    }
    return true;
}

bool bind_tray_dlls()
{
    return bind_dll(L"user32.dll", USER32_FUNCTIONS) && bind_dll(L"shell32.dll", SHELL32_FUNCTIONS);
}
