#include "tray/tray.h"

#include "client/launch_ui.h"
#include "tray/update_lock.h"

void add_tray_icon()
{
    tray.icon_held = Shell_NotifyIconW(NIM_ADD, &tray.tray_icon_data) != FALSE;
}

static void on_poll_timer(HWND window)
{
    if (probe_update_lock()) {
        // an update session holds the lock: step aside so the updater can replace us
        DestroyWindow(window);
        return;
    }
    if (tray.icon_held) {
        // an idle agent makes no call across processes
        return;
    }
    // an add that timed out may still be queued and taken later: a modify succeeds only
    // for an icon the shell holds, so the icon is never added twice
    tray.icon_held = Shell_NotifyIconW(NIM_MODIFY, &tray.tray_icon_data) != FALSE;
    if (!tray.icon_held) {
        add_tray_icon();
    }
}

static void show_context_menu(HWND window)
{
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING, MENU_OPEN_UI, MENU_OPEN_UI_TEXT);
    // disabled but not grayed: an inert line that reads as a statement, not a command
    AppendMenuW(menu, MF_DISABLED, MENU_SERVICE_INFO, MENU_SERVICE_INFO_TEXT);

    POINT cursor{0, 0};
    GetCursorPos(&cursor);

    // our window must be foreground before the menu is tracked, or the menu will not
    // close when the user clicks somewhere else
    SetForegroundWindow(window);
    const UINT_PTR command = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, cursor.x,
                                            cursor.y, 0, window, nullptr);
    DestroyMenu(menu);

    if (command == MENU_OPEN_UI) {
        launch_ui(false);
    }
    // a message of our own after the menu makes the switch away from our window take
    // effect, so a second right-click opens the menu again instead of closing it
    PostMessageW(window, WM_NULL, 0, 0);
}

static LRESULT on_tray_callback(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    // no NIM_SETVERSION, so the shell's old convention holds: lparam is the mouse message
    switch (lparam) {
    case WM_RBUTTONUP:
        show_context_menu(window);
        return 0;
    case WM_LBUTTONDBLCLK:
        launch_ui(false);
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

static void on_destroy(HWND window)
{
    KillTimer(window, POLL_TIMER_ID);
    // remove the icon ourselves: a shell that outlives us would leave a dead one behind
    Shell_NotifyIconW(NIM_DELETE, &tray.tray_icon_data);
    PostQuitMessage(0);
}

LRESULT CALLBACK tray_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    // a registered message has no fixed number, so it is compared before the switch;
    // the shell broadcasts it whenever the taskbar is created again, our icon gone with it
    if (message == tray.taskbar_created_msg) {
        add_tray_icon();
        return 0;
    }
    switch (message) {
    case WM_TIMER:
        on_poll_timer(window);
        return 0;
    case TRAY_CALLBACK_MSG:
        return on_tray_callback(window, message, wparam, lparam);
    case WM_DESTROY:
        on_destroy(window);
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}
