#include "tray/tray.h"

#include <algorithm>
#include <cstddef>

// user32 and shell32 serve the tray agent alone, and a program that merely imports user32
// starts slower, whatever it then does: the host's import table names neither, and the
// agent binds them itself when it starts.  its calls, written as plain calls, go through
// these slots: the compiler calls an imported function through the pointer named
// __imp_<function>, and the linker takes the definitions here in place of an import
// library's.  they are ordinary variables of the program, each written once, by
// bind_tray_dlls, before the agent's first call.  they have a section of their own, and
// so pages of their own, which are made read-only once the slots are bound: the compiler
// checks no call through such a slot, as it trusts an import table that the loader made
// read-only, so a slot left writable would let one stray write redirect any of the calls
#define TRAY_SLOT __attribute__((section(".trayiat")))
extern "C" {
TRAY_SLOT FARPROC __imp_AppendMenuW = nullptr;
TRAY_SLOT FARPROC __imp_ChangeWindowMessageFilterEx = nullptr;
TRAY_SLOT FARPROC __imp_CreatePopupMenu = nullptr;
TRAY_SLOT FARPROC __imp_CreateWindowExW = nullptr;
TRAY_SLOT FARPROC __imp_DefWindowProcW = nullptr;
TRAY_SLOT FARPROC __imp_DestroyMenu = nullptr;
TRAY_SLOT FARPROC __imp_DestroyWindow = nullptr;
TRAY_SLOT FARPROC __imp_DispatchMessageW = nullptr;
TRAY_SLOT FARPROC __imp_GetCursorPos = nullptr;
TRAY_SLOT FARPROC __imp_GetMessageW = nullptr;
TRAY_SLOT FARPROC __imp_KillTimer = nullptr;
TRAY_SLOT FARPROC __imp_LoadIconW = nullptr;
TRAY_SLOT FARPROC __imp_PostMessageW = nullptr;
TRAY_SLOT FARPROC __imp_PostQuitMessage = nullptr;
TRAY_SLOT FARPROC __imp_RegisterClassW = nullptr;
TRAY_SLOT FARPROC __imp_RegisterWindowMessageW = nullptr;
TRAY_SLOT FARPROC __imp_SetForegroundWindow = nullptr;
TRAY_SLOT FARPROC __imp_SetTimer = nullptr;
TRAY_SLOT FARPROC __imp_TrackPopupMenu = nullptr;
TRAY_SLOT FARPROC __imp_TranslateMessage = nullptr;
TRAY_SLOT FARPROC __imp_Shell_NotifyIconW = nullptr;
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

// the slots' pages, from the lowest slot to the highest, which nothing else shares
static bool seal_slots()
{
    FARPROC* lowest = USER32_FUNCTIONS[0].slot;
    FARPROC* highest = lowest;
    const auto take_in = [&](const auto& functions) {
        for (const BoundFunction& function : functions) {
            lowest = std::min(lowest, function.slot);
            highest = std::max(highest, function.slot);
        }
    };
    take_in(USER32_FUNCTIONS);
    take_in(SHELL32_FUNCTIONS);
    DWORD previous = 0;
    return VirtualProtect(static_cast<void*>(lowest),
                          reinterpret_cast<char*>(highest + 1) - reinterpret_cast<char*>(lowest),
                          PAGE_READONLY, &previous) != FALSE;
}

bool bind_tray_dlls()
{
    return bind_dll(L"user32.dll", USER32_FUNCTIONS) &&
           bind_dll(L"shell32.dll", SHELL32_FUNCTIONS) && seal_slots();
}
