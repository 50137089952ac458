// puts a running tray agent into the poses of the README's picture:
//   tray-pose hover <x> <y>   moves the pointer onto the icon, so its tooltip shows
//   tray-pose menu            opens the agent's context menu, as a right-click would
#include "tray/tray.h"

#include <cwchar>
#include <cstdlib>

int wmain(int argc, wchar_t** argv)
{
    if (argc >= 4 && std::wcscmp(argv[1], L"hover") == 0) {
        const int x = std::wcstol(argv[2], nullptr, 10);
        const int y = std::wcstol(argv[3], nullptr, 10);
        // a few small steps: the taskbar shows a tooltip only for a pointer that moves
        for (int step = 4; step >= 0; --step) {
            SetCursorPos(x - step, y);
            Sleep(60);
        }
        return 0;
    }
    if (argc >= 2 && std::wcscmp(argv[1], L"menu") == 0) {
        HWND agent = FindWindowW(TRAY_WINDOW_CLASS, TRAY_WINDOW_TITLE);
        if (agent == nullptr) {
            return 1;
        }
        // the shell lets the icon's owner take the foreground before its callback
        DWORD owner = 0;
        GetWindowThreadProcessId(agent, &owner);
        AllowSetForegroundWindow(owner);
        PostMessageW(agent, TRAY_CALLBACK_MSG, TRAY_ICON_ID, WM_RBUTTONUP);
        return 0;
    }
    return 2;
}
