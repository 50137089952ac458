// the least agent of the host's design, the baseline for the idle figures: one hidden
// window, one icon, the 500 ms timer and one lock probe per tick, and nothing else;
// entered through the c runtime's wmain, as the host is
#include "bare_dir.h"
#include "zentha_update_lock.h"
#include <shellapi.h>

static wchar_t lock_path[32800];
static NOTIFYICONDATAW icon;

static bool probe()
{
    HANDLE file = CreateFileW(lock_path, ZENTHA_UPDATE_LOOK_ACCESS, ZENTHA_UPDATE_LOOK_SHARING,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    static OVERLAPPED byte_zero;
    const BOOL locked = LockFileEx(file, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &byte_zero);
    const DWORD error = GetLastError();
    CloseHandle(file);
    return !locked && error == ERROR_LOCK_VIOLATION;
}

static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_TIMER) {
        if (probe()) {
            DestroyWindow(window);
        }
        return 0;
    }
    if (message == WM_DESTROY) {
        Shell_NotifyIconW(NIM_DELETE, &icon);
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

#define LEAST_AGENT_CLASS L"benchLeastAgent"

int wmain()
{
    bare_own_dir(lock_path, 32768);
    lstrcatW(lock_path, ZENTHA_UPDATE_LOCK_NAME);

    HINSTANCE instance = GetModuleHandleW(nullptr);
    static WNDCLASSW window_class;
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = LEAST_AGENT_CLASS;
    RegisterClassW(&window_class);
    HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, LEAST_AGENT_CLASS, L"least agent", WS_POPUP,
                                  0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
    icon.cbSize = sizeof icon;
    icon.hWnd = window;
    icon.uID = 1;
    icon.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
    icon.uCallbackMessage = WM_APP + 1;
    icon.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    lstrcpyW(icon.szTip, L"least agent");
    Shell_NotifyIconW(NIM_ADD, &icon);
    SetTimer(window, 1, 500, nullptr);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
