#include "tray/tray.h"

#include "client/launch_ui.h"
#include "tray/update_lock.h"

#include <cwchar>

TrayState tray;

static void fill_tray_icon_data(HWND window, HINSTANCE instance)
{
    NOTIFYICONDATAW& data = tray.tray_icon_data;
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = TRAY_ICON_ID;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = TRAY_CALLBACK_MSG;
    data.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(TRAY_ICON_RESOURCE));
    if (data.hIcon == nullptr) {
        data.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    }
    wcscpy_s(data.szTip, sizeof data.szTip / sizeof data.szTip[0], TRAY_TOOLTIP);
}

ExitCode run_tray(bool open_client_now)
{
    if (!in_interactive_session()) {
        return EXIT_OK;
    }

    // the named mutex, not a window search, keeps one agent per session: its creation
    // is atomic, and its mere existence is the signal, so it is never waited on
    HANDLE mutex = CreateMutexW(nullptr, FALSE, TRAY_MUTEX_NAME);
    const DWORD created = GetLastError();
    // an agent of higher rights (started elevated by an installer) made the mutex with a
    // default dacl, which refuses us the full access a create asks for: it exists all the
    // same, and that agent runs in this session
    const bool another_agent = mutex == nullptr ? created == ERROR_ACCESS_DENIED
                                                : created == ERROR_ALREADY_EXISTS;
    if (mutex == nullptr && !another_agent) {
        return EXIT_STARTUP_FAILED;
    }
    if (another_agent) {
        if (mutex != nullptr) {
            CloseHandle(mutex);
        }
        return open_client_now ? launch_ui(false) : EXIT_OK;
    }

    // only now, with the session's agent role ours, are user32 and shell32 loaded: a
    // start that finds an agent running needs neither
    if (!bind_tray_dlls()) {
        CloseHandle(mutex);
        return EXIT_STARTUP_FAILED;
    }

    update_lock_path = make_update_lock_path(install_dir);

    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = tray_window_proc;
    window_class.hInstance = instance;
    window_class.lpszClassName = TRAY_WINDOW_CLASS;
    if (RegisterClassW(&window_class) == 0) {
        CloseHandle(mutex);
        return EXIT_STARTUP_FAILED;
    }

    // top-level and never shown, not message-only: a message-only window never hears
    // the "TaskbarCreated" broadcast and its icon would not come back after the shell
    // restarts; the tool window style keeps it off the taskbar and alt-tab
    HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, TRAY_WINDOW_CLASS, TRAY_WINDOW_TITLE,
                                  WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) {
        CloseHandle(mutex);
        return EXIT_STARTUP_FAILED;
    }

    tray.taskbar_created_msg = RegisterWindowMessageW(TASKBAR_CREATED_NAME);
    // an elevated agent hears nothing above WM_USER from the shell, which runs with lesser
    // rights, unless it lets the message in: only "TaskbarCreated", or its icon would not
    // come back when the shell restarts.  nothing else is let in, the icon's callback
    // least of all: any lesser program could then start the client with our rights
    ChangeWindowMessageFilterEx(window, tray.taskbar_created_msg, MSGFLT_ALLOW, nullptr);
    fill_tray_icon_data(window, instance);

    // a shell that is busy at logon refuses the icon, and no "TaskbarCreated" follows:
    // the poll ticks try again until the shell holds it
    add_tray_icon();

    if (open_client_now) {
        launch_ui(false);
    }

    // a message-queue timer: its ticks arrive through the loop below, on this thread
    if (SetTimer(window, POLL_TIMER_ID, POLL_INTERVAL_MS, nullptr) == 0) {
        DestroyWindow(window);
        CloseHandle(mutex);
        return EXIT_STARTUP_FAILED;
    }

    // a fetch of -1 is an error, not a message: the loop runs only while it is positive
    MSG message;
    BOOL fetched = 0;
    while ((fetched = GetMessageW(&message, nullptr, 0, 0)) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    CloseHandle(mutex);
    return fetched == -1 ? EXIT_STARTUP_FAILED : EXIT_OK;
}
