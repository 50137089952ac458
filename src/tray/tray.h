// the per-session tray agent: its hidden window, notification icon and menu
#pragma once

#include "launcher/host.h"

#include <shellapi.h>

constexpr const wchar_t* TRAY_MUTEX_NAME = L"Local\\zenthaPalveroHostTray";
constexpr const wchar_t* TRAY_WINDOW_CLASS = L"zenthaPalveroHostTray";
// the product's name: the agent's window carries it, and the installers name the run
// value and their uninstall entries by it
constexpr const wchar_t* PRODUCT_NAME = L"zentha Palvero Host";
constexpr const wchar_t* TRAY_WINDOW_TITLE = PRODUCT_NAME;
constexpr const wchar_t* TRAY_TOOLTIP = L"zentha Palvero Host - Fernwartungsdienst";
constexpr const wchar_t* MENU_OPEN_UI_TEXT = L"zentha Palvero Host oeffnen";
constexpr const wchar_t* MENU_SERVICE_INFO_TEXT = L"Fernwartungsdienst im Hintergrund";
// what the shell broadcasts to every top-level window when its taskbar is created again
constexpr const wchar_t* TASKBAR_CREATED_NAME = L"TaskbarCreated";

constexpr UINT TRAY_ICON_ID = 1;
constexpr UINT TRAY_CALLBACK_MSG = WM_APP + 1;
constexpr WORD TRAY_ICON_RESOURCE = 1;
constexpr UINT_PTR POLL_TIMER_ID = 1;
constexpr UINT POLL_INTERVAL_MS = 500;
constexpr UINT_PTR MENU_OPEN_UI = 1;
constexpr UINT_PTR MENU_SERVICE_INFO = 2;

// filled a member at a time, so each starts from a value of its own
struct TrayState {
    NOTIFYICONDATAW tray_icon_data{};
    UINT taskbar_created_msg = 0;
    // whether the shell is known to hold the icon; until it is, each poll tick asks again
    bool icon_held = false;
};

// filled by run_tray before any message that acts on it can arrive
extern TrayState tray;

// binds the user32 and shell32 functions the agent calls and makes their slots read-only;
// false when one cannot be bound or the slots cannot be sealed
bool bind_tray_dlls();

ExitCode run_tray(bool open_client_now);
LRESULT CALLBACK tray_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
void add_tray_icon();
